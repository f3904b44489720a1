"""The calibration flow: blank, then the simulated sample."""

import numpy as np
import pytest

import prismora


@pytest.mark.parametrize("ids, sample", [
    ("1c6b:0009", (520.0, 40.0, 1.0)),
    ("1c6b:000a", (300.0, 30.0, 0.6)),
    ("2457:1022", (610.0, 50.0, 1.5)),
])
def test_absorbance_shows_the_simulated_band(open_spec, ids, sample):
    center, fwhm, height = sample
    spec = open_spec(ids, sample=sample)
    trials = []
    ms = spec.calibrate(on_trial=trials.append)
    assert ms > 0 and trials and all(t > 0 for t in trials)
    assert spec.integration_time_us == ms * 1000 or abs(spec.integration_time_us - ms * 1000) < 1000
    wl, a = spec.wavelengths(), spec.absorbance()
    assert a.shape == wl.shape
    where, value = prismora.peak(wl, a)
    assert value == pytest.approx(height, abs=0.1 * height + 0.02)
    assert where == pytest.approx(center, abs=3.0)
    far = np.isfinite(a) & (np.abs(wl - center) > 3 * fwhm)
    assert far.sum() > 50 and np.abs(np.median(a[far])) < 0.03


def test_transmittance_and_the_window(open_spec):
    spec = open_spec(sample=(520.0, 40.0, 1.0))
    spec.calibrate(window=(450.0, 600.0))
    wl, t = spec.wavelengths(), spec.transmittance()
    inside = (wl >= 450.0) & (wl <= 600.0)
    assert np.isnan(t[~inside]).all() and np.isfinite(t[inside]).all()
    where, value = prismora.peak(wl, t, lowest=True)
    assert value == pytest.approx(10.0, abs=2.5)
    assert where == pytest.approx(520.0, abs=3.0)
    assert spec.channel == prismora.CHANNEL_TRANSMITTANCE
    a = spec.absorbance()  # the same calibration serves both
    assert prismora.peak(wl, a)[1] == pytest.approx(1.0, abs=0.1)


def test_a_blank_reads_zero_and_the_sample_goes_in_by_hand(open_spec):
    spec = open_spec()  # no waiting sample: calibrate() inserts nothing
    spec.calibrate()
    wl = spec.wavelengths()
    assert np.nanmax(np.abs(spec.absorbance())) < 0.1
    spec.sim.insert_sample((450.0, 30.0, 0.7))
    where, value = prismora.peak(wl, spec.absorbance())
    assert where == pytest.approx(450.0, abs=3.0) and value == pytest.approx(0.7, abs=0.08)
    spec.sim.remove_sample()
    assert np.nanmax(np.abs(spec.absorbance())) < 0.1


def test_the_arrays_plot_with_matplotlib(open_spec, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    spec = open_spec(sample=(520.0, 40.0, 1.0))
    spec.calibrate()
    figure, axes = plt.subplots()
    axes.plot(spec.wavelengths(), spec.absorbance())
    axes.set_xlabel("Wavelength (nm)")
    axes.set_ylabel("Absorbance (AU)")
    path = tmp_path / "absorbance.png"
    figure.savefig(path)
    plt.close(figure)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


CALIBRATED_READS = [
    ("absorbance", lambda s: s.absorbance()),
    ("transmittance", lambda s: s.transmittance()),
    ("relative intensity", lambda s: s.measurement("relative intensity")),
    ("absorbance file", lambda s: s.measurement("absorbance")),
]


def _other(value, low, high):
    return value + 1 if value < high else value - 1


# What a change after the blank does: (setting, how to pick another value).
CHANGES = [
    ("integration time", "integration_time_us",
     lambda s: s.integration_time_us * 2 if s.integration_time_us * 2 <= s.integration_time_range_us[1]
     else s.integration_time_us // 2),
    ("scans to average", "scans_to_average",
     lambda s: _other(s.scans_to_average, *s.scans_to_average_range)),
    ("boxcar width", "boxcar_width", lambda s: _other(s.boxcar_width, *s.boxcar_width_range)),
    ("channel", "channel", lambda s: prismora.CHANNEL_RAW),
]


@pytest.mark.parametrize("ids", ["1c6b:0009", "2457:1014", "2457:1022"])
def test_a_setting_changed_after_the_blank_stops_the_calibrated_values(open_spec, ids):
    """Every calibrated read refuses after a change, naming it; raw reads go
    on; the same value set again keeps the calibration; the value of the
    blank set back, or a new blank, brings the values back."""
    spec = open_spec(ids, sample=(550.0, 40.0, 0.8))
    spec.calibrate()
    wl = spec.wavelengths()
    for label, attribute, other in CHANGES:
        then = getattr(spec, attribute) if attribute != "channel" else prismora.CHANNEL_ABSORBANCE
        setattr(spec, attribute, then)  # the same value: nothing changed
        assert spec.calibration_changes == {}
        assert np.isfinite(spec.absorbance()).any(), label
        now = other(spec)
        assert now != then
        setattr(spec, attribute, now)
        assert spec.calibration_changes == {label: (then, now)}
        for what, read in CALIBRATED_READS:
            with pytest.raises(prismora.CalibrationError) as caught:
                read(spec)
            assert isinstance(caught.value, RuntimeError) and isinstance(caught.value,
                                                                         prismora.PrismoraError)
            assert caught.value.changed == {label: (then, now)}, what
            message = str(caught.value)
            assert message.startswith(label.capitalize() + " changed since the blank"), message
            assert "calibrate again" in message
        assert spec.intensities().shape == wl.shape  # raw is unaffected
        setattr(spec, attribute, then)  # back at the blank's setting
        where, value = prismora.peak(wl, spec.absorbance())
        assert value == pytest.approx(0.8, abs=0.1) and where == pytest.approx(550.0, abs=3.0)
    # A change, then a new blank at the new setting: values again.
    spec.scans_to_average = _other(spec.scans_to_average, *spec.scans_to_average_range)
    with pytest.raises(prismora.CalibrationError):
        spec.absorbance()
    spec.calibrate()
    assert spec.calibration_changes == {}
    assert np.isfinite(spec.transmittance()).any()


@pytest.mark.parametrize("ids", ["2457:1014", "2457:1022"])
def test_a_detector_correction_changed_after_the_blank_stops_the_calibrated_values(open_spec, ids):
    """The blank holds for the corrections it was taken with: switching one
    on refuses every calibrated read, naming it in ``changed``; switched off
    again, or a new blank under it, brings the values back."""
    spec = open_spec(ids, sample=(550.0, 40.0, 0.8))
    spec.calibrate()
    wl = spec.wavelengths()
    for label, attribute in (("nonlinearity correction", "nonlinearity_correction"),
                             ("stray-light correction", "stray_light_correction")):
        setattr(spec, attribute, False)  # as at the blank: nothing changed
        assert spec.calibration_changes == {}
        setattr(spec, attribute, True)
        assert getattr(spec, attribute) is True
        for what, read in CALIBRATED_READS:
            with pytest.raises(prismora.CalibrationError) as caught:
                read(spec)
            assert caught.value.changed == {label: (False, True)}, what
            assert str(caught.value).startswith(label.capitalize() + " changed since the blank ("
                                                + label + " off then, on now)"), what
        setattr(spec, attribute, False)
        assert prismora.peak(wl, spec.absorbance())[1] == pytest.approx(0.8, abs=0.1)
    spec.nonlinearity_correction = True
    spec.calibrate()  # (the sample is in the light path now: it is the blank)
    m = spec.measurement("absorbance")
    assert m.nonlinearity_corrected and not m.stray_light_corrected
    assert m.values.size > 100 and np.all(np.abs(m.values) < 0.05)


def test_the_background_collection_gives_no_stale_calibrated_values(open_spec):
    spec = open_spec("1c6b:0009", sample=(520.0, 40.0, 1.0))
    spec.calibrate()
    spec.collect(True)
    assert spec.wait_for_latest(timeout=30.0).values.size > 0
    spec.integration_time_us = spec.integration_time_us + 1000
    with pytest.raises(prismora.CalibrationError, match="Integration time changed"):
        spec.latest()
    spec.channel = prismora.CHANNEL_RAW  # raw counts in the store: not calibrated values
    with pytest.raises(prismora.CalibrationError):
        spec.absorbance()
    spec.latest()


def test_a_model_without_the_channel_refuses_before_measuring(open_spec):
    spec = open_spec("1c6b:000d")  # Emissions Spec: raw and intensity only
    before = spec.integration_time_us
    for read in (lambda s: s.calibrate(), lambda s: s.absorbance(), lambda s: s.transmittance(),
                 lambda s: s.measurement("transmittance")):
        with pytest.raises(ValueError) as caught:
            read(spec)
        assert isinstance(caught.value, prismora.NoChannelError)
        message = str(caught.value)
        assert message == ("the Emissions Spec has no absorbance channel; its channels: "
                           "raw, intensity") or message.endswith(
            "has no %T channel; its channels: raw, intensity"), message
    assert spec.integration_time_us == before  # no search ran
    assert spec.intensities().size == spec.pixel_count

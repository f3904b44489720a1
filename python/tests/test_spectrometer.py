"""The Spectrometer: context manager, identity, arrays, settings, failures."""

import json

import numpy as np
import pytest

import prismora

from conftest import run


@pytest.mark.parametrize("ids, model, display_name, product_id", [
    ("1c6b:0009", "Prismora Plus", "Olvanth Prismora Plus", 9),
    ("1c6b:0006", "Prismora", "Olvanth Prismora", 6),
    ("2457:1022", "Ocean Optics USB4000", "Ocean Optics USB4000", 0x1022),
    ("2457:1012", "Ocean Optics HR4000", "Ocean Optics USB4000", 0x1012),
])
def test_context_manager_identity_and_arrays(open_spec, ids, model, display_name, product_id):
    with open_spec(ids) as spec:
        assert (spec.model, spec.product_id) == (model, product_id)
        assert spec.display_name == display_name
        assert spec.serial and spec.firmware and spec.connected
        wl = spec.wavelengths()
        counts = spec.intensities()
        assert wl.dtype == np.float64 and counts.dtype == np.float64
        assert wl.shape == counts.shape == (spec.pixel_count,)
        assert np.all(np.diff(wl) > 0)
        assert np.isfinite(counts).all() and counts.max() > counts.min()
        assert spec.intensities(dark=True).shape == wl.shape
    assert spec.closed
    with pytest.raises(prismora.ClosedError):
        spec.intensities()
    spec.close()  # closing twice is harmless
    # The instrument is free again: it can be opened anew.
    with prismora.Spectrometer.first() as again:
        assert again.serial == spec.serial


# Every simulated model switches its light; the Prismora (product id 6) and
# the Ocean Optics models have no masked dark reading.  After the dark
# correction an unlit pixel reads 0, on the maker's other models 1000.
@pytest.mark.parametrize("ids, dark_level", [
    ("1c6b:0006", 0.0), ("1c6b:0009", 1000.0), ("1c6b:000d", 1000.0),
    ("2457:1002", 0.0), ("2457:1014", 0.0), ("2457:1022", 0.0),
])
def test_a_dark_is_at_the_dark_level_with_the_light_on_again_after(open_spec, ids, dark_level):
    with open_spec(ids) as spec:
        lamp = run(spec.intensities).max() - dark_level
        assert lamp > 200
        dark = spec.intensities(dark=True)
        assert abs(np.median(dark) - dark_level) < 0.02 * lamp
        assert dark.max() - dark_level < 0.1 * lamp
        assert spec.intensities().max() - dark_level > 0.9 * lamp  # the light is on again
        spec.light(prismora.LIGHT_OFF)
        spec.intensities(dark=True)
        # As light() left it: still off.
        assert spec.intensities().max() - dark_level < 0.1 * lamp


def test_settings_round_trip_and_reach_the_spectrum(open_spec):
    spec = open_spec()
    low, high = spec.limits.integration_time_us
    assert 0 < low < high
    spec.scans_to_average = 3
    spec.boxcar_width = 2
    spec.channel = prismora.CHANNEL_TRANSMITTANCE
    assert (spec.scans_to_average, spec.boxcar_width, spec.channel) == (3, 2, 2)
    spec.channel = prismora.CHANNEL_RAW
    spec.integration_time_us = 40000
    assert spec.integration_time_us == 40000
    short = spec.intensities().max()
    spec.integration_time_us = 80000
    assert spec.intensities().max() > 1.5 * short
    with pytest.raises(ValueError, match=f"{low}..{high} µs"):
        spec.integration_time_us = 1  # below the model's minimum: refused, not raised
    assert spec.integration_time_us == 80000
    spec.light(prismora.LIGHT_OFF)
    dark = spec.intensities().max()
    spec.light(prismora.LIGHT_ON)
    assert spec.intensities().max() > dark + 100


@pytest.mark.parametrize("action, cls, status", [
    (lambda s: setattr(s, "boxcar_width", -1), prismora.InvalidArgumentError, -6),
    (lambda s: setattr(s, "channel", 7), prismora.InvalidArgumentError, -6),
    (lambda s: s.absorbance(), prismora.NotCalibratedError, None),
    # The maker's instruments store no detector corrections.
    (lambda s: setattr(s, "nonlinearity_correction", True), prismora.NotSupportedError, -11),
    (lambda s: s.intensities(correct_stray_light=True), prismora.NotSupportedError, -11),
    (lambda s: s.detector_corrections, prismora.NotSupportedError, -11),
    (lambda s: setattr(s, "stray_light_correction", "yes"), prismora.InvalidArgumentError, -6),
])
def test_refused_requests_raise(open_spec, action, cls, status):
    spec = open_spec()
    with pytest.raises(cls) as raised:
        action(spec)
    assert raised.value.status == status


def test_the_nonlinearity_correction_straightens_counts_near_full_scale(open_spec, tmp_path):
    """The simulated USB325 reads about 4 % low near full scale; the
    instrument's polynomial takes that away, for one read or for all, and a
    read with its own choice leaves the setting (and a blank) as it was."""
    spec = open_spec("2457:1024")
    corrections = spec.detector_corrections
    assert corrections.order == 1 and corrections.coefficients[0] == 1.0
    assert 0.9 < 1.0 + corrections.coefficients[1] * spec.full_scale < 0.99
    assert 0.0 < corrections.stray_light < 0.01  # a fraction of the mean light
    spec.scans_to_average = 4
    probe = spec.intensities()
    bright = probe >= 0.9 * probe.max()
    spec.integration_time_us = int(spec.integration_time_us * 0.85 * spec.full_scale / probe.max())
    plain = spec.intensities()[bright].mean()
    assert plain > 0.6 * spec.full_scale
    once = spec.intensities(correct_nonlinearity=True)[bright].mean()
    assert spec.nonlinearity_correction is False
    assert 1.02 < once / plain < 1.07
    spec.nonlinearity_correction = True
    always = spec.intensities()[bright].mean()
    assert always / plain == pytest.approx(once / plain, abs=0.01)
    assert spec.intensities(correct_nonlinearity=False)[bright].mean() / plain == pytest.approx(1.0, abs=0.01)
    assert spec.nonlinearity_correction is True
    spec.dark_correction = False  # the corrections apply to dark-corrected counts only
    try:
        with pytest.raises(prismora.NotSupportedError, match="switch dark_correction on"):
            spec.intensities()
    finally:
        spec.dark_correction = True
    # The files say what was applied, read back as written.
    m = spec.measurement()
    prismora.write_json(tmp_path / "s.json", m)
    prismora.write_jcamp(tmp_path / "s.jdx", m)
    back = prismora.Measurement.from_json((tmp_path / "s.json").read_text())
    assert (back.nonlinearity_corrected, back.stray_light_corrected) == (True, False)
    jcamp = (tmp_path / "s.jdx").read_text().splitlines()
    assert "##$NONLINEARITY CORRECTION=ON" in jcamp and "##$STRAY LIGHT CORRECTION=OFF" in jcamp


def test_no_instrument_and_one_at_a_time(open_spec):
    with pytest.raises(prismora.NoInstrumentError) as raised:
        run(prismora.Spectrometer.first)
    assert raised.value.function == "Spec_GetDevices"
    spec = open_spec()
    with pytest.raises(prismora.DeviceAlreadyOpenError) as raised:
        prismora.open()
    assert (raised.value.status, raised.value.name) == (-2, "SPEC_ERR_DEVICE_ALREADY_OPEN")
    spec.close()


@pytest.mark.parametrize("ids, fault, cls", [
    ("1c6b:0009", "no-reply", prismora.TransferTimeoutError),
    ("1c6b:0009", "unplug", prismora.DeviceOfflineError),
    ("2457:1022", "no-reply", prismora.UsbTransferError),
])
def test_device_failures_raise_their_status(open_spec, ids, fault, cls):
    spec = open_spec(ids)
    spec.sim.set_fault(fault)
    with pytest.raises(cls) as raised:
        spec.intensities()
    assert raised.value.function == "Spec_GetSpectra"
    assert raised.value.name in str(raised.value)


def test_simulate_rejects_bad_ids():
    for ids in ("1c6b", "zz:01", "1c6b:0099"):
        with pytest.raises(prismora.InvalidArgumentError):
            prismora.simulate(ids)
    with pytest.raises(prismora.InvalidArgumentError):
        prismora.simulate("1c6b:0009", sample=(520, -1, 1.0))


def test_a_serial_that_is_not_text_is_shown_and_written_escaped(tmp_path):
    sim = prismora.simulate("2457:1022")
    sim.set_property("serial", b"\x07Q\xe9\\")
    shown = "\\x07Q\\xe9\\\\"
    (info,) = prismora.list_devices()
    assert info.serial == shown and shown in str(info)
    with info.open(initialize=False) as spec:  # chosen by the serial as shown
        assert spec.serial == shown
        m = spec.measurement("counts")
    prismora.write_json(tmp_path / "m.json", m)
    prismora.write_jcamp(tmp_path / "m.jdx", m)
    assert json.loads((tmp_path / "m.json").read_text())["instrument"]["serial"] == shown
    assert f"serial {shown}," in (tmp_path / "m.jdx").read_text()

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

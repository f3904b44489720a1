"""What a notebook user types by mistake or by habit: a misspelt setting is
refused, a measurement's plot needs matplotlib only when it is there."""

from __future__ import annotations

import sys

import pytest

import prismora


@pytest.mark.parametrize("name,suggested", [
    ("integration_time_ms", "integration_time_us"),
    ("scans_to_averge", "scans_to_average"),
    ("boxcar", "boxcar_width"),
    ("darkcorrection", "dark_correction"),
])
def test_a_misspelt_setting_is_refused_with_the_right_name(open_spec, name, suggested):
    spec = open_spec()
    before = spec.integration_time_us
    with pytest.raises(AttributeError, match=f"did you mean {suggested}"):
        setattr(spec, name, 50)
    assert not hasattr(spec, name)
    assert spec.integration_time_us == before
    spec.integration_time_us = 40_000  # the real settings still work
    assert spec.integration_time_us == 40_000


def test_close_all_closes_an_instrument_still_referenced(open_spec):
    spec = open_spec("2457:1022")
    held = [spec]  # as a notebook's output history holds it
    assert prismora.close_all() == 1 and held[0].closed
    assert [(d.serial, d.is_open) for d in prismora.list_devices()] == [(spec.serial, False)]
    assert prismora.close_all() == 0


def test_display_forms(open_spec, monkeypatch):
    spec = open_spec()
    m = spec.measurement()
    html = m._repr_html_()
    assert "<table>" in html and spec.serial in html and str(len(m.values)) in html
    pytest.importorskip("matplotlib")
    assert m._repr_png_()[:8] == b"\x89PNG\r\n\x1a\n"
    for module in ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg"):
        monkeypatch.setitem(sys.modules, module, None)
    assert m._repr_png_() is None  # IPython then shows the table alone
    spec.close()
    assert "closed" in spec._repr_html_()

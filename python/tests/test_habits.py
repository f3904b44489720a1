"""What users of other spectrometer packages reach for first: listing, opening
by serial, finalizers, limits with their range, dark correction, saturation."""

import copy
import gc
import pickle

import numpy as np
import pytest

import prismora


def test_list_devices_shows_both_kinds_and_opens_none():
    prismora.simulate("1c6b:0009", serial="901")
    prismora.simulate("1c6b:0009", serial="902")
    prismora.simulate("2457:1022", serial="USB4C0001")
    devices = prismora.list_devices()
    assert sorted((d.usb_id, d.serial) for d in devices) == [
        ("1c6b:0009", "SP_00000901"), ("1c6b:0009", "SP_00000902"), ("2457:1022", "USB4C0001")]
    usb4000 = next(d for d in devices if d.kind == "ocean")
    assert usb4000.model == "Ocean Optics USB4000" and usb4000.firmware
    assert "2457:1022" in str(usb4000)
    assert [d.usb_id for d in prismora.list_devices(access_code=0)] == ["1c6b:0009"] * 2
    # Nothing stayed open: each one can be opened by its serial number.
    for device in devices:
        with device.open(initialize=False) as spec:
            assert (spec.serial, spec.usb_id) == (device.serial, device.usb_id)


def test_usb_models_come_from_the_library_and_name_every_attached_model():
    from prismora import spectrometer
    models = spectrometer.usb_models()
    assert len(models) == 13 and models is spectrometer.USB_MODELS
    assert models[(0x2457, 0x1012)] == "Ocean Optics HR4000"
    assert models[(0x1C6B, 26)] == "Navrel Visible Spectrometer"
    for (vendor, product), name in models.items():
        with prismora.simulate(f"{vendor:04x}:{product:04x}"):
            [device] = prismora.list_devices()
            assert (device.usb_model, device.kind) == (
                name, "ocean" if vendor == spectrometer.OCEAN_VENDOR_ID else "maker")
            with device.open(initialize=False) as spec:
                assert (spec.vendor_id, spec.usb_model) == (vendor, name)


def test_open_by_serial_and_a_serial_that_is_not_there():
    prismora.simulate("1c6b:0006", serial="600")
    prismora.simulate("1c6b:0009", serial="901")
    with prismora.open(serial="SP_00000901", initialize=False) as spec:
        assert spec.product_id == 9
    with pytest.raises(prismora.NoInstrumentError, match="SP_00000999"):
        prismora.open(serial="SP_00000999")
    for bad in ("", 901, "x" * 64):
        with pytest.raises(ValueError):
            prismora.open(serial=bad)
    with prismora.open(initialize=False) as spec:  # the selection does not linger
        assert spec.product_id == 6


def test_list_devices_while_one_is_open_lists_it_marked(open_spec):
    spec = open_spec()
    listed = prismora.list_devices()
    assert [(d.serial, d.usb_id, d.is_open) for d in listed] == [(spec.serial, spec.usb_id, True)]
    assert "(open)" in str(listed[0])


def test_a_lost_reference_frees_the_instrument():
    prismora.simulate("1c6b:0009")
    spec = prismora.Spectrometer.first()
    spec.collect()  # the collection thread logs through the package meanwhile
    del spec
    gc.collect()
    again = prismora.Spectrometer.first()  # not DeviceAlreadyOpenError
    # A reference cycle is broken by the collector, which first() runs when
    # the library reports an open instrument.
    object.__setattr__(again, "myself", again)  # not an attribute a user could set
    del again
    with prismora.Spectrometer.first(initialize=False) as third:
        assert third.connected


def test_copies_are_refused(open_spec):
    spec = open_spec()
    for action in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="cannot be"):
            action(spec)
    assert not spec.closed and spec.connected


LIMITS = [
    # ids, attribute, refused values, range text, accepted values
    ("1c6b:0009", "integration_time_us", [10, 14999, 2_000_000, 12.5, "50000", None, True],
     "15000..1000000 µs", [15000, 1_000_000, np.int64(50000)]),
    ("2457:1022", "integration_time_us", [10, 4999, 1_000_001, 12.5], "5000..1000000 µs",
     [5000, 1_000_000]),
    ("1c6b:0009", "scans_to_average", [0, 11, 50, 2.0], "1..10", [1, 10]),
    ("1c6b:0009", "boxcar_width", [-1, 11, 99, "3"], "0..10", [0, 10]),
    ("1c6b:0009", "channel", [-1, 5, 1.0], "0..4", [2, 0]),
]


@pytest.mark.parametrize("ids, attribute, refused, allowed, accepted", LIMITS)
def test_settings_are_checked_against_the_instruments_limits(open_spec, ids, attribute,
                                                             refused, allowed, accepted):
    spec = open_spec(ids, initialize=False)
    before = getattr(spec, attribute)
    for value in refused:
        with pytest.raises(ValueError, match=allowed.replace(".", r"\.")) as raised:
            setattr(spec, attribute, value)
        assert isinstance(raised.value, prismora.InvalidArgumentError)
        assert getattr(spec, attribute) == before, f"{value!r} changed the setting"
    for value in accepted:
        setattr(spec, attribute, value)
        assert getattr(spec, attribute) == value


def test_dark_correction_on_and_off(open_spec):
    spec = open_spec("2457:1022", initialize=False)
    assert spec.dark_correction is True
    corrected = spec.spectrum()
    spec.dark_correction = False
    try:
        raw = spec.spectrum()
        assert not raw.dark_correction and corrected.dark_correction
        # The dark level (about 1500 counts on this detector) stays in.
        assert np.median(raw.intensities) > np.median(corrected.intensities) + 500
        with pytest.raises(ValueError):
            spec.dark_correction = "no"
    finally:
        spec.dark_correction = True


@pytest.mark.parametrize("ids, dark_correction", [
    ("2457:1022", True), ("2457:1022", False), ("1c6b:0009", True), ("2457:1002", True)])
def test_saturation_is_judged_against_the_detectors_full_scale(open_spec, ids, dark_correction):
    spec = open_spec(ids, initialize=False)
    spec.dark_correction = dark_correction
    try:
        low, high = spec.integration_time_range_us
        spec.integration_time_us = low
        fine = spec.spectrum()
        assert not fine.saturated and fine.saturated_pixels == 0
        spec.integration_time_us = high
        flooded = spec.spectrum()
        assert flooded.saturated and flooded.saturated_pixels > 0
        assert flooded.full_scale == spec.full_scale
        assert flooded.integration_time_us == high and flooded.usb_id == ids
        if ids == "2457:1022":
            # The record's maximum intensity is not the converter's limit.
            assert (spec.max_intensity, spec.full_scale) == (32000, 65535)
            assert fine.intensities.max() < 32000 < flooded.intensities.max()
    finally:
        spec.dark_correction = True


def test_a_reference_lost_inside_a_library_callback_is_closed_at_the_next_chance():
    # The library may hold its device lock while it calls into Python (a log
    # line, a search trial): closing there would wait for that lock.  The
    # instrument is closed by the next call that opens one instead.
    from prismora import log

    prismora.simulate("1c6b:0009")
    spec = prismora.Spectrometer.first(initialize=False)
    handle = spec._handle
    with log.library_callback():
        del spec
        gc.collect()
    from prismora import spectrometer
    assert spectrometer._pending_close == [handle]
    with prismora.Spectrometer.first(initialize=False) as again:
        assert again.connected
    assert spectrometer._pending_close == []

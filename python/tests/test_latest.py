"""The background collection's store: latest() and wait_for_latest()."""

import time

import numpy as np
import pytest

import prismora


def test_nothing_is_collected_until_a_channel_is_marked(open_spec):
    spec = open_spec()
    time.sleep(0.05)
    assert spec.latest() is None


def test_raw_counts_arrive_with_fresh_timestamps(open_spec):
    spec = open_spec()
    spec.collect()
    first = spec.wait_for_latest()
    second = spec.wait_for_latest(newer_than=first)
    assert second.timestamp_ms > first.timestamp_ms
    assert abs(second.timestamp_ms / 1000.0 - time.time()) < 60
    assert second.timestamp.tzinfo is not None
    assert first.values.shape == first.wavelengths.shape
    assert np.nanmax(first.values) > 1000
    again = spec.latest()
    assert again is not None and again.timestamp_ms >= second.timestamp_ms


# The USB4000's and the USB650's collection windows start above their first pixel.
@pytest.mark.parametrize("ids", ["1c6b:0009", "2457:1022", "2457:1014"])
def test_absorbance_after_calibration(open_spec, ids):
    spec = open_spec(ids, sample=(520.0, 40.0, 1.0))
    spec.calibrate()
    spec.collect()
    record = spec.wait_for_latest()
    assert record.values.shape == record.wavelengths.shape
    assert np.isfinite(record.values).all()
    low, high = spec.limits.window_nm
    assert record.wavelengths[0] >= int(low) and record.wavelengths[-1] <= int(high)
    where, value = prismora.peak(record.wavelengths, record.values)
    assert value == pytest.approx(1.0, abs=0.1)
    assert where == pytest.approx(520.0, abs=3.0)


def test_latest_never_waits_for_the_device_lock(open_spec):
    """latest() from the search callback, which runs while the lock is held."""
    spec = open_spec()
    spec.collect()
    spec.wait_for_latest()
    seen, errors = [], []

    def on_trial(ms):
        try:
            seen.append(spec.latest())
        except prismora.PrismoraError as error:
            errors.append(error)

    spec.calibrate(on_trial=on_trial)
    assert errors == []
    assert seen and all(record is not None for record in seen)


def test_a_failed_collection_is_reported_with_the_last_record(open_spec):
    spec = open_spec()
    spec.collect()
    spec.wait_for_latest()
    spec.sim.set_fault("unplug")
    deadline = time.monotonic() + 10
    with pytest.raises(prismora.CollectionStoppedError) as raised:
        while time.monotonic() < deadline:
            spec.latest()
            time.sleep(0.01)
    assert raised.value.status == -8
    assert raised.value.spectrum is not None and len(raised.value.spectrum.values) > 0


def test_records_carry_the_stores_sequence_and_a_slow_reader_counts_its_gaps(open_spec):
    spec = open_spec()
    spec.collect()
    reader = spec.reader()
    first = reader.next()
    assert first.sequence >= 1
    following = reader.next()
    assert following.sequence > first.sequence
    # A reader that falls behind: three records are stored while it sleeps.
    deadline = time.monotonic() + 30
    while spec.latest().sequence < following.sequence + 3:
        assert time.monotonic() < deadline, "the collection stopped storing records"
        time.sleep(0.01)
    late = reader.next()
    assert late.sequence >= following.sequence + 3
    assert reader.missed >= 2
    assert reader.received == 3
    assert reader.missed + reader.received == late.sequence - first.sequence + 1


def test_a_reader_ends_with_the_failed_collection(open_spec):
    spec = open_spec()
    spec.collect()
    reader = spec.reader(timeout=30.0)
    reader.next()
    spec.sim.set_fault("unplug")
    with pytest.raises(prismora.CollectionStoppedError) as raised:
        for _ in reader:
            pass
    assert raised.value.spectrum is not None


def test_waiting_times_out_while_nothing_is_collected(open_spec):
    spec = open_spec()
    started = time.monotonic()
    with pytest.raises(prismora.WaitTimeoutError) as raised:
        spec.wait_for_latest(timeout=0.2)
    assert isinstance(raised.value, TimeoutError)
    assert time.monotonic() - started >= 0.2

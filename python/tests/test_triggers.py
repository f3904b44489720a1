"""Trigger modes of the Ocean Optics instruments through the package: the
setting and its refusals, a read per trigger from the simulation helper, a
missing trigger raising TriggerTimeoutError within the trigger time-out."""

import threading
import time

import numpy as np
import pytest

import prismora


def test_trigger_mode_setting_and_refusals(open_spec):
    spec = open_spec("2457:1022")
    assert spec.trigger_mode == "normal"
    assert spec.trigger_timeout_s == 0.0
    spec.set_trigger("external-edge", 0.5)
    assert (spec.trigger_mode, spec.trigger_timeout_s) == ("external-edge", 0.5)
    spec.trigger_mode = "software"
    assert (spec.trigger_mode, spec.trigger_timeout_s) == ("software", 0.5)
    spec.trigger_timeout_s = 2
    assert (spec.trigger_mode, spec.trigger_timeout_s) == ("software", 2.0)
    for mode in ("sideways", 1, None, "Normal"):
        with pytest.raises(prismora.InvalidArgumentError, match="trigger_mode must be one of"):
            spec.trigger_mode = mode
    for seconds in (0, -1, 3601, "1", True, float("nan")):
        with pytest.raises(ValueError, match="trigger_timeout_s"):
            spec.trigger_timeout_s = seconds
    assert (spec.trigger_mode, spec.trigger_timeout_s) == ("software", 2.0), "refusals change nothing"
    spec.trigger_mode = "normal"
    assert (spec.trigger_mode, spec.trigger_timeout_s) == ("normal", 0.0)

    spec.close()
    maker = open_spec("1c6b:0009")
    with pytest.raises(prismora.NotSupportedError, match="has no trigger modes"):
        maker.trigger_mode = "software"
    with pytest.raises(prismora.NotSupportedError):
        maker.trigger_mode


def test_reads_wait_for_triggers_and_a_missing_one_raises(open_spec):
    spec = open_spec("2457:1002")
    prismora.simulation.set_time_scale(0.1)
    free = spec.intensities()
    spec.set_trigger("external-edge", 0.4)

    start = time.monotonic()
    with pytest.raises(prismora.TriggerTimeoutError) as raised:
        spec.intensities()
    waited = (time.monotonic() - start) / 0.1
    assert isinstance(raised.value, TimeoutError)
    assert raised.value.status == -22
    assert 0.4 <= waited < 0.4 + 1.0, "ends within the trigger time-out (nominal seconds)"

    # Triggers from the simulation helper, one at a time, until the read returns.
    done = threading.Event()

    def trigger() -> None:
        while not done.wait(0.005):
            spec.sim.send_trigger()

    sender = threading.Thread(target=trigger)
    sender.start()
    try:
        triggered = spec.intensities()
    finally:
        done.set()
        sender.join()
    assert triggered.shape == free.shape
    assert np.mean(triggered) > 0.5 * np.mean(free), "the same light, taken on a trigger"

    # Periodic triggers: one read per period.
    spec.sim.set_trigger_period(0.2)
    stamps = []
    for _ in range(4):
        spec.intensities()
        stamps.append(time.monotonic())
    gaps = np.diff(stamps) / 0.1
    assert np.all(np.abs(gaps / 0.2 - np.round(gaps / 0.2)) < 0.3), gaps
    assert np.all(np.round(gaps / 0.2) >= 1), gaps
    spec.sim.set_trigger_period(0)
    spec.trigger_mode = "normal"
    assert spec.intensities().shape == free.shape

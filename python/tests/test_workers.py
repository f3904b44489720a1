"""Several instruments in one script: the second and later ones in worker processes."""

from __future__ import annotations

import gc
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from typing import Callable, List, Tuple

import numpy as np
import pytest

import prismora
from conftest import FAST

PLUS, USB4000 = "1c6b:0009", "2457:1022"


def serial_of(ids: str, number: int) -> Tuple[str, str]:
    """(serial to attach with, serial the library reports) of a simulated instrument."""
    if ids.startswith("1c6b"):
        return str(number), f"SP_{number:08d}"
    return f"WK{number}", f"WK{number}"


def alive(pid: int) -> bool:
    """Whether the process runs (a zombie that nobody reaped does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def gone_within(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def two() -> Callable[..., Tuple[prismora.Spectrometer, prismora.Spectrometer]]:
    """two(ids_a, ids_b) -> (opened in this process, opened in a worker)."""
    opened: List[prismora.Spectrometer] = []

    def make(ids_a: str = PLUS, ids_b: str = PLUS):
        (attach_a, serial_a), (attach_b, serial_b) = serial_of(ids_a, 101), serial_of(ids_b, 202)
        sims = prismora.simulate(ids_a, serial=attach_a), prismora.simulate(ids_b, serial=attach_b)
        here = prismora.Spectrometer.first(serial=serial_a)
        opened.append(here)
        there = prismora.Spectrometer.first(serial=serial_b)  # a second serial: a worker
        opened.append(there)
        for spec, sim in zip((here, there), sims):
            object.__setattr__(spec, "sim", sim)
        return here, there

    yield make
    prismora.close_all()


@pytest.mark.parametrize("ids_a, ids_b", [(PLUS, USB4000), (PLUS, PLUS)])
def test_two_instruments_measure_at_once_from_two_threads(two, ids_a, ids_b):
    here, there = two(ids_a, ids_b)
    assert not isinstance(here, prismora.WorkerSpectrometer)
    assert isinstance(there, prismora.Spectrometer) and isinstance(there, prismora.WorkerSpectrometer)
    assert alive(there.worker_pid) and there.worker_pid != os.getpid()
    assert (here.serial, there.serial) == (serial_of(ids_a, 101)[1], serial_of(ids_b, 202)[1])
    assert there.usb_id == ids_b and there.model == prismora.spectrometer.usb_models()[
        tuple(int(part, 16) for part in ids_b.split(":"))]
    # A deep band in the worker's light path (a change of the simulated
    # instrument here reaches the worker's copy): its spectra show it.
    there.sim.insert_sample((600.0, 30.0, 2.0))
    start = threading.Barrier(2)
    results = {}

    def measure(spec: prismora.Spectrometer) -> None:
        start.wait()
        calls = []
        for _ in range(12):
            begun = time.monotonic()
            values = spec.intensities()
            calls.append((begun, time.monotonic(), values))
        results[spec.serial] = calls

    threads = [threading.Thread(target=measure, args=(spec,)) for spec in (here, there)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert set(results) == {here.serial, there.serial}
    spans_a = [(a, b) for a, b, _ in results[here.serial]]
    spans_b = [(a, b) for a, b, _ in results[there.serial]]
    assert any(a0 < b1 and b0 < a1 for a0, a1 in spans_a for b0, b1 in spans_b), \
        "the two instruments never measured at the same time"
    for spec in (here, there):
        wavelengths = spec.wavelengths()
        assert isinstance(wavelengths, np.ndarray) and wavelengths.dtype == np.float64
        for _, _, values in results[spec.serial]:
            assert isinstance(values, np.ndarray) and values.shape == (spec.pixel_count,)
        band = np.abs(wavelengths - 600.0) < 10
        clear = np.abs(wavelengths - 500.0) < 10
        mean = np.mean([values for _, _, values in results[spec.serial][2:]], axis=0)
        ratio = mean[band].mean() / mean[clear].mean()
        # Absorbance 2 keeps 1 % of the light in the band; the lamp alone
        # does not dip by half there.
        assert (ratio < 0.5) == (spec is there), (spec, ratio)
    if ids_a != ids_b:
        assert here.pixel_count != there.pixel_count


def test_settings_and_properties_reach_the_worker(two):
    here, there = two(PLUS, USB4000)
    low, high = there.integration_time_range_us
    there.integration_time_us = low * 3
    there.scans_to_average = 2
    assert (there.integration_time_us, there.scans_to_average) == (low * 3, 2)
    assert here.integration_time_us != low * 3 or here.usb_id != there.usb_id
    assert there.limits.integration_time_us == (low, high)
    spectrum = there.spectrum()
    assert (spectrum.model, spectrum.serial, spectrum.integration_time_us) == (
        there.model, there.serial, low * 3)
    assert spectrum.intensities.shape == (there.pixel_count,)
    assert "<table" in there._repr_html_() and there.serial in there._repr_html_()
    # Settings added to Spectrometer reach the worker by name.
    there.nonlinearity_correction = True
    assert there.nonlinearity_correction and not here.nonlinearity_correction
    corrections = there.detector_corrections
    assert isinstance(corrections, prismora.DetectorCorrections) and corrections.coefficients
    there.collect()
    reader = there.reader(timeout=30)  # a reader here, on the worker's store
    first, second = reader.next(), reader.next()
    assert isinstance(second, prismora.StoreSpectrum) and second.sequence > first.sequence
    assert second.values.size > 0 and second.values.size == second.wavelengths.size
    with pytest.raises(AttributeError, match="did you mean integration_time_us"):
        there.integration_time_ms = 50
    assert "worker pid" in repr(there)


def test_the_simulator_a_worker_starts_is_the_one_asked_for():
    prismora.simulate(PLUS, serial="303")
    sim = prismora.simulate(USB4000, serial="WK404")
    sim.set_property("firmware", "2.07")
    with prismora.Spectrometer.first(serial="WK404") as here:
        firmware = here.firmware
    with prismora.Spectrometer.first(serial="WK404", worker=True) as spec:
        assert (spec.firmware, spec.serial) == (firmware, "WK404")
        # The worker runs at this process's time scale: five scans of 1 s
        # take a twentieth of 5 to 10 s.
        spec.integration_time_us = 1_000_000
        spec.scans_to_average = 5
        begun = time.monotonic()
        spec.intensities()
        assert time.monotonic() - begun < 2.5


def run_both(here: prismora.Spectrometer, there: prismora.Spectrometer,
             action: Callable[[prismora.Spectrometer], object]) -> List[BaseException]:
    raised = []
    for spec in (here, there):
        with pytest.raises(Exception) as error:
            action(spec)
        raised.append(error.value)
    return raised


REFUSED = [
    ("integration time out of range", lambda s: setattr(s, "integration_time_us", 10**9)),
    ("boxcar width below 0", lambda s: setattr(s, "boxcar_width", -1)),
    ("absorbance before calibrate", lambda s: s.absorbance()),
    ("unknown quantity", lambda s: s.measurement("nonsense")),
    ("too many arguments", lambda s: s.intensities(42, 43)),
    ("nonlinearity on the maker's instruments",
     lambda s: setattr(s, "nonlinearity_correction", True)),
]


def test_worker_errors_are_raised_with_their_class_and_message(two):
    here, there = two(PLUS, PLUS)
    for case, action in REFUSED:
        in_process, in_worker = run_both(here, there, action)
        assert type(in_worker) is type(in_process), case
        assert str(in_worker) == str(in_process).replace(here.serial, there.serial), case
        assert getattr(in_worker, "status", None) == getattr(in_process, "status", None), case
        assert getattr(in_worker, "function", None) == getattr(in_process, "function", None), case
        assert "worker process" in "".join(getattr(in_worker, "__notes__", [])), case


def test_a_device_failure_and_a_stale_calibration_in_the_worker(two):
    here, there = two(PLUS, PLUS)
    there.calibrate()
    there.integration_time_us = there.integration_time_us + 1000
    with pytest.raises(prismora.CalibrationError) as stale:
        there.absorbance()
    assert list(stale.value.changed) == ["integration time"]
    there.sim.set_fault("unplug")
    with pytest.raises(prismora.DeviceOfflineError) as offline:
        there.intensities()
    assert offline.value.function == "Spec_GetSpectra" and "SPEC_ERR_DEVICE_OFFLINE" in str(offline.value)
    here.intensities()  # the instrument in this process is untouched


def test_a_callback_argument_runs_in_the_caller(two):
    _, there = two(PLUS, PLUS)
    trials = []
    found = there.calibrate(on_trial=trials.append)
    assert trials and trials[-1] == found


@pytest.mark.parametrize("end", ["close", "del", "close_all", "with"])
def test_the_worker_ends_with_its_object(end):
    prismora.simulate(PLUS, serial="1")
    prismora.simulate(PLUS, serial="2")
    first = prismora.Spectrometer.first(serial="SP_00000001")
    spec = prismora.Spectrometer.first(serial="SP_00000002")
    pid = spec.worker_pid
    listed = {d.serial: d.is_open for d in prismora.list_devices()}
    assert listed == {"SP_00000001": True, "SP_00000002": True}
    if end == "close":
        spec.close()
        assert spec.closed
        with pytest.raises(prismora.ClosedError):
            spec.intensities()
    elif end == "del":
        del spec
        gc.collect()
    elif end == "close_all":
        assert prismora.close_all() == 2
    else:
        with spec:
            spec.intensities()
    assert not alive(pid)
    first.close()
    # The instrument is free again, for this process too.
    with prismora.Spectrometer.first(serial="SP_00000002") as again:
        assert not isinstance(again, prismora.WorkerSpectrometer)


def test_open_all_and_the_serials_the_workers_hold():
    for number in (11, 12, 13):
        prismora.simulate(PLUS, serial=str(number))
    specs = prismora.open_all()
    try:
        assert [s.serial for s in specs] == ["SP_00000011", "SP_00000012", "SP_00000013"]
        assert [isinstance(s, prismora.WorkerSpectrometer) for s in specs] == [False, True, True]
        assert len({s.worker_pid for s in specs[1:]}) == 2
        with pytest.raises(prismora.DeviceAlreadyOpenError, match="worker process"):
            prismora.Spectrometer.first(serial="SP_00000012")
        with pytest.raises(prismora.NoInstrumentError):
            prismora.open_all()
    finally:
        assert prismora.close_all() == 3


def test_without_a_serial_this_process_opens_what_no_worker_holds():
    prismora.simulate(PLUS, serial="21")
    prismora.simulate(PLUS, serial="22")
    with pytest.raises(prismora.InvalidArgumentError, match="worker must be True, False or None"):
        prismora.open(worker="yes")
    with prismora.Spectrometer.first(serial="SP_00000021", worker=True):
        with prismora.Spectrometer.first() as here:
            assert here.serial == "SP_00000022"
            with pytest.raises(prismora.DeviceAlreadyOpenError,
                               match=r"close_all\(\).*worker=True"):
                prismora.Spectrometer.first()


CALLER = textwrap.dedent("""
    import os, signal, sys, time
    import prismora
    prismora.simulate("1c6b:0009", serial="1", time_scale={scale})
    prismora.simulate("1c6b:0009", serial="2")
    here = prismora.Spectrometer.first(serial="SP_00000001")
    spec = prismora.Spectrometer.first(serial="SP_00000002")
    print(spec.worker_pid, flush=True)
    mode = sys.argv[1]
    if mode == "exit":
        sys.exit(0)
    if mode == "idle":
        time.sleep(120)
    if mode == "busy":
        # Reads of half a second each, back to back: killed during one.
        spec.integration_time_us = spec.integration_time_range_us[1]
        spec.scans_to_average = spec.scans_to_average_range[1]
        while True:
            spec.intensities()
    if mode == "interrupt-wait":
        print("reading", flush=True)
        try:
            spec.wait_for_latest(timeout=120)  # nothing is collected: waits, in slices
        except KeyboardInterrupt:
            pass
        print("interrupted", spec.intensities().shape[0] == spec.pixel_count, flush=True)
    if mode == "interrupt":
        reads = 0
        try:
            while True:
                spec.intensities()
                reads += 1
                if reads == 3:
                    print("reading", flush=True)
        except KeyboardInterrupt:
            pass
        print("interrupted", spec.intensities().shape[0] == spec.pixel_count, flush=True)
""")


def start_caller(mode: str) -> Tuple["subprocess.Popen[str]", int]:
    caller = subprocess.Popen([sys.executable, "-c", CALLER.format(scale=FAST), mode],
                              stdout=subprocess.PIPE, text=True)
    line = caller.stdout.readline()
    assert line.strip().isdigit(), f"the caller printed {line!r}"
    return caller, int(line)


@pytest.mark.parametrize("mode", ["exit", "idle", "busy"])
def test_no_worker_outlives_its_caller(mode):
    caller, pid = start_caller(mode)
    if mode != "exit":
        assert alive(pid)
        time.sleep(0.3)  # the caller is in its sleep or its call
        caller.kill()
    caller.wait(60)
    assert gone_within(pid, 20), f"worker {pid} outlived its caller ({mode})"


@pytest.mark.parametrize("mode", ["interrupt", "interrupt-wait"])
def test_an_interrupt_during_a_worker_call_raises_in_the_caller(mode):
    # A loop of reads, and a wait of two minutes for the store, which ends
    # once the slice of it that runs has returned.
    caller, pid = start_caller(mode)
    try:
        assert caller.stdout.readline().strip() == "reading"
        time.sleep(0.3)
        caller.send_signal(signal.SIGINT)
        out, _ = caller.communicate(timeout=60)
        assert out.split() == ["interrupted", "True"]
        assert caller.returncode == 0
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert gone_within(pid, 20)


def test_a_worker_instrument_in_a_jupyter_kernel():
    # An interrupt of the kernel during the worker's calibrate(), as for the
    # instrument in the kernel's own process; the kernel killed at the end
    # leaves no worker.
    notebook = pytest.importorskip("test_notebook")
    kernel = notebook.Kernel()
    try:
        setup = kernel.run(
            "import prismora\n"
            "prismora.simulation.set_time_scale(1.0)\n"  # a calibration of 3 s
            "prismora.simulate('1c6b:0009', serial='31'); prismora.simulate('1c6b:0009', serial='32')\n"
            "here = prismora.open(serial='SP_00000031')\n"
            "there = prismora.open(serial='SP_00000032')\n"
            "there.integration_time_us = 50_000\n"
            "print('worker', there.worker_pid)\n")
        assert setup["status"] == "ok", setup["out"]
        pid = int(setup["stream"].split()[1])
        reply = kernel.run("print('started', flush=True)\nthere.calibrate()\nprint('finished')\n",
                           interrupt_after="started", delay=0.3)
        assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", reply["out"]
        assert "finished" not in reply["stream"] and "Exception ignored" not in reply["out"]
        assert reply["after_interrupt"] < 10.0, reply["after_interrupt"]
        check = kernel.run(
            "lit = there.intensities().max()\n"
            "there.light(0); dark = there.intensities().max(); there.light(1)\n"
            "print('light', lit, dark)\n"
            "try:\n    there.absorbance()\nexcept prismora.NotCalibratedError:\n"
            "    print('no calibration')\n")
        assert check["status"] == "ok", check["out"]
        _, lit, dark, calibration = check["stream"].split(maxsplit=3)
        assert float(lit) > float(dark) + 0.1 * float(lit), check["out"]
        # The worker's calibrate() stopped half way, as the in-process one does.
        assert calibration.strip() == "no calibration", check["out"]
        assert alive(pid)
    finally:
        kernel.close()
    assert gone_within(pid, 20)


def test_the_worker_library_log_reaches_the_callers_logger(two, caplog, tmp_path):
    _, there = two(PLUS, PLUS)
    tag = f"[worker {there.worker_pid}]"
    with caplog.at_level(logging.DEBUG, logger="prismora"):
        there.intensities()
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith(tag)]
    assert any("Spec_GetSpectra" in line for line in lines), lines[:5]
    # Also into a file the lines are redirected to.
    log = tmp_path / "library.log"
    prismora.redirect_library_log(str(log))
    try:
        there.intensities()
    finally:
        prismora.log_to_logging()
    assert any(line.startswith(tag) and "Spec_GetSpectra" in line
               for line in log.read_text().splitlines())


def test_store_reads_do_not_wait_for_a_running_call(two):
    # As in this process, latest() never waits for the device: a worker
    # answers it beside a long call of another thread.
    _, there = two(PLUS, PLUS)
    there.collect()
    reader = there.reader(timeout=30)
    reader.next()
    there.integration_time_us = there.integration_time_range_us[1]
    there.scans_to_average = there.scans_to_average_range[1]
    long_read = threading.Thread(target=there.intensities)  # 10 s nominal
    long_read.start()
    try:
        time.sleep(0.05)
        assert long_read.is_alive()
        during = there.latest()
        assert long_read.is_alive(), "latest() waited for the long read"
        assert during.sequence >= reader.last_sequence > 0
    finally:
        long_read.join(60)


def test_closing_ends_a_reader_of_another_thread_as_in_process(two):
    here, there = two(PLUS, PLUS)
    outcomes = {}

    def follow(spec: prismora.Spectrometer) -> None:
        try:
            for _ in spec.reader(timeout=30):
                pass
            outcomes[spec.serial] = "ended"
        except prismora.PrismoraError as error:
            outcomes[spec.serial] = type(error)

    for spec in (here, there):
        spec.collect()
        spec.latest()  # opened with initialize: the store exists
    threads = [threading.Thread(target=follow, args=(spec,)) for spec in (here, there)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    here.close()
    there.close()
    for thread in threads:
        thread.join(30)
    assert outcomes[there.serial] == outcomes[here.serial], outcomes


def test_a_trigger_sent_here_reaches_a_read_waiting_in_the_worker(two):
    _, there = two(PLUS, "2457:1002")
    free = there.intensities()
    there.set_trigger("external-edge", 5.0)
    done = threading.Event()

    def trigger() -> None:
        while not done.wait(0.005):
            there.sim.send_trigger()

    sender = threading.Thread(target=trigger)
    sender.start()
    try:
        triggered = there.intensities()  # a trigger time-out had it raise
    finally:
        done.set()
        sender.join()
    assert triggered.shape == free.shape
    assert there.trigger_mode == "external-edge"
    there.sim.detach()  # unplugged here: the worker's copy too
    with pytest.raises(prismora.DeviceOfflineError):
        there.intensities()

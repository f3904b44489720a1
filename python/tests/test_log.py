"""The library's log never reaches the terminal: it goes to the "prismora"
logger at DEBUG, to a file, or nowhere, and standard output stays Python's."""

import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

import prismora


def run_python(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(Path(prismora.__file__).resolve().parent.parent))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=120)


def test_a_session_prints_nothing_but_what_the_program_prints():
    result = run_python(
        "import os, sys\n"
        "import prismora\n"
        "stdout, fd1 = sys.stdout, os.fstat(1)\n"
        "prismora.simulate('1c6b:0009', sample=(520, 40, 1.0), time_scale=0.05)\n"
        "with prismora.Spectrometer.first() as spec:\n"
        "    spec.calibrate()\n"
        "    spec.collect()\n"
        "    spec.wait_for_latest()\n"
        "    a = spec.absorbance()\n"
        "assert sys.stdout is stdout, 'sys.stdout was replaced'\n"
        "now = os.fstat(1)\n"
        "assert (now.st_dev, now.st_ino) == (fd1.st_dev, fd1.st_ino), 'fd 1 was moved'\n"
        "print('done')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert result.stderr == ""


def test_the_log_goes_to_the_prismora_logger_at_debug(open_spec, caplog):
    with caplog.at_level(logging.DEBUG, logger="prismora"):
        spec = open_spec()
        spec.collect()
        spec.wait_for_latest()
        spec.close()
    records = [r for r in caplog.records if r.name == "prismora"]
    messages = [r.getMessage() for r in records]
    assert "Spec_GetDevices" in messages and "terminating device!!!!!!!!" in messages
    assert {r.levelno for r in records} == {logging.DEBUG}
    threads = {r.thread for r in records}
    assert len(threads) >= 2, "lines of the collection thread arrive too"


def test_redirected_log_goes_to_a_file_or_nowhere(tmp_path, open_spec, caplog):
    log = tmp_path / "library.log"
    try:
        prismora.redirect_library_log(str(log))
        open_spec().close()
        assert "Spec_GetDevices" in log.read_text()
        prismora.redirect_library_log(None)
        size = log.stat().st_size
        with caplog.at_level(logging.DEBUG, logger="prismora"):
            open_spec().close()
        assert log.stat().st_size == size
        assert not [r for r in caplog.records if r.name == "prismora"]
    finally:
        prismora.log_to_logging()
    with caplog.at_level(logging.DEBUG, logger="prismora"):
        open_spec().close()
    assert any(r.getMessage() == "Spec_GetDevices" for r in caplog.records)


def test_redirected_log_leaves_stdout_to_python(tmp_path):
    log = tmp_path / "library.log"
    result = run_python(
        "import prismora\n"
        f"prismora.redirect_library_log({str(log)!r})\n"
        "prismora.simulate('1c6b:0009', time_scale=0.01)\n"
        "with prismora.Spectrometer.first() as spec:\n"
        "    print('pixels', spec.pixel_count)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("pixels ") and result.stdout.count("\n") == 1, result.stdout
    text = log.read_text()
    assert "Spec_GetDevices" in text and "Spec_TerminateDevice" in text


def test_an_instrument_left_open_at_exit_is_closed_quietly():
    result = run_python(
        "import prismora\n"
        "prismora.simulate('1c6b:0009', time_scale=0.05)\n"
        "spec = prismora.Spectrometer.first()\n"
        "spec.collect()\n"
        "spec.wait_for_latest()\n"
        "print('leaving')\n")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("leaving\n", "")

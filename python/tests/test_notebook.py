"""The package in a real Jupyter kernel (Debian's python3-ipykernel, driven
through jupyter_client): an interrupt during calibrate() or a loop of reads
reaches the caller as KeyboardInterrupt, with the light on and the object
still usable."""

from __future__ import annotations

import os
import queue
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional

import pytest

import prismora

# Under the thread sanitizer its runtime is preloaded into every process the
# tests start; the kernel's ZeroMQ threads do not run under it.
if "tsan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("the Jupyter kernel does not run under the thread sanitizer's runtime",
                allow_module_level=True)

jupyter_client = pytest.importorskip("jupyter_client")
pytest.importorskip("ipykernel")

PACKAGE = str(Path(prismora.__file__).resolve().parent.parent)


class Kernel:
    """One kernel: runs cells, collects their output and reply."""

    def __init__(self) -> None:
        env = dict(os.environ)
        env["PYTHONPATH"] = PACKAGE
        self.manager = jupyter_client.KernelManager(kernel_name="python3")
        # The kernel runs the interpreter of the tests.
        self.manager.kernel_spec.argv[0] = sys.executable
        self.manager.start_kernel(env=env)
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=120)

    def run(self, code: str, *, interrupt_after: Optional[str] = None, delay: float = 0.0,
            timeout: float = 120.0) -> Dict[str, object]:
        """Runs ``code``; when its output first shows ``interrupt_after``,
        interrupts the kernel ``delay`` seconds later.  Returns the reply's
        content with the cell's output ("out": its text and any traceback;
        "stream": its text only) and the time from the
        interrupt to the reply ("after_interrupt")."""
        msg_id = self.client.execute(code)
        output: List[str] = []
        streams: List[str] = []
        reply = None
        interrupted_at = None
        idle = False
        deadline = time.monotonic() + timeout
        while (reply is None or not idle) and time.monotonic() < deadline:
            try:
                msg = self.client.get_iopub_msg(timeout=0.05)
            except queue.Empty:
                msg = None
            if msg is not None and msg["parent_header"].get("msg_id") == msg_id:
                kind, content = msg["msg_type"], msg["content"]
                if kind == "stream":
                    output.append(content["text"])
                    streams.append(content["text"])
                elif kind == "error":
                    output.append("\n".join(content["traceback"]))
                elif kind == "status" and content["execution_state"] == "idle":
                    idle = True
            if (interrupt_after and interrupted_at is None and interrupt_after in "".join(output)):
                time.sleep(delay)
                self.manager.interrupt_kernel()
                interrupted_at = time.monotonic()
            if reply is None:
                try:
                    shell = self.client.get_shell_msg(timeout=0.0)
                except queue.Empty:
                    shell = None
                if shell is not None and shell["parent_header"].get("msg_id") == msg_id:
                    reply = shell["content"]
                    if interrupted_at is not None:
                        reply["after_interrupt"] = time.monotonic() - interrupted_at
        assert reply is not None, f"no reply within {timeout} s; output: {''.join(output)}"
        reply["out"] = "".join(output)
        reply["stream"] = "".join(streams)
        return reply

    def close(self) -> None:
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


@pytest.fixture(scope="module")
def kernel():
    k = Kernel()
    setup = k.run(
        "import numpy as np, prismora\n"
        "prismora.simulation.set_time_scale(0.5)\n"
        "prismora.simulate('1c6b:0009')\n"
        "spec = prismora.Spectrometer.first()\n"
        "spec.integration_time_us = 50_000\n"
        "print('ready', spec.model)\n")
    assert setup["status"] == "ok", setup["out"]
    yield k
    k.close()


# What the interrupted cell runs; "started" marks the moment the long
# library work begins.
CASES = [
    ("calibrate", "print('started', flush=True)\nspec.calibrate()\nprint('finished')\n"),
    ("loop of reads",
     "done = 0\nprint('started', flush=True)\n"
     "for _ in range(200):\n    spec.intensities()\n    done += 1\nprint('finished')\n"),
]


@pytest.mark.parametrize("name,cell", CASES, ids=[c[0] for c in CASES])
def test_an_interrupt_reaches_the_caller_and_leaves_the_instrument_usable(kernel, name, cell):
    reply = kernel.run(cell, interrupt_after="started", delay=0.3)
    out = reply["out"]
    assert reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt", out
    assert "finished" not in reply["stream"]
    assert "Exception ignored" not in out
    # The running library call ends, then the interrupt: a read at this
    # time scale takes well under a second, a busy machine gets ten.
    assert reply["after_interrupt"] < 10.0, reply["after_interrupt"]
    if name == "loop of reads":
        count = kernel.run("print('done', done)")
        assert count["status"] == "ok"
        assert int(count["out"].split()[1]) < 200
    # Usable, with the light on: a spectrum with the light on is far above
    # one with it switched off.
    check = kernel.run(
        "lit = spec.intensities().max()\n"
        "spec.light(0); dark = spec.intensities().max(); spec.light(1)\n"
        "print('light', lit, dark)\n")
    assert check["status"] == "ok", check["out"]
    _, lit, dark = check["out"].split()
    assert float(lit) > float(dark) + 0.1 * float(lit), check["out"]


def test_display_forms_and_an_instrument_held_by_the_output_history(kernel):
    # The last expression of a cell is displayed and kept in Out[].
    shown = kernel.run("spec")
    assert shown["status"] == "ok"
    html = kernel.run("print(spec._repr_html_())")["stream"]
    assert "<table>" in html and "SP_00900001" in html and "Prismora Plus" in html
    forms = kernel.run(
        "m = spec.measurement()\n"
        "from IPython.core.formatters import DisplayFormatter\n"
        "data, _ = DisplayFormatter().format(m)\n"
        "print(sorted(data), data['image/png'][:4] == b'\\x89PNG' if isinstance(data.get('image/png'), bytes)"
        " else data.get('image/png', '')[:4])\n")
    assert forms["status"] == "ok", forms["out"]
    assert "'image/png'" in forms["stream"] and "'text/html'" in forms["stream"], forms["stream"]
    # Out[] still holds the displayed object: a new one is refused, naming
    # close_all(); list_devices() lists the held one, marked open.
    held = kernel.run(
        "import gc\ndel spec, m\ngc.collect()\n"
        "print('listed', [(d.serial, d.is_open) for d in prismora.list_devices()])\n"
        "try:\n    prismora.Spectrometer.first()\n"
        "except prismora.DeviceAlreadyOpenError as e:\n    print('refused', e)\n")
    assert held["status"] == "ok", held["out"]
    assert "listed [('SP_00900001', True)]" in held["stream"]
    assert "refused" in held["stream"] and "prismora.close_all()" in held["stream"]
    again = kernel.run(
        "print('closed', prismora.close_all())\n"
        "print('listed', [(d.serial, d.is_open) for d in prismora.list_devices()])\n"
        "spec = prismora.Spectrometer.first()\nprint('open', spec.serial)\n")
    assert again["status"] == "ok", again["out"]
    assert "closed 1" in again["stream"]
    assert "listed [('SP_00900001', False)]" in again["stream"]
    assert "open SP_00900001" in again["stream"]

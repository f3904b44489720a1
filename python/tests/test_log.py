"""The library's log can be moved off standard output."""

import os
import subprocess
import sys
from pathlib import Path

import prismora


def test_redirected_log_leaves_stdout_to_python(tmp_path):
    log = tmp_path / "library.log"
    code = (
        "import prismora\n"
        f"prismora.redirect_library_log({str(log)!r})\n"
        "prismora.simulate('1c6b:0009', time_scale=0.01)\n"
        "with prismora.Spectrometer.first() as spec:\n"
        "    print('pixels', spec.pixel_count)\n")
    env = dict(os.environ, PYTHONPATH=str(Path(prismora.__file__).resolve().parent.parent))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=120)
    if "SPEC_ERR_NOT_SUPPORTED" in result.stderr:
        import pytest
        pytest.skip("discovery is not built yet")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("pixels ") and result.stdout.count("\n") == 1, result.stdout
    text = log.read_text()
    assert "Spec_GetDevices" in text and "Spec_TerminateDevice" in text

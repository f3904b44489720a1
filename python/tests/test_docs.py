"""The first command of docs/python.md works as written, with the system Python."""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

import prismora

ROOT = Path(prismora.__file__).resolve().parent.parent.parent


@pytest.mark.skipif(not Path("/usr/bin/python3").exists(), reason="no system Python")
def test_the_first_command_of_the_guide_runs():
    guide = (ROOT / "docs" / "python.md").read_text()
    command = re.search(r"```\n(.*?)\n```", guide, re.S).group(1).strip()
    words = shlex.split(command)
    assigned = dict(w.split("=", 1) for w in words if re.match(r"^[A-Z_]+=", w))
    program = [w for w in words if not re.match(r"^[A-Z_]+=", w)]
    assert program[0] == "/usr/bin/python3" and assigned["PYTHONPATH"] == "python"
    # The guide's library is the one the main job (scripts/demo.sh) builds;
    # this test's build folder may be another.
    demo = (ROOT / "scripts" / "demo.sh").read_text()
    folder = re.search(r"cmake -S \. -B (\S+)", demo).group(1)
    assert re.search(r"cmake --build " + re.escape(folder) + r" .*--target [^\n]*\bPrismoraSDK\b", demo)
    assert assigned["PRISMORA_LIBRARY"] == folder + "/libPrismoraSDK.so"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(assigned, PRISMORA_LIBRARY=os.environ["PRISMORA_LIBRARY"])
    result = subprocess.run(program, cwd=ROOT, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(prismora.__version__ + " 1c6b:0009  Prismora Plus")
    assert result.stderr == ""

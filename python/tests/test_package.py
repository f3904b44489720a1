"""The package installs without the network, by pip or with the library by
cmake --install, and the installed package finds the installed library."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import prismora

SOURCE = Path(prismora.__file__).resolve().parent.parent
SYSTEM_PYTHON = Path("/usr/bin/python3")
PYTHON = str(SYSTEM_PYTHON) if SYSTEM_PYTHON.exists() else sys.executable


def run(command, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",
                                                                    "PRISMORA_LIBRARY")}
    environment.update(env)
    return subprocess.run(command, env=environment, capture_output=True, text=True,
                          timeout=240, cwd="/")


SESSION = ("import prismora\n"
           "prismora.simulate('1c6b:0009', time_scale=0.01)\n"
           "print(prismora.__version__)\n"
           "print(prismora.library_path())\n"
           "print(len(prismora.list_devices()))\n")


def test_the_version_is_the_librarys():
    assert prismora.__version__ == os.environ.get("PRISMORA_VERSION", prismora.__version__)
    major, minor = prismora.library_version()
    assert prismora.__version__.startswith(f"{major}.{minor}.")


def test_pip_installs_it_without_the_network(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("tests", "build",
                                                                  "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    made = run([PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)])
    assert made.returncode == 0, made.stderr
    python = str(venv / "bin" / "python")
    installed = run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                     "--quiet", str(source)])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    library = os.environ["PRISMORA_LIBRARY"]
    result = run([python, "-c", SESSION + "import importlib.metadata as m\n"
                  "print(m.version('prismora'))\nprint(prismora.__file__)\n"],
                 PRISMORA_LIBRARY=library)
    assert result.returncode == 0, result.stderr
    version, path, count, metadata, location = result.stdout.split()
    assert (version, path, count, metadata) == (prismora.__version__, library, "1",
                                                prismora.__version__)
    assert location.startswith(str(venv))


@pytest.mark.skipif("PRISMORA_BUILD_DIR" not in os.environ, reason="needs the build tree")
def test_cmake_install_puts_package_and_library_where_they_find_each_other(tmp_path):
    prefix = tmp_path / "prefix"
    installed = run([os.environ["PRISMORA_CMAKE"], "--install", os.environ["PRISMORA_BUILD_DIR"],
                     "--prefix", str(prefix)])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    folder = os.environ["PRISMORA_PYTHON_INSTALL_DIR"]
    packages = prefix / folder
    assert (packages / "prismora" / "__init__.py").is_file()
    # No PRISMORA_LIBRARY: the package finds the library installed with it,
    # also after the installed tree is moved.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    result = run([PYTHON, "-c", SESSION], PYTHONPATH=str(moved / folder))
    assert result.returncode == 0, result.stderr
    version, path, count = result.stdout.split()
    assert version == prismora.__version__ and count == "1"
    assert Path(path).resolve().is_relative_to(moved.resolve())
    if SYSTEM_PYTHON.exists():
        # With the default prefix the system Python finds the package as is.
        paths = run([PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"]).stdout.split()
        assert f"/usr/local/{folder}" in paths


def test_the_package_modules_import_each_other_without_a_cycle():
    # Every "from . import x" / "from .x import y", at any depth of a module,
    # is an edge; a cycle means a module can meet another half-initialised.
    import ast

    package = Path(prismora.__file__).resolve().parent
    edges = {}
    for path in package.glob("*.py"):
        targets = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    targets.add(node.module.split(".")[0])
                else:
                    targets.update(alias.name for alias in node.names)
        edges[path.stem] = {t for t in targets if (package / f"{t}.py").exists()}

    def cycle_from(start, node, seen):
        for nxt in edges.get(node, ()):
            if nxt == start:
                return [node, nxt]
            if nxt not in seen:
                seen.add(nxt)
                rest = cycle_from(start, nxt, seen)
                if rest:
                    return [node] + rest
        return None

    cycles = [c for m in edges if (c := cycle_from(m, m, {m}))]
    assert "__init__" in edges and "_library" in edges["log"]
    assert not cycles, f"import cycles: {cycles}"

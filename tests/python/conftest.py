"""Shared fixtures: the built module comes from the build folder (TOLVEX_BUILD_DIR, default build)."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("TOLVEX_BUILD_DIR", "build") / "python"
sys.path.insert(0, str(BUILD))


def run_python(code, *, env=None, python=sys.executable):
    """Runs code in a fresh interpreter that finds the built module; returns the CompletedProcess."""
    full_env = dict(os.environ, PYTHONPATH=str(BUILD), **(env or {}))
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)


@pytest.fixture
def python_subprocess():
    return run_python


@pytest.fixture
def zeroed_memory():
    """Checks that every container made during the test was created over memory that is all zero,
    as the library's create expects: a library may use every byte of the memory it is given."""
    import _tolvex_testing

    before = _tolvex_testing.dirty_creates()
    yield
    assert _tolvex_testing.dirty_creates() == before


@pytest.fixture
def c_stdout(capfd):
    """Returns a reader of what native code wrote to stdout since the test began.

    Native diagnostics go through C stdio, which buffers when stdout is no terminal: the reader
    flushes it first. Output buffered by earlier tests is discarded at setup."""
    import _tolvex_testing

    _tolvex_testing.flush_stdout()
    capfd.readouterr()

    def read():
        _tolvex_testing.flush_stdout()
        return capfd.readouterr().out

    return read


def loaded_library():
    """The messaging library the module was loaded with, wherever it lies (beside the module, or a
    library given by path)."""
    import tolvex

    maps = pathlib.Path("/proc/self/maps")
    if maps.exists():
        for line in maps.read_text().splitlines():
            path = line.split(maxsplit=5)[-1]
            if pathlib.Path(path).name.startswith("libsolclient"):
                return pathlib.Path(path)
    return next(pathlib.Path(tolvex.__file__).parent.glob("libsolclient*"))


def _built_with(option):
    """The value the build folder's CMake cache gives `option`, or ""."""
    cache = BUILD.parent / "CMakeCache.txt"
    if not cache.exists():
        return ""
    for line in cache.read_text().splitlines():
        if line.startswith(option + ":"):
            return line.split("=", 1)[1]
    return ""


# Which library the module was linked with: the default in-process one, or one that keeps only the
# promises of the operations (the contract-only build, or a library given by path).
DEFAULT_LIBRARY = _built_with("TOLVEX_CONTRACT_LIBRARY").upper() not in {"ON", "1", "TRUE", "YES"} and not _built_with(
    "TOLVEX_SOLCLIENT_LIBRARY"
)


def pytest_collection_modifyitems(config, items):
    if DEFAULT_LIBRARY:
        return
    skip = pytest.mark.skip(reason="checks a choice of the default in-process library")
    for item in items:
        if item.get_closest_marker("default_library"):
            item.add_marker(skip)

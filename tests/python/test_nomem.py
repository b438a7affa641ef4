"""Library allocations failing one after another along each path of tools/nomem.py's table: every run
works or raises MemoryError, the message never reads back cut or emptied, and nothing is left live."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import nomem

# MemoryError comes where the library says that memory ran out, which the default library does.
pytestmark = [
    pytest.mark.skipif(not nomem.AVAILABLE, reason="needs _tolvex_testing with fail_allocation"),
    pytest.mark.default_library,
]


@pytest.mark.parametrize("scenario", nomem.SCENARIOS, ids=str)
def test_allocation_failures_along_the_path(scenario):
    walk = nomem.walk(scenario)
    assert not walk.faults, "\n".join(walk.faults)
    # The walk reached its end: the last run had memory for everything.
    assert walk.runs == walk.injected + 1

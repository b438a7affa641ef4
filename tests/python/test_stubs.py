"""The checked-in type stubs: regenerated from the built module, accepted by mypy --strict and pyright
(strict for the stub and a program using every property), and reporting what the module refuses."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import tolvex
from conftest import BUILD, ROOT

spec = importlib.util.spec_from_file_location("stubs_tool", ROOT / "tools" / "stubs.py")
stubs_tool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(stubs_tool)

# Uses every property, both ways where it can be set, and every constructor. Reads and writes sit
# in separate functions, so that no read sees a type narrowed by an assignment before it.
GOOD = """\
import tolvex
from tolvex import DeliveryMode, Destination, DestinationType


def write(m: tolvex.Tolvex) -> None:
    m.dest = Destination("orders/new")
    m.reply2 = Destination("orders/replies", tolvex.Queue)
    m.is_reply = False
    m.delivery_mode = DeliveryMode.Persistent
    m.content_type = "text/plain"
    m.elide = True
    m.cos = 2
    m.body = b"raw"
    m.msgpack = {"order": 2}
    m.json = {"order": 1}


def read(m: tolvex.Tolvex) -> str:
    name: str = m.dest.dest
    kind: DestinationType = m.reply2.dest_type
    flags: list[bool] = [m.is_reply, m.is_request, m.is_p2p, m.elide]
    mode: DeliveryMode = m.delivery_mode
    ct: str = m.content_type
    cos: int = m.cos + int(DestinationType(1)) + DeliveryMode(16).value
    body: dict[str, int] = m.json
    raw: bytes = m.body
    return f"{name}{kind}{flags}{mode}{ct}{cos}{body}{raw!r}{m!r}{tolvex.Topic.name}{tolvex.Direct}"


def unpack(m: tolvex.Tolvex) -> dict[str, int]:
    return m.msgpack


msg = tolvex.Tolvex()
write(msg)
print(read(msg))
packed = tolvex.Tolvex()
packed.msgpack = {"order": 2}
assert unpack(packed) == {"order": 2}
"""

# Each statement that the module refuses, with the error code mypy must give for its line and the
# rule pyright must report it under.
ATTRIBUTE, ARGUMENT = "reportAttributeAccessIssue", "reportArgumentType"
REFUSED = [
    ("m.dest = 1", "assignment", ATTRIBUTE),
    ("m.reply2 = None", "assignment", ATTRIBUTE),
    ("m.is_reply = 'yes'", "assignment", ATTRIBUTE),
    ("m.json = [1]", "assignment", ATTRIBUTE),
    ("m.msgpack = None", "assignment", ATTRIBUTE),
    ("m.body = 'text'", "assignment", ATTRIBUTE),
    ("m.body = bytearray(b'raw')", "assignment", ATTRIBUTE),
    ("m.content_type = None", "assignment", ATTRIBUTE),
    ("m.cos = '2'", "assignment", ATTRIBUTE),
    ("m.cos = 2.5", "assignment", ATTRIBUTE),
    ("m.delivery_mode = tolvex.Queue", "assignment", ATTRIBUTE),
    ("m.is_request = True", "misc", ATTRIBUTE),
    ("m.is_p2p = False", "misc", ATTRIBUTE),
    ("m.nonexistent", "attr-defined", ATTRIBUTE),
    ("d.dest = None", "assignment", ATTRIBUTE),
    ("d.dest_type = 1", "assignment", ATTRIBUTE),
    ("tolvex.Destination(1)", "arg-type", ARGUMENT),
    ("tolvex.Destination('a', tolvex.Persistent)", "arg-type", ARGUMENT),
    ("tolvex.DeliveryMode(16.0)", "arg-type", ARGUMENT),
    ("tolvex.Tolvex('dest')", "call-arg", "reportCallIssue"),
    # No property of the module has a deleter: deleting any of them is refused. mypy does not check
    # deletions (it reads the attribute only), so these are pyright's to report.
    *[(f"del {name}.{prop}", None, ATTRIBUTE)
      for name, cls in [("m", tolvex.Tolvex), ("d", tolvex.Destination)]
      for prop, member in vars(cls).items() if isinstance(member, property)],
]
# Mistakes that only a type checker sees.
BAD = [*REFUSED, ("n: int = m.content_type", "assignment", "reportAssignmentType")]
BAD_HEADER = "import tolvex\nm = tolvex.Tolvex()\nd = tolvex.Destination('a')\n"
ALLOWLIST = ROOT / "stubs" / "stubtest-allowlist.txt"


def test_checked_in_stubs_match_the_built_module():
    pytest.importorskip("pybind11_stubgen")
    assert stubs_tool.STUB.read_text() == stubs_tool.generate(BUILD), "run tools/stubs.py"


def checked_files(work):
    """The stub alone, under the module's name (nothing else may satisfy the import), GOOD and BAD."""
    (work / "stubs").mkdir()
    shutil.copy(stubs_tool.STUB, work / "stubs" / "tolvex.pyi")
    (work / "good.py").write_text(GOOD)
    (work / "bad.py").write_text(BAD_HEADER + "".join(f"{line}\n" for line, _, _ in BAD))
    return ["good.py", "bad.py", "stubs/tolvex.pyi"]


def mypy_errors(work):
    pytest.importorskip("mypy")
    files = checked_files(work)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(work / "cache"),
                           "--no-error-summary", *files],
                          cwd=work, env={"MYPYPATH": str(work / "stubs"), "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=300)
    assert done.stderr == ""
    errors = {}
    for line in done.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: .*\[([a-z-]+)\]$", line)
        assert found, line
        errors.setdefault(found[1], set()).add((int(found[2]), found[3]))
    return errors


def pyright_errors(work):
    pyright = shutil.which("pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    files = checked_files(work)
    # The stub has no module source beside it, which pyright would warn of on every import.
    config = {"stubPath": "stubs", "pythonVersion": "3.14", "strict": ["good.py", "stubs"],
              "reportMissingModuleSource": False}
    (work / "pyrightconfig.json").write_text(json.dumps(config))
    done = subprocess.run([pyright, "--outputjson", *files], cwd=work, capture_output=True, text=True, timeout=300)
    errors = {}
    for found in json.loads(done.stdout)["generalDiagnostics"]:
        errors.setdefault(os.path.relpath(found["file"], work), set()).add(
            (found["range"]["start"]["line"] + 1, found.get("rule", found["message"])))
    return errors


# Each checker over the files, and the column of BAD that gives its code.
CHECKERS = {"mypy": (mypy_errors, 1), "pyright": (pyright_errors, 2)}


@pytest.fixture(scope="module", params=sorted(CHECKERS))
def checked(request, tmp_path_factory):
    """A checker's errors ({file: {(line, code)}}) and its column of BAD."""
    run, column = CHECKERS[request.param]
    return run(tmp_path_factory.mktemp(request.param)), column


def test_strict_program_using_every_property_passes(checked, python_subprocess):
    errors, _ = checked
    assert "good.py" not in errors
    assert "stubs/tolvex.pyi" not in errors
    # and the program runs: the stub promises nothing the module refuses
    done = python_subprocess(GOOD)
    assert done.returncode == 0, done.stderr


def test_type_errors_are_reported_on_their_lines(checked):
    errors, column = checked
    first = BAD_HEADER.count("\n") + 1
    assert errors.get("bad.py") == {(first + i, entry[column]) for i, entry in enumerate(BAD) if entry[column]}


@pytest.mark.parametrize("line", [line for line, _, _ in REFUSED])
def test_what_the_checkers_report_the_module_refuses(line):
    scope = {}
    exec(BAD_HEADER, scope)
    with pytest.raises((TypeError, AttributeError)):
        exec(line, scope)


def test_stubtest_finds_the_stub_agreeing_with_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    shutil.copy(stubs_tool.STUB, tmp_path / "tolvex.pyi")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tolvex", "--allowlist", str(ALLOWLIST)],
                          cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(tmp_path), PYTHONPATH=str(BUILD)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr

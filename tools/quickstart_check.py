"""Runs examples/quickstart.py with this interpreter, from the current folder, and checks its output.

The wheel's tests and ./dev's bare-root check run it with the interpreter of a fresh venv that has
the wheel installed. With --load LIBRARY the quickstart's process first loads that shared library
through ctypes (--mode RTLD_GLOBAL to share its symbols), as other code may have loaded one before
tolvex. Exits non-zero, saying what differs, when the output is not the expected one.
"""

import argparse
import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"

# What the quickstart prints before the library's dump of the message.
EXPECTED_LINES = [
    "destination: orders/new DestinationType.Topic",
    "request: True content type: json",
    """body: b'{"order":1042,"items":[{"sku":"A-7","qty":3}],"rush":true}'""",
    "read back: {'order': 1042, 'items': [{'sku': 'A-7', 'qty': 3}], 'rush': True}",
]
# The dump names the destination and the reply-to.
DUMP_NAMES = ["'orders/new'", "'orders/replies'"]


def differences(out):
    lines = out.splitlines()
    head = lines[: len(EXPECTED_LINES)]
    found = [f"expected line {want!r}, got {got!r}" for want, got in zip(EXPECTED_LINES, head, strict=False)
             if want != got]
    if len(head) < len(EXPECTED_LINES):
        found.append(f"expected {len(EXPECTED_LINES)} lines before the dump, got {len(head)}")
    dump = "\n".join(lines[len(EXPECTED_LINES):])
    found += [f"the dump lacks {name}" for name in DUMP_NAMES if name not in dump]
    return found


# Loads a library, then runs the quickstart in the same interpreter.
LOAD_FIRST = (
    "import ctypes, runpy, sys; ctypes.CDLL(sys.argv[1], mode=getattr(ctypes, sys.argv[2])); "
    "runpy.run_path(sys.argv[3], run_name='__main__')"
)


def command(args):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--load", metavar="LIBRARY", help="a shared library to load before the quickstart runs")
    parser.add_argument("--mode", choices=["RTLD_LOCAL", "RTLD_GLOBAL"], default="RTLD_LOCAL")
    options = parser.parse_args(args)
    if options.load is None:
        return [sys.executable, str(QUICKSTART)]
    return [sys.executable, "-c", LOAD_FIRST, options.load, options.mode, str(QUICKSTART)]


def main(args):
    done = subprocess.run(command(args), capture_output=True, text=True, timeout=120)
    found = [f"exit status {done.returncode}: {done.stderr}"] if done.returncode else differences(done.stdout)
    for line in found:
        print("quickstart:", line, file=sys.stderr)
    if found:
        print(done.stdout, file=sys.stderr)
        return 1
    print(f"quickstart: {len(done.stdout.splitlines())} lines as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Runs examples/quickstart.py with this interpreter, from the current folder, and checks its output.

The wheel's tests and ./dev's bare-root check run it with the interpreter of a fresh venv that has
the wheel installed. Exits non-zero, saying what differs, when the output is not the expected one.
"""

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


def main():
    done = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=120)
    found = [f"exit status {done.returncode}: {done.stderr}"] if done.returncode else differences(done.stdout)
    for line in found:
        print("quickstart:", line, file=sys.stderr)
    if found:
        print(done.stdout, file=sys.stderr)
        return 1
    print(f"quickstart: {len(done.stdout.splitlines())} lines as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

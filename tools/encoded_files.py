"""Rewrites the encoded files that tests/python/test_encoded_files.py compares with, from that test's
table of cases, through the in-process library of a build folder (TOLVEX_BUILD_DIR, default build).
Files no case names are removed. Run it only when the encoding changes on purpose:

    ./dev run env TOLVEX_BUILD_DIR=<build folder> python3.14 tools/encoded_files.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import conftest  # puts the build folder's modules on the path


def main():
    from test_encoded_files import CASES, DATA

    import _tolvex_testing as t

    if conftest._built_with("TOLVEX_SOLCLIENT_LIBRARY"):
        sys.exit("encoded_files: the build links a library given by path; the files hold the in-process encoding")
    DATA.mkdir(parents=True, exist_ok=True)
    names = {name for name, _, _ in CASES}
    for stale in DATA.glob("*"):
        if stale.name not in names:
            stale.unlink()
            print(f"removed {stale.name}")
    for name, fields, _ in CASES:
        data = t.encode_map(fields)
        (DATA / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()

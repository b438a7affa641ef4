"""The container encoding is the same bytes on every host: maps and streams holding every field kind,
written through the library, match files kept with the tests byte for byte, and those files read
back, as a message's attachment map, to the same Python values whatever the host's byte order, word
size or sign of char.

The files are never written by the tests. When the encoding changes on purpose, rewrite them with
    ./dev run env TOLVEX_BUILD_DIR=<build folder> python3.14 tools/encoded_files.py
and review the difference like any other change."""

import pathlib

import pytest

import _tolvex_testing as t
from conftest import _built_with

DATA = pathlib.Path(__file__).parent / "data" / "encoded"

# field type codes
BOOL, U8, I8, U16, I16, U32, I32, U64, I64, WCHAR = range(10)
STRING, BYTEARRAY, FLOAT, DOUBLE, MAP, STREAM, NULL = range(10, 17)

# Texts at the lengths where a reader changes how it checks them (bytes one at a time, in 4- and
# 8-byte words, by memchr past 64) and where a 32-bit length prefix first needs its second byte.
TEXT_LENGTHS = [0, 1, 3, 4, 7, 8, 9, 64, 65, 256]
# Names at the lengths where a key stops fitting an 8-byte word, stops being short text, and where
# the 16-bit name length first needs its second byte.
NAME_LENGTHS = [0, 1, 7, 8, 9, 64, 65, 255, 256]


def text(n):
    """n bytes of ASCII, no two neighbours alike, so a shifted or cut copy shows."""
    return "".join(chr(0x21 + i % 94) for i in range(n))


# Fields of every kind but containers, as (name, code, value to write, value read back); None read
# back: the reading leaves the field out.
SCALARS = [
    ("bool0", BOOL, 0, 0), ("bool1", BOOL, 1, 1),
    ("u8", U8, 0xFE, 0xFE), ("i8min", I8, -128, -128), ("i8max", I8, 127, 127),
    ("u16", U16, 0xFEDC, 0xFEDC), ("i16min", I16, -0x8000, -0x8000), ("i16", I16, 0x0102, 0x0102),
    ("u32", U32, 0xFEDCBA98, 0xFEDCBA98), ("i32min", I32, -(2**31), -(2**31)), ("i32", I32, 0x01020304, 0x01020304),
    ("u64", U64, 0xFEDCBA9876543210, 0xFEDCBA9876543210), ("u64max", U64, 2**64 - 1, 2**64 - 1),
    ("i64min", I64, -(2**63), -(2**63)), ("i64", I64, -0x0102030405060708, -0x0102030405060708),
    ("wchar", WCHAR, 0x20AC, 0x20AC), ("wcharmax", WCHAR, 0xFFFF, 0xFFFF),
    # 1/3 and the largest finite value as single precision, read back widened exactly.
    ("f32", FLOAT, 1 / 3, 0.3333333432674408), ("f32max", FLOAT, 3.4028234663852886e38, 3.4028234663852886e38),
    ("f32neg0", FLOAT, -0.0, -0.0),
    ("f64", DOUBLE, 0.1, 0.1), ("f64tiny", DOUBLE, 5e-324, 5e-324), ("f64neg", DOUBLE, -1.5e308, -1.5e308),
    ("str", STRING, "caf\u00e9 \u20ac", "caf\u00e9 \u20ac"),
    ("blob", BYTEARRAY, b"\x00\xff\x01", None), ("blob0", BYTEARRAY, b"", None),
    ("blob256", BYTEARRAY, bytes(range(256)), None), ("null", NULL, None, None),
]


# The scalars as the fields of a map or the elements of a stream, and what each reads back as.
def written(scalars):
    return [(name, code, value) for name, code, value, _ in scalars]


def read(scalars):
    return {name: value for name, _, _, value in scalars if value is not None}


def in_stream(scalars):
    return [(None, code, value) for _, code, value, _ in scalars]


def read_in_stream(scalars):
    return [value for _, _, _, value in scalars if value is not None]


# One case per file: its name, the map written (a list of (name, type code, value) fields, maps and
# streams holding such lists again), and the dict it reads back as.
CASES = [
    ("empty_map.bin", [], {}),
    ("scalars.bin", written(SCALARS), read(SCALARS)),
    ("texts.bin", [(f"s{n}", STRING, text(n)) for n in TEXT_LENGTHS], {f"s{n}": text(n) for n in TEXT_LENGTHS}),
    (
        "names.bin",
        [(text(n), U8, n % 256) for n in NAME_LENGTHS] + [("cl\u00e9 \u20ac", U8, 1)],
        {text(n): n % 256 for n in NAME_LENGTHS} | {"cl\u00e9 \u20ac": 1},
    ),
    (
        "stream_of_every_kind.bin",
        [("s", STREAM, in_stream(SCALARS)), ("after", I32, -2)],
        {"s": read_in_stream(SCALARS), "after": -2},
    ),
    (
        "nested.bin",
        [
            ("empty_map", MAP, []),
            ("empty_stream", STREAM, []),
            ("map", MAP, [("k", I16, -2), ("m", MAP, [("deep", STREAM, [(None, U32, 7)])]), ("t", STRING, "v")]),
            # A map in a stream stays one element; a stream in a stream is flattened into it.
            ("stream", STREAM, [(None, MAP, [("a", I8, -1)]), (None, STREAM, [(None, I64, 1), (None, I64, 2)]),
                                (None, STREAM, []), (None, STRING, "end")]),
            ("last", DOUBLE, 2.5),
        ],
        {
            "empty_map": {}, "empty_stream": [], "map": {"k": -2, "m": {"deep": [7]}, "t": "v"},
            "stream": [{"a": -1}, 1, 2, "end"], "last": 2.5,
        },
    ),
]

CASE_IDS = [name.removesuffix(".bin") for name, _, _ in CASES]

# The byte encoding is the in-process library's choice, so this is no check of the operations'
# promises. It carries no default_library mark all the same: the contract-only build keeps the same
# encoding while placing memory otherwise (patterns in the memory it is given, copies for every
# reading), and these bytes must not show it. A library given by path encodes as it likes.
pytestmark = pytest.mark.skipif(
    bool(_built_with("TOLVEX_SOLCLIENT_LIBRARY")), reason="a library given by path has an encoding of its own"
)


def exact(value):
    """The value with each scalar's type and exact bits: 1 differs from True, 0.0 from -0.0."""
    if isinstance(value, dict):
        return {key: exact(item) for key, item in value.items()}
    if isinstance(value, list):
        return [exact(item) for item in value]
    return type(value).__name__, value.hex() if isinstance(value, float) else value


def left_out(fields):
    """Byte arrays and nulls, at any depth: the fields a reading reports and leaves out."""
    return sum(
        left_out(value) if code in (MAP, STREAM) else code in (BYTEARRAY, NULL) for _, code, value in fields
    )


@pytest.mark.parametrize("name, fields, value", CASES, ids=CASE_IDS)
def test_writing_gives_the_file(name, fields, value):
    assert t.encode_map(fields) == (DATA / name).read_bytes()


@pytest.mark.parametrize("name, fields, value", CASES, ids=CASE_IDS)
def test_the_file_reads_back_as_its_value(name, fields, value, c_stdout):
    # Read as an attachment map, which refuses bytes that are no valid map, where a whole
    # message's reading would give an empty dict.
    assert exact(t.read_attachment_map((DATA / name).read_bytes())) == exact(value)
    assert c_stdout().count(", field_type: ") == left_out(fields)

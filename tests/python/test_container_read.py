"""Reading structured containers into Python: maps become dicts in key order, streams lists."""

import re
import struct
from collections.abc import Callable
from typing import NamedTuple

import pytest

import _tolvex_testing as tt

# field type codes
BOOL, U8, I8, U16, I16, U32, I32, U64, I64, WCHAR = range(10)
STRING, BYTEARRAY, FLOAT, DOUBLE, MAP, STREAM, NULL = range(10, 17)


DICT_LINE = r"(?P<path>\S*map2dict\.cpp)\(69\): field: {key}, field_type: {code}"
LIST_LINE = r"(?P<path>\S*map2dict\.cpp)\(131\): field: None, field_type: {code}"


class Kind(NamedTuple):
    read: Callable  # (name, code, value) fields to their Python reading; a stream drops the names
    reading: Callable  # (name, value) pairs to what that reading must be
    values: Callable  # a reading's values, in order
    line: str  # what reports a field left out


# Maps and streams read the same field types; the tests that differ only in that run over both.
KINDS = [
    pytest.param(Kind(tt.read_map, dict, lambda got: list(got.values()), DICT_LINE), id="map"),
    pytest.param(
        Kind(
            lambda fields: tt.read_stream([(None, code, value) for _, code, value in fields]),
            lambda pairs: [value for _, value in pairs],
            list,
            LIST_LINE,
        ),
        id="stream",
    ),
]


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# (type code, value added, value read back)
SCALARS = [
    pytest.param(BOOL, 1, 1, id="bool-true"),
    pytest.param(BOOL, 0, 0, id="bool-false"),
    pytest.param(U8, 255, 255, id="u8"),
    pytest.param(I8, -128, -128, id="i8"),
    pytest.param(U16, 65535, 65535, id="u16"),
    pytest.param(I16, -32768, -32768, id="i16"),
    pytest.param(U32, 2**32 - 1, 2**32 - 1, id="u32"),
    pytest.param(I32, -(2**31), -(2**31), id="i32"),
    pytest.param(U64, 2**64 - 1, 2**64 - 1, id="u64-full-range"),
    pytest.param(I64, -(2**63), -(2**63), id="i64"),
    pytest.param(WCHAR, 0x263A, 0x263A, id="wchar"),
    pytest.param(WCHAR, 0xFFFF, 0xFFFF, id="wchar-high"),
    pytest.param(STRING, "héllo ☺", "héllo ☺", id="string"),
    pytest.param(STRING, "", "", id="string-empty"),
    pytest.param(FLOAT, 1.1, as_float32(1.1), id="float-widened-exactly"),
    pytest.param(DOUBLE, -2.5e300, -2.5e300, id="double"),
]


@pytest.mark.parametrize(("code", "value", "expected"), SCALARS)
@pytest.mark.parametrize("kind", KINDS)
def test_scalar(kind, code, value, expected):
    got = kind.read([("k", code, value)])
    assert got == kind.reading([("k", expected)])
    assert [type(v) for v in kind.values(got)] == [type(expected)]  # a boolean arrives as int, never as bool


def test_nested_containers():
    fields = [
        ("m", MAP, [("x", I64, 1), ("s", STREAM, [(None, STRING, "a")])]),
        ("s", STREAM, [(None, MAP, [("y", DOUBLE, 0.5)]), (None, I8, 2)]),
        ("em", MAP, []),
        ("es", STREAM, []),
    ]
    assert tt.read_map(fields) == {
        "em": {},
        "es": [],
        "m": {"s": ["a"], "x": 1},
        "s": [{"y": 0.5}, 2],
    }


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        pytest.param([], [], id="empty"),
        pytest.param(
            [(None, I64, 1), (None, STREAM, [(None, I64, 2), (None, I64, 3)]), (None, I64, 4)],
            [1, 2, 3, 4],
            id="one-level",
        ),
        pytest.param(
            [(None, STREAM, [(None, STREAM, [(None, I64, 1)]), (None, STREAM, [])]), (None, I64, 2)],
            [1, 2],
            id="deeper-and-empty",
        ),
        pytest.param(
            [(None, MAP, [("s", STREAM, [(None, STREAM, [(None, I64, 1)])])])],
            [{"s": [1]}],
            id="inside-a-map-the-stream-is-its-own-list",
        ),
        pytest.param(
            [
                (None, NULL, None),
                (None, STREAM, [(None, I64, 1), (None, BYTEARRAY, b"x"), (None, STREAM, [(None, NULL, None)])]),
                (None, MAP, [("k", I64, 2)]),
                (None, STREAM, [(None, I64, 3)]),
            ],
            [1, {"k": 2}, 3],
            id="unsupported-elements-take-no-place",
        ),
    ],
)
def test_streams_inside_streams_are_flattened(fields, expected):
    assert tt.read_stream(fields) == expected
    assert tt.read_map([("k", STREAM, fields)]) == {"k": expected}


def test_empty_map():
    assert tt.read_map([]) == {}
    assert tt.count_map([]) == 0


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        (["b", "a", "B"], ["B", "a", "b"]),
        (["ab", "a", "", "aB"], ["", "a", "aB", "ab"]),
        # byte order of the UTF-8 text, not code point order of UTF-16 or locale order
        (["é", "z", "\uffff", "😀"], ["z", "é", "\uffff", "😀"]),
    ],
)
def test_keys_arrive_in_byte_order(names, expected):
    got = tt.read_map([(n, I64, i) for i, n in enumerate(names)])
    assert list(got) == expected


def nested_in_a_map(fields):
    return {"m": tt.read_map([("m", MAP, fields)])["m"]}


# Keys around the eight bytes that reading compares at once: prefixes of each other, the same
# first bytes with the difference beyond them, bytes above 0x7f.
@pytest.mark.parametrize(
    "names",
    [
        pytest.param(["abcdefgh", "abcdefg", "abcdefghi", "abcdefgh\x01", "abcdefgi", "", "a"], id="prefixes"),
        pytest.param(["prefix_b", "prefix_a", "prefix_a_longer", "prefix_"], id="beyond-eight"),
        pytest.param(["k" * 40 + "b", "k" * 40 + "a", "k" * 39, "k" * 41], id="long"),
        pytest.param(["ÿ", "z", "éa", "é", "\x7f", "abcdefg\x7f", "abcdefgé"], id="high-bytes"),
    ],
)
@pytest.mark.parametrize("read", [tt.read_map, nested_in_a_map], ids=["top", "nested"])
def test_keys_of_any_length_arrive_in_byte_order(names, read):
    got = read([(n, I64, i) for i, n in enumerate(names)])
    if read is nested_in_a_map:
        got = got["m"]
    assert list(got.items()) == sorted(((n, i) for i, n in enumerate(names)), key=lambda kv: kv[0].encode())


# A later field of a name replaces the earlier one, whether the map is sorted by insertion or
# (past sixteen fields) by merging.
@pytest.mark.parametrize("filler", [0, 30], ids=["small", "large"])
@pytest.mark.parametrize("name", ["k", "longer_than_eight", "abcdefgh"])
@pytest.mark.parametrize("read", [tt.read_map, nested_in_a_map], ids=["top", "nested"])
def test_later_duplicates_replace_earlier_at_any_size(filler, name, read):
    fields = [(name, I64, 1), *((f"f{i:02d}", I64, i) for i in range(filler)), (name, STRING, "last")]
    got = read(fields)
    if read is nested_in_a_map:
        got = got["m"]
    assert got[name] == "last"
    assert len(got) == filler + 1


def as_fields(d):
    """The field descriptions of a dict of ints, strs, dicts and lists."""

    def field(name, value):
        if isinstance(value, dict):
            return (name, MAP, as_fields(value))
        if isinstance(value, list):
            return (name, STREAM, [field(None, v) for v in value])
        return (name, STRING if isinstance(value, str) else I64, value)

    return [field(k, v) for k, v in d.items()]


def reading_of(value):
    """What reading gives for a written dict: keys in byte order, text under "bytes" keys as bytes."""
    if isinstance(value, list):
        return [reading_of(v) for v in value]
    if not isinstance(value, dict):
        return value
    items = sorted(value.items(), key=lambda kv: kv[0].encode())
    return [(k, v.encode() if k.startswith("bytes") and isinstance(v, str) else reading_of(v)) for k, v in items]


def items_of(value):
    """A reading as nested item lists, so that comparing compares key order too."""
    if isinstance(value, dict):
        return [(k, items_of(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [items_of(v) for v in value]
    return value


RECORD_KEYS = ["id", "abcdefgh", "abcdefghi", "abcdefgh_x", "abcdefgh_y", "k" * 40, "é", "ÿ", "bytes_text", "b"]


def record(i):
    # Records repeat their keys, in varying sets and orders: every key must still find its own str.
    keys = RECORD_KEYS[i % 4 :] if i % 2 else RECORD_KEYS[::-1]
    fields = {k: f"t{i}" if k.startswith("b") else i for k in keys}
    return fields | {"dims": {"w": i, "h": [i, "x"], "abcdefgh_z": -i}}


@pytest.mark.parametrize("holder", ["map", "stream"])
def test_many_records_repeating_their_keys(holder):
    records = [record(i) for i in range(300)]
    value = {f"r{i:05d}": r for i, r in enumerate(records)} if holder == "map" else {"all": records}
    got = tt.read_attachment_map(tt.encode_map(as_fields(value)))
    assert items_of(got) == reading_of(value)


def test_later_duplicate_replaces_earlier():
    fields = [("k", I64, 1), ("j", I64, 2), ("k", STRING, "last"), ("k", MAP, [("x", I64, 3)])]
    assert tt.read_map(fields) == {"j": 2, "k": {"x": 3}}
    assert tt.count_map(fields) == 2


def test_a_field_map_keeps_its_keys_after_the_container_goes():
    # The first map's memory is closed and overwritten before the second reading merges into the
    # same field map: its keys must still be there, and still merge.
    entries = tt.read_maps_into_one([("alpha", I64, 7), ("beta", I64, 8)], [("alpha", I64, 9)])
    assert entries == [(b"alpha", 9), (b"beta", 8)]


def test_many_fields():
    fields = [(f"k{i:05d}", I64, i) for i in reversed(range(10_000))]
    got = tt.read_map(fields)
    assert list(got.items()) == [(f"k{i:05d}", i) for i in range(10_000)]


@pytest.mark.parametrize(
    ("key", "expected"),
    [
        ("bytes", b"v"),
        ("bytes_json", b"v"),
        ("bytesX", b"v"),
        ("bytes_longer_than_eight", b"v"),
        ("bytesé", b"v"),
        ("byte", "v"),
        ("Bytes", "v"),
        ("xbytes", "v"),
        ("b", "v"),
    ],
)
def test_text_under_a_bytes_key_is_bytes(key, expected):
    assert tt.read_map([(key, STRING, "v")]) == {key: expected}


def test_bytes_keys_take_any_text_undecoded():
    assert tt.read_map([("bytes_raw", STRING, b"\xff\xfe")]) == {"bytes_raw": b"\xff\xfe"}


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        pytest.param(
            [("m", MAP, [("bytes_a", STRING, "x"), ("a", STRING, "y")])],
            {"m": {"a": "y", "bytes_a": b"x"}},
            id="map-in-map",
        ),
        pytest.param(
            [("s", STREAM, [(None, MAP, [("bytes_a", STRING, "x")])])],
            {"s": [{"bytes_a": b"x"}]},
            id="map-in-stream",
        ),
        pytest.param(
            [("bytes_s", STREAM, [(None, STRING, "x")])],
            {"bytes_s": ["x"]},
            id="list-elements-never",
        ),
        pytest.param(
            [("bytes_m", MAP, [("k", STRING, "x")])],
            {"bytes_m": {"k": "x"}},
            id="only-the-own-key-counts",
        ),
    ],
)
def test_bytes_keys_at_depth(fields, expected):
    assert tt.read_map(fields) == expected


def test_stream_text_is_always_str():
    assert tt.read_stream([(None, STRING, "bytes"), (None, STRING, "x")]) == ["bytes", "x"]


@pytest.mark.parametrize(
    ("key", "code", "in_list", "expected"),
    [
        pytest.param("k", STRING, False, {"k": None}, id="null-text"),
        pytest.param("bytes_k", STRING, False, {"bytes_k": None}, id="null-text-bytes-key"),
        pytest.param("k", STRING, True, [None], id="null-text-in-list"),
        pytest.param("m", MAP, False, {"m": {}}, id="null-map"),
        pytest.param("s", STREAM, False, {"s": []}, id="null-stream"),
        pytest.param("m", MAP, True, [{}], id="null-map-in-list"),
        pytest.param("s", STREAM, True, [], id="null-stream-in-list"),
    ],
)
def test_records_without_data(key, code, in_list, expected):
    assert tt.read_field(key, code, in_list) == expected


@pytest.mark.parametrize(("code", "value"), [(BYTEARRAY, b"\x00\x01"), (NULL, None)])
@pytest.mark.parametrize("kind", KINDS)
def test_unsupported_field_is_reported_and_left_out(kind, code, value, c_stdout):
    got = kind.read([("a", I64, 1), ("blob", code, value), ("c", I64, 3)])
    assert got == kind.reading([("a", 1), ("c", 3)])
    assert re.fullmatch(kind.line.format(key="blob", code=code) + "\n", c_stdout())


@pytest.mark.parametrize("code", [17, 99, -1])
def test_unknown_type_codes_are_reported(code, c_stdout):
    assert tt.read_field("odd", code) == {}
    assert tt.read_field("odd", code, in_list=True) == []
    out = c_stdout().splitlines()
    assert len(out) == 2
    assert re.fullmatch(DICT_LINE.format(key="odd", code=code), out[0])
    assert re.fullmatch(LIST_LINE.format(code=code), out[1])


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param([(b"\xff", I64, 1)], id="key"),
        pytest.param([("k", STRING, b"\xc3")], id="value"),
        pytest.param([("s", STREAM, [(None, STRING, b"\xed\xa0\x80")])], id="value-in-stream"),
        pytest.param([("s", STREAM, [(None, MAP, [(b"k\x80", I64, 1)])])], id="key-in-map-in-stream"),
    ],
)
def test_invalid_utf8_raises(fields):
    with pytest.raises(UnicodeDecodeError):
        tt.read_map(fields)


@pytest.mark.parametrize(
    ("s", "prefix", "expected"),
    [
        (b"bytes_x", b"bytes", True),
        (b"bytes", b"bytes", True),
        (b"byte", b"bytes", False),
        (b"xbytes", b"bytes", False),
        (b"Bytes", b"bytes", False),
        (b"", b"", True),
        (b"abc", b"", True),
        (b"", b"a", False),
        (b"\xffa", b"\xff", True),
        (b"a\x00b", b"a\x00", True),
        (b"a\x00b", b"a\x00c", False),
    ],
)
def test_starts_with(s, prefix, expected):
    assert tt.starts_with(s, prefix) is expected


class TestDeepNesting:
    @pytest.mark.parametrize("streams", [False, True])
    def test_fixture_matches_the_library_encoding(self, streams):
        inner = [(None if streams else "a", STREAM if streams else MAP, [])]
        one = [("a", STREAM if streams else MAP, [])]
        two = [("a", STREAM if streams else MAP, inner)]
        assert tt.nested_map_bytes(1, streams) == tt.encode_map(one)
        assert tt.nested_map_bytes(2, streams) == tt.encode_map(two)

    def test_moderate_depth_reads(self):
        got = tt.read_attachment_map(tt.nested_map_bytes(300))
        depth = 0
        while got:
            got = got["a"]
            depth += 1
        assert depth == 300
        assert tt.read_attachment_map(tt.nested_map_bytes(300, streams=True)) == {"a": []}

    @pytest.mark.parametrize("streams", [False, True], ids=["maps", "streams"])
    def test_too_deep_raises_recursion_error(self, streams):
        data = tt.nested_map_bytes(100_000, streams)
        before = tt.live_containers(), tt.live_messages()
        with pytest.raises(RecursionError):
            tt.read_attachment_map(data)
        assert (tt.live_containers(), tt.live_messages()) == before


# The end of a container leaves the last-error record as it was: a failure for lack of memory
# recorded before a reading must not end that reading as if the reading itself had run out.
@pytest.mark.default_library  # a library that says when memory ran out
@pytest.mark.parametrize("kind", KINDS)
def test_a_reading_after_running_out_of_memory_reads_whole(kind):
    import tolvex

    fields = [("a", I64, 1), ("b", MAP, [("c", STRING, "x")])]
    m = tolvex.Tolvex()
    tt.fail_allocation(1)
    with pytest.raises(MemoryError):
        m.body = b"x" * 4096
    tt.fail_allocation(0)
    assert kind.values(kind.read(fields)) == kind.values(kind.reading([("a", 1), ("b", {"c": "x"})]))

"""Hostile input: every property of Tolvex and every container conversion given values built to
break them. Each gives a clear exception of the stated type, and the message stays usable. Run under
the sanitizers by ./dev check, these also catch memory faults that a release build hides."""

import gc
import math
import pickle
import struct
from itertools import pairwise
from typing import NamedTuple

import msgpack
import orjson
import pytest

from tolvex import DeliveryMode, Destination, DestinationType, Tolvex

try:
    import _tolvex_testing as tt
except ImportError:  # the test-only module is not built
    tt = None

needs_testing = pytest.mark.skipif(tt is None, reason="needs the test-only module _tolvex_testing")
STRING, MAP, STREAM = 10, 14, 15
DEEP = 100_000


def nested_dict(depth):
    d = {}
    for _ in range(depth):
        d = {"a": d}
    return d


def nested_list(depth):
    x = []
    for _ in range(depth):
        x = [x]
    return x


@pytest.fixture
def m():
    return Tolvex()


def assert_usable(m):
    """The message still takes and gives a body of each kind, and prints."""
    m.body = b"after"
    assert m.body == b"after"
    m.json = {"ok": [1]}
    assert m.json == {"ok": [1]}
    m.msgpack = {"ok": 2}
    assert m.msgpack == {"ok": 2}
    assert isinstance(repr(m), str)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")

    __repr__ = __str__


class FailingIndex:
    def __index__(self):
        raise RuntimeError("no index")


class FailingBool:
    def __bool__(self):
        raise RuntimeError("no bool")


# --- Properties ------------------------------------------------------------------------------------

NOT_DESTINATIONS = [None, "t", b"t", 1, ("t", 0), {}, DeliveryMode.Direct, object()]
NOT_FLAGS = ["yes", b"x", [], (), {}, object(), Unprintable(), Destination("d")]
NOT_DICTS = [None, [], [("a", 1)], "x", b"{}", 1, object()]
WRONG_TYPES = {
    "dest": NOT_DESTINATIONS, "reply2": NOT_DESTINATIONS, "is_reply": NOT_FLAGS, "elide": NOT_FLAGS,
    "delivery_mode": [None, 16, 1.5, "Direct", DestinationType.Queue, object()],
    "content_type": [None, 5, 1.5, [], ("a",), object(), Unprintable()],
    "cos": [None, 1.5, float("nan"), "1", b"1", [], object()],
    "json": NOT_DICTS, "msgpack": NOT_DICTS,
    "body": [None, "x", bytearray(b"x"), memoryview(b"x"), 1, [], object()],
}


@pytest.mark.parametrize("name, value", [(n, v) for n, vs in WRONG_TYPES.items() for v in vs],
                         ids=lambda x: x if isinstance(x, str) else type(x).__name__)
def test_wrong_types_raise_type_error(m, name, value):
    before = repr(m)
    with pytest.raises(TypeError):
        setattr(m, name, value)
    assert repr(m) == before
    assert_usable(m)


@pytest.mark.parametrize("name", ["is_request", "is_p2p"])
@pytest.mark.parametrize("value", [True, None, "x"])
def test_read_only_properties_refuse_any_value(m, name, value):
    with pytest.raises(AttributeError):
        setattr(m, name, value)
    assert_usable(m)


@pytest.mark.parametrize("name, value, error", [
    ("content_type", "\ud800", TypeError),
    ("content_type", "a\udfffb", TypeError),
    ("cos", -1, TypeError),
    ("cos", 2**32, TypeError),
    ("cos", 2**64, TypeError),
    ("cos", FailingIndex(), TypeError),
    ("is_reply", FailingBool(), TypeError),
    ("elide", FailingBool(), TypeError),
], ids=["ct-surrogate", "ct-inner-surrogate", "cos-1", "cos2**32", "cos2**64", "cos-failing-index",
        "is_reply-failing-bool", "elide-failing-bool"])
def test_values_out_of_range_raise(m, name, value, error):
    m.cos = 2
    before = repr(m)
    with pytest.raises(error):
        setattr(m, name, value)
    assert repr(m) == before
    assert_usable(m)


@pytest.mark.parametrize("make, error", [
    (lambda: DeliveryMode(-1), TypeError),
    (lambda: DeliveryMode(2**32), TypeError),
    (lambda: DestinationType(2**31), TypeError),
    (lambda: DestinationType(-(2**31) - 1), TypeError),
    (lambda: DeliveryMode("Direct"), TypeError),
    (lambda: Destination("\ud800"), TypeError),
    (lambda: Destination("x", 1), TypeError),
    (lambda: Destination("x", DeliveryMode.Direct), TypeError),
    (lambda: Destination(None), TypeError),
], ids=["mode-1", "mode2**32", "type2**31", "type-2**31-1", "mode-str", "name-surrogate",
        "type-int", "type-mode", "name-none"])
def test_enumerations_and_destinations_refuse_bad_values(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("name", ["dest", "reply2"])
@pytest.mark.parametrize("value", [2**31 - 1, -(2**31), 99], ids=repr)
def test_unlisted_destination_types_are_carried_as_given(m, name, value):
    setattr(m, name, Destination("q", DestinationType(value)))
    assert getattr(m, name).dest_type == value
    assert_usable(m)


@pytest.mark.parametrize("name", ["dest", "reply2"])
def test_destination_names_of_any_text(m, name):
    text = "\u00e9\U0001F600/" + "x" * 10_000
    setattr(m, name, Destination(text))
    assert getattr(m, name).dest == text
    assert_usable(m)


class TolvexSub(Tolvex):
    __slots__ = ()


class DestinationSub(Destination):
    __slots__ = ()


# Python takes the objects of all these classes for alike; their C++ values differ, so moving an
# object to another class would read one value as another.
@pytest.mark.parametrize(
    ("make", "cls"),
    [
        (lambda: Destination("x"), Tolvex),
        (Tolvex, Destination),
        (lambda: DestinationType.Queue, DeliveryMode),
        (lambda: DeliveryMode.Persistent, Destination),
        (TolvexSub, DestinationSub),
        (lambda: DestinationSub("x"), Tolvex),
    ],
    ids=["Destination-Tolvex", "Tolvex-Destination", "DestinationType-DeliveryMode",
         "DeliveryMode-Destination", "subclasses", "subclass-Tolvex"],
)
def test_objects_keep_their_class(make, cls):
    obj = make()
    before = type(obj)
    with pytest.raises(TypeError, match="__class__ assignment"):
        obj.__class__ = cls
    assert type(obj) is before


# Pickling with protocol 0 or 1 calls the classes' common base, which has no value of its own.
@pytest.mark.parametrize(
    "call",
    [
        lambda: pickle.dumps(Destination("x"), 1),
        lambda: pickle.dumps(Tolvex(), 0),
        lambda: pickle.dumps(DestinationType.Queue, 1),
        lambda: Destination("x").__reduce__(),
        lambda: Tolvex.__base__(),
    ],
    ids=["Destination", "Tolvex", "DestinationType", "reduce", "base"],
)
def test_the_common_base_makes_no_object(call):
    with pytest.raises(TypeError):
        call()


# The library keeps C strings: a NUL would cut the text silently, so it is refused and the message
# keeps what it held. A Destination itself may hold one.
@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("dest", Destination("a\x00b")),
        ("dest", Destination(b"\x00")),
        ("reply2", Destination("a\x00b", DestinationType.Queue)),
        ("content_type", "json\x00evil"),
        ("content_type", b"\x00"),
        ("content_type", bytearray(b"j\x00")),
    ],
    ids=["dest", "dest-nul-only", "reply2", "content_type-str", "content_type-bytes", "content_type-bytearray"],
)
def test_text_with_a_nul_is_refused(m, name, value):
    m.dest, m.reply2, m.content_type = Destination("old/dest"), Destination("old/reply"), "old"
    before = repr(m)
    with pytest.raises(ValueError, match=f"^embedded null character in {name}$"):
        setattr(m, name, value)
    assert repr(m) == before
    if isinstance(value, Destination):
        assert "\x00" in value.dest


@pytest.mark.parametrize("name", ["dest", "reply2"])
def test_invalid_utf8_destination_name_raises_on_read_and_recovers(m, name):
    d = Destination(b"\xff\xfe")  # bytes are taken as they are
    with pytest.raises(UnicodeDecodeError):
        d.dest
    setattr(m, name, d)
    with pytest.raises(UnicodeDecodeError):
        getattr(m, name).dest
    setattr(m, name, Destination("fine"))
    assert getattr(m, name).dest == "fine"
    assert_usable(m)


def test_invalid_utf8_content_type_raises_on_read_and_recovers(m):
    m.content_type = b"\xc3\x28"
    with pytest.raises(UnicodeDecodeError):
        m.content_type
    m.content_type = "json"
    assert m.content_type == "json"
    assert_usable(m)


# --- Bodies ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ({"x": float("nan")}, {"x": None}),
    ({"x": float("inf"), "y": -math.inf}, {"x": None, "y": None}),
])
def test_json_non_finite_numbers_become_null(m, value, expected):
    m.json = value
    assert m.json == expected


def test_msgpack_carries_nan_and_infinities(m):
    m.msgpack = {"x": float("nan"), "y": -math.inf}
    got = m.msgpack
    assert math.isnan(got["x"]) and got["y"] == -math.inf


@pytest.mark.parametrize("kind, value, error", [
    ("json", {"\ud800": 1}, TypeError),
    ("json", {"a": "\udfff"}, TypeError),
    ("json", {1: 1}, TypeError),
    ("json", {"a": 2**64}, TypeError),
    ("json", {"a": object()}, TypeError),
    ("json", {"a": Unprintable()}, TypeError),
    ("msgpack", {"a": "\ud800"}, UnicodeEncodeError),
    ("msgpack", {"a": 2**64}, OverflowError),
    ("msgpack", {"a": -(2**63) - 1}, OverflowError),
    ("msgpack", {"a": object()}, TypeError),
    ("json", nested_dict(DEEP), TypeError),             # orjson: recursion limit
    ("json", {"a": nested_list(DEEP)}, TypeError),
    ("msgpack", nested_dict(DEEP), ValueError),         # msgpack: recursion limit exceeded
    ("msgpack", {"a": nested_list(DEEP)}, ValueError),
], ids=lambda v: v if isinstance(v, str) else type(v).__name__)
def test_unencodable_bodies_raise_and_change_nothing(m, kind, value, error):
    m.body = b"kept"
    with pytest.raises(error):
        setattr(m, kind, value)
    assert (m.body, m.content_type) == (b"kept", "")
    assert_usable(m)


@pytest.mark.parametrize("kind, body, error", [
    ("json", b"\xff\xfe", orjson.JSONDecodeError),
    ("json", b'{"a": "\xed\xa0\x80"}', orjson.JSONDecodeError),    # an encoded lone surrogate
    ("json", b"[" * DEEP + b"]" * DEEP, orjson.JSONDecodeError),    # orjson: depth > 1024
    ("json", b'{"a": 1', orjson.JSONDecodeError),
    ("json", b"", orjson.JSONDecodeError),
    ("json", b"[1, 2]", (TypeError, ValueError)),                   # no dict
    ("json", b"7", TypeError),
    ("msgpack", b"\x91" * DEEP + b"\xc0", ValueError),              # msgpack: StackError
    ("msgpack", b"\xc1", ValueError),
    ("msgpack", b"\x92\x01", ValueError),
    ("msgpack", b"\xa2\xff\xfe", ValueError),                       # invalid UTF-8 text
    ("msgpack", msgpack.packb(7), TypeError),
    ("msgpack", msgpack.packb(None), TypeError),
    ("msgpack", b"", ValueError),
], ids=["json-bad-utf8", "json-surrogate", "json-deep", "json-truncated", "json-empty", "json-list",
        "json-int", "msgpack-deep", "msgpack-reserved", "msgpack-truncated", "msgpack-bad-utf8",
        "msgpack-int", "msgpack-nil", "msgpack-empty"])
def test_undecodable_bodies_raise(m, kind, body, error):
    m.content_type = kind
    m.body = body
    with pytest.raises(error):
        getattr(m, kind)
    assert m.body == body
    assert_usable(m)


# --- Hostile containers ----------------------------------------------------------------------------

class FailingIterDict(dict):
    def __iter__(self):
        raise RuntimeError("iter")

    def keys(self):
        raise RuntimeError("keys")

    def items(self):
        raise RuntimeError("items")


class FailingGetitemDict(dict):
    def __getitem__(self, key):
        raise KeyError(key)


class HalfIterList(list):
    """A list whose iterator raises after the first element."""

    def __iter__(self):
        yield self[0]
        raise RuntimeError("half")


class HalfSequence:
    """A sequence (no list) whose items raise half-way."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        if i >= 2:
            raise RuntimeError("half")
        return i


class BadHashKey(str):
    def __hash__(self):
        raise RuntimeError("hash")


class BadEqKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("eq")


@pytest.mark.parametrize("kind", ["json", "msgpack"])
@pytest.mark.parametrize("value", [FailingIterDict(a=1), FailingGetitemDict(a=1),
                                   {BadEqKey("k"): 1}], ids=["failing-iter", "failing-getitem", "bad-eq-key"])
def test_dict_subclasses_as_bodies(m, kind, value):
    # The encoders read dicts at the C level (orjson) or through items() (msgpack): either the body
    # is the dict's own contents or the encoder's error is raised. Never anything half-written.
    m.body = b"kept"
    try:
        setattr(m, kind, value)
    except (RuntimeError, TypeError):
        assert (m.body, m.content_type) == (b"kept", "")
    else:
        assert getattr(m, kind) == {"a": 1} or getattr(m, kind) == {"k": 1}
    assert_usable(m)


def test_keys_that_fail_to_hash_cannot_even_be_stored():
    with pytest.raises(RuntimeError, match="hash"):
        {BadHashKey("k"): 1}


@pytest.mark.parametrize("kind", ["json", "msgpack"])
def test_sequence_iterator_raising_half_way_in_a_body(m, kind):
    m.body = b"kept"
    try:
        setattr(m, kind, {"s": HalfIterList([1, 2, 3])})
    except RuntimeError:
        assert m.body == b"kept"
    else:
        assert getattr(m, kind) == {"s": [1, 2, 3]}  # orjson reads lists at the C level
    assert_usable(m)


# --- Container conversions (the test-only module) ---------------------------------------------------

@needs_testing
@pytest.mark.parametrize("value, error", [
    (nested_dict(DEEP), RecursionError),
    ({"a": nested_list(DEEP)}, RecursionError),
    ({"s": HalfIterList([1, 2])}, RuntimeError),
    ({"s": HalfSequence()}, RuntimeError),
    ({"\ud800": 1}, RuntimeError),
    ({"a": "\udfff"}, RuntimeError),
    ({"a": 2**64}, RuntimeError),
    ({"a": -(2**63) - 1}, RuntimeError),
    ({"a": [1, 2**64]}, RuntimeError),
], ids=["deep-dict", "deep-list", "half-iter", "half-sequence", "surrogate-key", "surrogate-value",
        "int-over", "int-under", "int-over-in-list"])
def test_write_dict_raises(value, error):
    containers = tt.live_containers()
    with pytest.raises(error):
        tt.write_dict(value)
    with pytest.raises(error):
        tt.round_trip(value)
    assert tt.live_containers() == containers


@needs_testing
@pytest.mark.parametrize("value, expected", [
    (FailingIterDict(a=1), [("a", 8, 1)]),
    (FailingGetitemDict(a=1), [("a", 8, 1)]),
    ({"m": FailingIterDict(a=1)}, [("m", MAP, [("a", 8, 1)])]),
    ({BadEqKey("k"): 1}, [("k", 8, 1)]),
], ids=["failing-iter", "failing-getitem", "nested-failing-iter", "bad-eq-key"])
def test_write_dict_reads_dicts_at_the_c_level(value, expected):
    assert tt.write_dict(value) == expected


@needs_testing
def test_dict_emptied_while_its_value_is_converted():
    # The value being converted loses its last reference in the dict half-way: under the
    # sanitizers a borrowed reference used after that is a use-after-free.
    outer = {}

    class Clearing(list):
        def __iter__(self):
            outer.clear()
            gc.collect()
            yield from (1, 2)

    outer["a"] = Clearing([1, 2])
    outer["b"] = 5
    try:
        result = tt.write_dict(outer)
    except RuntimeError:
        return  # "dictionary changed size during iteration" is as good an answer
    assert result[0] == ("a", STREAM, [(None, 8, 1), (None, 8, 2)])


@needs_testing
def test_dict_growing_while_converted():
    outer = {}

    class Growing(list):
        def __iter__(self):
            for i in range(200):  # far past a resize of the dict's table
                outer[f"k{i}"] = i
            yield 1

    outer["a"] = Growing([1])
    outer["b"] = 5
    try:
        result = tt.write_dict(outer)
    except RuntimeError:
        return
    names = [name for name, _, _ in result]
    assert names[:2] == ["a", "b"] and len(names) == len(set(names))


@needs_testing
def test_list_emptied_by_its_own_iterator():
    class SelfClearing(list):
        def __iter__(self):
            self.clear()
            gc.collect()
            yield 1

    assert tt.write_dict({"s": SelfClearing([object(), object()])}) == [("s", STREAM, [(None, 8, 1)])]


@needs_testing
@pytest.mark.parametrize("read", [
    lambda: tt.read_map([(b"\xff", STRING, "x")]),
    lambda: tt.read_map([("k", STRING, b"\xc3\x28")]),
    lambda: tt.read_map([("k", STRING, b"\xed\xa0\x80")]),       # an encoded lone surrogate
    lambda: tt.read_stream([(None, STRING, b"\xff")]),
    lambda: tt.read_map([("m", MAP, [("k", STRING, b"\xff")])]),
], ids=["key", "value", "surrogate", "in-stream", "nested"])
def test_invalid_utf8_read_raises(read):
    with pytest.raises(UnicodeDecodeError):
        read()


@needs_testing
@pytest.mark.parametrize("data", [
    b"", b"\xd1", b"\xd1\x05\x00\x00", b"\xd2\x05\x00\x00\x00", b"\xd1\x06\x00\x00\x00\x00",
    b"\xd1\x0a\x00\x00\x00\x0a\x01\x00a\x00", b"\xd1\xff\xff\xff\xff", b"\x00" * 64,
], ids=repr)
def test_malformed_attachment_maps_raise_value_error(data):
    with pytest.raises(ValueError, match="attachment is no map"):
        tt.read_attachment_map(data)


@needs_testing
def test_maps_nested_far_past_the_recursion_limit_raise_recursion_error():
    with pytest.raises(RecursionError):
        tt.read_attachment_map(tt.nested_map_bytes(DEEP))


# --- Boundaries of attachment encodings --------------------------------------------------------------
# Attachments built byte by byte, each a chain of containers with one field last in the innermost:
# the field ends where every container around it ends, the attachment included, so a check that is
# off by one either passes bytes it should refuse or reads one byte past the attachment (which the
# sanitizers see). "inside" chains follow every nested container with a sibling in its parent: a
# field that runs past its own container then runs into real bytes. Every field is read whole with
# its exact value, and refused when cut short at any byte, when one of its lengths is one off, when
# a terminator is missing, or when a NUL falls inside a name or a string.
#
# A container is [kind byte][u32 total length, header included][fields]; a field is [type code],
# in maps [u16 name length][name][NUL], then its value: fixed-size bytes, a string [u32 L][L bytes]
# [NUL], a byte array [u32 L][L bytes], or a whole nested container.

BOOL, INT8, INT16, INT32, BYTEARRAY, DOUBLE, NULL = 0, 2, 4, 6, 11, 13, 16
KIND_BYTE = {MAP: 0xD1, STREAM: 0xD2}
HEADER = 5
ABSENT = object()  # byte arrays and nulls have no Python form: the reading leaves them out
TEXT = b"abcdefghijklmnopqrstuvwxyz" * 3
# Lengths of names and strings at the edges of the checks that read 4 or 8 bytes at a time, and
# past 64, where the check scans instead.
TEXT_LENGTHS = (0, 1, 3, 4, 6, 7, 8, 9, 65)


def u16(n):
    return struct.pack("<H", n & 0xFFFF)


def u32(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def container(code, body, length=None):
    return bytes([KIND_BYTE[code]]) + u32(HEADER + len(body) if length is None else length) + body


def encode_field(code, name, value, *, name_length=None, name_end=b"\0", length=None, text_end=b"\0"):
    """One field (name None in streams; value: the fixed bytes, the text or bytes, or the nested
    container's fields). The keyword arguments put other lengths or terminators in."""
    out = bytes([code])
    if name is not None:
        out += u16(len(name) if name_length is None else name_length) + name + name_end
    if code in KIND_BYTE:
        return out + container(code, value, length)
    if code in (STRING, BYTEARRAY):
        out += u32(len(value) if length is None else length) + value
        return out + text_end if code == STRING else out
    return out + value


def with_nul(text, i):
    return text[:i] + b"\0" + text[i + 1:]


def refused_neighbours(code, name, value):
    """(id, bytes) of the field cut short at every byte and of its one-off lengths, missing
    terminators and inner NULs: none of them is a valid field where the container ends."""
    whole = encode_field(code, name, value)
    for missing in range(1, len(whole)):
        yield f"cut-{missing}", whole[:-missing]
    if name is not None:
        yield "name-length+1", encode_field(code, name, value, name_length=len(name) + 1)
        yield "name-length-1", encode_field(code, name, value, name_length=len(name) - 1)
        yield "name-unterminated", encode_field(code, name, value, name_end=b"x")
        for i in sorted({0, len(name) - 1} if name else ()):
            yield f"name-nul-at-{i}", encode_field(code, with_nul(name, i), value)
    if code in (STRING, BYTEARRAY, *KIND_BYTE):
        stored = len(value) + (HEADER if code in KIND_BYTE else 0)
        yield "length+1", encode_field(code, name, value, length=stored + 1)
        yield "length-1", encode_field(code, name, value, length=stored - 1)
    if code in KIND_BYTE:
        yield "length-0", encode_field(code, name, value, length=0)
    if code == STRING:
        yield "string-unterminated", encode_field(code, name, value, text_end=b"x")
        for i in sorted({0, len(value) - 1} if value else ()):
            yield f"string-nul-at-{i}", encode_field(code, name, with_nul(value, i))


class Field(NamedTuple):
    id: str
    code: int
    value: bytes  # as encode_field takes it
    python: object  # what the reading makes of it


def string_field(n):
    return Field(f"string-{n}", STRING, TEXT[:n], TEXT[:n].decode())


# One of each size of fixed value (0, 1, 2, 4, 8), strings, a byte array (its last byte no type
# code, so that one length short leaves no valid field behind), maps and streams empty or not.
VALUES = [
    Field("null", NULL, b"", ABSENT),
    Field("bool", BOOL, b"\x01", 1),
    Field("int16", INT16, struct.pack("<h", -2), -2),
    Field("int32", INT32, struct.pack("<i", -3), -3),
    Field("double", DOUBLE, struct.pack("<d", 0.5), 0.5),
    *(string_field(n) for n in TEXT_LENGTHS),
    Field("bytearray", BYTEARRAY, b"\0\xfe\xff", ABSENT),
    Field("map-empty", MAP, b"", {}),
    Field("map", MAP, encode_field(INT8, b"x", b"\xfb"), {"x": -5}),
    Field("stream-empty", STREAM, b"", []),
    Field("stream", STREAM, encode_field(INT8, None, b"\xfb"), [-5]),
]
# In maps, each value under the name "k", and names of every length, last in their field before a
# null or before a one-byte value.
MAP_FIELDS = [(f.id, b"k", f) for f in VALUES] + [
    (f"name-{n}-{f.id}", TEXT[:n], f) for n in TEXT_LENGTHS for f in (VALUES[0], Field("int8", INT8, b"\xfb", -5))]
STREAM_FIELDS = [(f.id, None, f) for f in VALUES]

# Containers from the attachment's own map inwards.
CHAINS = [(MAP,), (MAP, MAP), (MAP, STREAM), (MAP, STREAM, MAP), (MAP, STREAM, STREAM)]
SIBLING = (b"z", INT8, b"\x07", 7)


def attachment(chain, inside, field_bytes):
    """The attachment whose innermost container holds field_bytes; each nested container sits under
    "c" in a map, and "inside" a sibling follows it."""
    body = field_bytes
    for outer, inner in reversed(list(pairwise(chain))):
        named = outer == MAP
        body = encode_field(inner, b"c" if named else None, body)
        if inside:
            body += encode_field(SIBLING[1], SIBLING[0] if named else None, SIBLING[2])
    return container(MAP, body)


def reading(kind, entries):
    """What the reading makes of a container holding (name, type code, Python value) entries: a
    dict, or a list into which nested streams are flattened."""
    if kind == MAP:
        return {name.decode(): value for name, _, value in entries if value is not ABSENT}
    out = []
    for _, code, value in entries:
        if value is ABSENT:
            continue
        if code == STREAM:
            out.extend(value)
        else:
            out.append(value)
    return out


def expected_reading(chain, inside, name, field):
    got = reading(chain[-1], [(name, field.code, field.python)])
    for outer, inner in reversed(list(pairwise(chain))):
        sibling = [(SIBLING[0], SIBLING[1], SIBLING[3])] if inside else []
        got = reading(outer, [(b"c", inner, got), *sibling])
    return got


BOUNDARY_CASES = [
    pytest.param(chain, inside, name, field,
                 id="/".join("map" if k == MAP else "stream" for k in chain) + "-inside" * inside + "-" + case)
    for chain in CHAINS for inside in (False, True) if inside <= (len(chain) > 1)
    for case, name, field in (MAP_FIELDS if chain[-1] == MAP else STREAM_FIELDS)
]


@needs_testing
@pytest.mark.parametrize("chain, inside, name, field", BOUNDARY_CASES)
def test_fields_ending_where_their_containers_end_are_read(c_stdout, chain, inside, name, field):
    data = attachment(chain, inside, encode_field(field.code, name, field.value))
    assert tt.read_attachment_map(data) == expected_reading(chain, inside, name, field)
    # A field left out of the reading is reported, so it was read as the field it is.
    assert c_stdout().count(f"field_type: {field.code}\n") == (field.python is ABSENT)


@needs_testing
@pytest.mark.default_library
@pytest.mark.parametrize("chain, inside, name, field", BOUNDARY_CASES)
def test_fields_running_past_their_containers_are_refused(chain, inside, name, field):
    # Each neighbour is refused as a whole attachment; any other outcome is listed by its id.
    wrong = {}
    for case, field_bytes in refused_neighbours(field.code, name, field.value):
        try:
            wrong[case] = tt.read_attachment_map(attachment(chain, inside, field_bytes))
        except ValueError as e:
            if "attachment is no map" not in str(e):
                wrong[case] = e
    assert wrong == {}


needs_whole_message = pytest.mark.skipif(tt is None or not hasattr(tt, "to_dict"),
                                         reason="needs to_dict/from_dict in _tolvex_testing")


@needs_whole_message
@pytest.mark.parametrize("kind, value, error", [
    ("json", nested_dict(DEEP), TypeError),
    ("bytes/json", nested_dict(DEEP), TypeError),
    ("msgpack", nested_dict(DEEP), ValueError),
    ("json", {"a": "\ud800"}, TypeError),
    ("bytes/json", {1: 2}, TypeError),
    ("msgpack", {"a": 2**64}, OverflowError),
], ids=["json-deep", "bytes-json-deep", "msgpack-deep", "json-surrogate", "bytes-json-int-key",
        "msgpack-int-over"])
def test_from_dict_raises(m, kind, value, error):
    with pytest.raises(error):
        tt.from_dict(m, value, kind)
    assert_usable(m)


@needs_whole_message
@pytest.mark.parametrize("content_type, body, error", [
    ("sdt", lambda: tt.nested_map_bytes(DEEP), RecursionError),
    ("sdt", lambda: tt.encode_map([("k", STRING, b"\xff")]), UnicodeDecodeError),
    ("bytes/json", lambda: tt.encode_map([("bytes/json", STRING, "[" * DEEP)]), orjson.JSONDecodeError),
    ("sdt", lambda: tt.encode_map([("bytes", STRING, b"\xff")]), UnicodeDecodeError),
], ids=["deep-map", "bad-utf8", "deep-json-text", "bad-utf8-json-text"])
def test_to_dict_raises(m, content_type, body, error):
    m.content_type = content_type
    m.body = body()
    with pytest.raises(error):
        tt.to_dict(m)
    assert_usable(m)

#!/usr/bin/env python3.14
"""Load soak: creates, fills, reads and drops many messages and reports the growth of resident
memory after a warm-up. Each message gets the whole header and one body kind in turn: raw bytes,
JSON, MessagePack, and a 100-field structured map (read back as a dict) when the test-only module
is there. Every read is checked.

With --reuse, one message takes every write in turn instead (JSON, MessagePack, content types of
several lengths and of lengths growing, shrinking and alternating at every write, the whole-message
dict in each encoding, raw and structured bodies, every header
field), each read back at once: a message written millions of times must not grow, and its
user-property map must still hold the one content-type field at the end.

    python3.14 tools/soak.py --build-dir build-rel [--messages N] [--warmup N] [--bound-mb MB]
    python3.14 tools/soak.py --build-dir build-rel --reuse [--writes N] [--warmup N] [--bound-mb MB]
"""

import argparse
import gc
import itertools
import pathlib
import re
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", default="build-rel")
    p.add_argument("--messages", type=int, default=1_000_000)
    p.add_argument("--reuse", action="store_true", help="write and read one message over and over")
    p.add_argument("--writes", type=int, default=10_000_000, help="writes (each read back) with --reuse")
    p.add_argument("--warmup", type=int, help="messages (writes with --reuse) before the memory base is taken; "
                   "default 50000 (200000 with --reuse)")
    p.add_argument("--bound-mb", type=float, help="allowed growth of resident memory; default 2 (1 with --reuse)")
    p.add_argument("--no-bound", action="store_true", help="report the growth without judging it")
    args = p.parse_args()
    if args.warmup is None:
        args.warmup = 200_000 if args.reuse else 50_000
    if args.bound_mb is None:
        args.bound_mb = 1.0 if args.reuse else 2.0
    return args


ARGS = parse_args()
sys.path.insert(0, str((ROOT / ARGS.build_dir / "python").resolve()))


from memory import resident_bytes  # noqa: E402

from tolvex import DeliveryMode, Destination, DestinationType, Tolvex  # noqa: E402

try:
    import _tolvex_testing as T
except ImportError:
    T = None


JSON_BODY = {"order": 1042, "items": [1, 2.5, "x", None, True], "customer": {"id": "c-7", "vip": False}}
MSGPACK_BODY = {"order": 1043, "blob": b"\x00\x01\xff" * 10, "tags": ["a", "b"], "price": 9.75}
MODES = (DeliveryMode.Direct, DeliveryMode.Persistent, DeliveryMode.NonPersistent)

if T is not None:
    # 100 fields of the common kinds: ints, texts, doubles and a nested map every tenth.
    FIELDS = []
    for i in range(100):
        kind = i % 10
        if kind == 9:
            FIELDS.append((f"f{i:03}", 14, [("inner", 8, i), ("s", 10, "nested")]))
        elif kind % 3 == 0:
            FIELDS.append((f"f{i:03}", 8, i * 1000))
        elif kind % 3 == 1:
            FIELDS.append((f"f{i:03}", 10, f"value {i}"))
        else:
            FIELDS.append((f"f{i:03}", 13, i / 4))
    MAP_BODY = T.encode_map(FIELDS)
    MAP_DICT = T.read_attachment_map(MAP_BODY)
    assert len(MAP_DICT) == 100
    read_map = T.to_dict if hasattr(T, "to_dict") else (lambda m: T.read_attachment_map(m.body))
    KINDS = 4
else:
    KINDS = 3


def one(i):
    m = Tolvex()
    m.dest = Destination(f"orders/{i % 100}", DestinationType.Queue if i & 1 else DestinationType.Topic)
    m.reply2 = Destination("replies/x")
    m.is_reply = bool(i & 2)
    m.delivery_mode = MODES[i % 3]
    m.elide = bool(i & 4)
    m.cos = 1 + i % 3
    kind = i % KINDS
    if kind == 0:
        m.content_type = "application/octet-stream"
        m.body = b"raw body %d" % i
        assert m.body == b"raw body %d" % i
    elif kind == 1:
        m.json = JSON_BODY
        assert m.json == JSON_BODY and m.content_type == "json"
    elif kind == 2:
        m.msgpack = MSGPACK_BODY
        assert m.msgpack == MSGPACK_BODY and m.content_type == "msgpack"
    else:
        m.content_type = "sdt"
        m.body = MAP_BODY
        assert read_map(m) == MAP_DICT
    assert m.dest.dest == f"orders/{i % 100}" and m.reply2.dest == "replies/x"
    assert (m.is_reply, m.elide, m.cos) == (bool(i & 2), bool(i & 4), 1 + i % 3)
    assert m.delivery_mode == MODES[i % 3] and m.is_request == (not m.is_reply)
    if i % 1000 == 0:
        assert "orders/" in repr(m)


# --- One message, reused ----------------------------------------------------------------------------

def reuse_steps(m):
    """Writes, each with its read-back check, for one message; every kind of write the message takes."""
    dict_body = {"order": 7, "lines": [{"sku": "a-1", "qty": 2}, {"sku": "b-2", "qty": 1}], "note": "x" * 40}

    def put(name, value, key=lambda v: v):
        def step():
            setattr(m, name, value)
            assert key(getattr(m, name)) == key(value), name
        return step

    def whole(kind):
        def step():
            T.from_dict(m, dict_body, kind)
            assert m.content_type == kind
            if kind != "sdt":
                assert T.to_dict(m) == dict_body, kind
        return step

    def map_body():
        m.content_type = "sdt"
        m.body = MAP_BODY
        assert read_map(m) == MAP_DICT

    place = lambda d: (d.dest, d.dest_type)
    steps = [put("json", JSON_BODY), put("msgpack", MSGPACK_BODY)]
    # Content types shorter and longer than the field held, so that it is replaced in place and grown.
    steps += [put("content_type", ct) for ct in ("j", "application/octet-stream; charset=binary", "text/plain", "")]
    steps += [put("body", b"raw %d " % n * n) for n in (1, 30, 300)]
    steps += [put(name, Destination(text, t), place) for name in ("dest", "reply2")
              for text, t in (("orders/1", DestinationType.Queue), ("orders/9" * 9, DestinationType.Topic))]
    steps += [put(name, v) for name in ("is_reply", "elide") for v in (True, False)]
    steps += [put("delivery_mode", v) for v in MODES] + [put("cos", v) for v in (1, 2, 3)]
    # Each order on a message of its own: a long value held by one order would serve the others.
    steps += [changing_content_type(Tolvex(), order, write) for order in LENGTH_ORDERS for write in CONTENT_TYPE_WRITES]
    if T is not None:
        # bytes/json before sdt: an "sdt" write keeps the body, which then is a map to read.
        steps += [whole(kind) for kind in ("json", "msgpack", "bytes/json", "sdt")] + [map_body]
    return steps


# Content types whose length changes by 10 bytes at every write, up to 100,000 bytes: a message must
# keep a bounded multiple of the longest, whatever the order of lengths. A pass takes 10,000 writes
# of a step, more than the warm-up gives it, so the measured part sees lengths it never held.
STEPS_PER_PASS = 10_000
LENGTH_ORDERS = {
    "growing": lambda k: 10 * (1 + k % STEPS_PER_PASS),
    "shrinking": lambda k: 10 * (STEPS_PER_PASS - k % STEPS_PER_PASS),
    "alternating": lambda k: (LENGTH_ORDERS["growing"] if k % 2 else LENGTH_ORDERS["shrinking"])(k // 2),
}
CONTENT_TYPE_WRITES = {
    "property": lambda m, text: setattr(m, "content_type", text),
    "from_dict": lambda m, text: T.from_dict(m, {}, text) if T else setattr(m, "content_type", text),
}


def changing_content_type(m, order, write):
    length = LENGTH_ORDERS[order]
    count = itertools.count()

    def step():
        text = "c" * length(next(count))
        CONTENT_TYPE_WRITES[write](m, text)
        assert m.content_type == text, (order, write, len(text))
    return step


def user_property_fields(m):
    found = re.search(r"^User Property Map:\s+(\d+) fields?$", repr(m), re.M)
    return int(found[1]) if found else 0


def run(step, total, warmup):
    """Runs step(i) for i < total; returns (base, end, peak) resident bytes, base taken after warmup."""
    for i in range(warmup):
        step(i)
    gc.collect()
    base = peak = resident_bytes()
    for i in range(warmup, total):
        step(i)
        if i % 50_000 == 0:
            peak = max(peak, resident_bytes())
    gc.collect()
    end = resident_bytes()
    return base, end, max(peak, end)


def main():
    start = time.monotonic()
    live = (T.live_messages(), T.live_containers()) if T else (0, 0)
    if ARGS.reuse:
        m = Tolvex()
        steps = reuse_steps(m)
        n = len(steps)
        total = ARGS.writes
        base, end, peak = run(lambda i: steps[i % n](), total, ARGS.warmup)
        fields = user_property_fields(m)
        del m, steps
        gc.collect()
    else:
        total = ARGS.messages
        base, end, peak = run(one, total, ARGS.warmup)
    seconds = time.monotonic() - start
    growth = (end - base) / 2**20
    peak_growth = (peak - base) / 2**20
    leaked_handles = ((T.live_messages(), T.live_containers()) != live) if T else False
    ok = ARGS.no_bound or (growth < ARGS.bound_mb and not leaked_handles)
    memory = (f"resident memory after {ARGS.warmup} warm-up: {base / 2**20:.1f} MB, growth {growth:+.2f} MB "
              f"(peak {peak_growth:+.2f} MB, bound {ARGS.bound_mb} MB)"
              + ("; library handles not all freed" if leaked_handles else ""))
    if ARGS.reuse:
        ok = ok and fields == 1
        kinds = "json, msgpack, content types (growing, shrinking, alternating), body, header"
        kinds += ", from_dict of each kind, map body" if T else ""
        summary = (f"{total} writes, each read back, on one message ({kinds}) in {seconds:.0f} s, "
                   f"{total / seconds:,.0f}/s; {memory}; user-property fields at the end: {fields} (1 expected)")
    else:
        kinds = "raw, json, msgpack" + (", 100-field map" if T else "")
        summary = f"{total} messages ({kinds}) in {seconds:.0f} s, {total / seconds:,.0f}/s; {memory}"
    print(f"soak: {'passed' if ok else 'FAILED'} — {summary}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Each tolvex path side by side with the bare library it wraps, in one process.

Every path is timed as rounds: a sample of the tolvex side, then a sample of the baseline (the order
alternating per round), each sample a calibrated number of operations. A row gives the median of
the per-round ratios tolvex/baseline and the median time per operation of either side, so that a
noisy, shared machine moves both sides of a round alike.

The properties, the body and the object's life are held against the floor module (bench/floor/):
plain pybind11 bindings of the same shapes, the least the binding library's dispatch costs. The
codecs and the structured conversions are held against orjson and msgpack at growing sizes. The
rows marked "higher is better" (two threads against one) give a throughput ratio instead.

A run measures the module on PYTHONPATH, over whichever messaging library it loads; --save keeps
the ratios, and --contract adds those of a run over the contract-only library as a column.

usage: bench.py [--quick] [--markdown FILE] [--chart FILE.svg] [--messages-chart FILE.svg] [--filter TEXT]
                [--contract-rows] [--save FILE.json] [--contract FILE.json]
"""

import argparse
import datetime
import functools
import gc
import json
import os
import pathlib
import platform
import re
import shlex
import statistics
import subprocess
import sys
import threading
import time

# The floor comes first: its classes are then made before the module adjusts the binding library's
# shared object base, and stay the library's plain ones.
import _tolvex_floor as floor
import msgpack
import orjson

import _tolvex_testing as t
import tolvex
from tolvex import Destination, Tolvex

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from memory import resident_bytes  # noqa: E402

KiB, MiB = 1 << 10, 1 << 20

# --- Payloads: nested records of ints, floats, strings, booleans and short lists -------------------


def record(i):
    return {
        "id": i,
        "name": f"item-{i}",
        "price": i * 1.25 + 0.5,
        "active": i % 2 == 0,
        "tags": ["a", "bb", "ccc"][: 1 + i % 3],
        "dims": {"w": i % 17, "h": 2.5 * (i % 5), "unit": "cm"},
    }


def json_payload(size):
    """A dict whose JSON text is about `size` bytes: one record, or a list of them."""
    if size <= 200:
        return record(1)
    per = len(orjson.dumps(record(10**5)))
    return {"seq": 1, "ok": True, "records": [record(i) for i in range(max(1, size // (per + 1)))]}


def count_fields(value):
    if isinstance(value, dict):
        return sum(1 + count_fields(v) for v in value.values())
    if isinstance(value, list):
        return sum(1 + count_fields(v) for v in value)
    return 0


def map_payload(fields):
    """A dict of records under keys r00000, r00001, ... with about `fields` fields in all."""
    d, n = {}, 0
    while n < fields:
        r = record(len(d))
        d[f"r{len(d):05d}"] = r
        n += 1 + count_fields(r)
    return d


def long_list(length):
    """A list of `length` integers with a tenth as many short strings among them (every eleventh)."""
    return [f"s{i}" if i % 11 == 10 else i for i in range(length)]


def nested(depth, kind):
    """A dict whose value under "a" holds lists (or dicts under "a") `depth` levels deep."""
    value = 1
    for _ in range(depth):
        value = [value] if kind == "lists" else {"a": value}
    return {"a": value}


def size_label(n):
    """Decimal sizes (JSON text) as B, KB, MB; binary ones (bodies) as B, KiB, MiB."""
    if n >= KiB and n & (n - 1) == 0:
        return f"{n // MiB} MiB" if n >= MiB else f"{n // KiB} KiB"
    return f"{n // 10**6} MB" if n >= 10**6 else f"{n // 1000} KB" if n >= 1000 else f"{n} B"


def count_label(n):
    return f"{n // 10**6} M" if n >= 10**6 else f"{n // 1000} K" if n >= 1000 else str(n)


# The structured payloads by kind, each of a size: fields, elements, or depth.
PAYLOADS = {
    "map": map_payload,
    "list": lambda length: {"l": long_list(length)},
    "lists": lambda depth: nested(depth, "lists"),
    "dicts": lambda depth: nested(depth, "dicts"),
}


@functools.cache
def encoded(kind, size):
    """The payload as a structured map's encoding, made once a run and only for the rows that run:
    the fixtures make each nested container apart, which takes seconds for the large ones."""
    d = PAYLOADS[kind](size)
    return t.encode_map(t.write_dict(d, 4 * len(msgpack.dumps(d)) + 4096))


def sdt_message(body):
    """A message whose body is `body`, an encoded structured map."""
    m = Tolvex()
    m.content_type = "sdt"
    m.body = body
    return m


# --- Timing --------------------------------------------------------------------------------------


def sample(run, n):
    start = time.perf_counter_ns()
    run(n)
    return (time.perf_counter_ns() - start) / n


def calibrate(run, target_ns):
    """Operations per sample so that one takes about target_ns, and the time of one operation."""
    n = 1
    while True:
        start = time.perf_counter_ns()
        run(n)
        elapsed = time.perf_counter_ns() - start
        if elapsed >= target_ns / 4 or n >= 1 << 24:
            return max(1, int(n * target_ns / max(elapsed, 1))), elapsed / n
        n *= 4


def compare(ours, base, plan):
    """Median ratio and both median times (ns per operation) of interleaved rounds.

    A round takes at least one operation a side; rounds of slow paths are fewer, down to
    plan.min_rounds, so that no row takes much more than plan.budget_ns."""
    n, per_ours = calibrate(ours, plan.target_ns)
    m, per_base = calibrate(base, plan.target_ns)
    ours(n), base(m)  # warm caches, allocators and the codecs' imports
    per_round = n * per_ours + m * per_base
    rounds = max(plan.min_rounds, min(plan.rounds, int(plan.budget_ns / max(per_round, 1))) | 1)
    ratios, a, b = [], [], []
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            if r % 2 == 0:
                x = sample(ours, n)
                y = sample(base, m)
            else:
                y = sample(base, m)
                x = sample(ours, n)
            a.append(x)
            b.append(y)
            ratios.append(x / y)
    finally:
        gc.enable()
    return statistics.median(ratios), statistics.median(a), statistics.median(b), rounds


class Plan:
    def __init__(self, quick):
        self.quick = quick
        self.rounds, self.target_ns = (21, 500_000) if quick else (101, 1_000_000)
        self.min_rounds = 11 if quick else 21
        self.budget_ns = (1.5 if quick else 8.0) * 1e9
        self.thread_ns = (5 if quick else 10) * 1_000_000


# --- The paths -----------------------------------------------------------------------------------
# Each path is a dict: name, family (a line of the chart), x (its size on the chart, or None),
# goal (None: figures only), baseline (what the table names), and either ours/base (timed by
# compare) or measure (a function of the plan giving ratio, both times, rounds and a note).

UNROLL = 8  # attribute paths do this many operations per loop turn, so the loop costs little


def scaled(run):
    """Counts each of the unrolled operations: n operations take n / UNROLL loop turns."""
    return lambda n: run(max(1, n // UNROLL))


def path(name, ours, base, goal, baseline, family=None, x=None, contract=False, higher=False):
    """`contract`: the full run also gives the row's ratio over the contract-only library.
    `higher`: the figure is a throughput ratio, better when higher; its goal is a lower bound."""
    return {"name": name, "ours": ours, "base": base, "goal": goal, "baseline": baseline, "family": family, "x": x,
            "contract": contract, "higher": higher}


JSON_BASE = "`orjson.loads(orjson.dumps(d))`"
MSGPACK_BASE = "`msgpack.loads(msgpack.dumps(d), raw=False)`"


def bare_json(d):
    """The bare codec's encode and decode of `d`: the yardstick of every JSON body path."""

    def run(n, d=d, loads=orjson.loads, dumps=orjson.dumps):
        for _ in range(n):
            loads(dumps(d))

    return run


def bare_msgpack(d):
    """The bare codec's encode and decode of `d`: the yardstick of every MessagePack body path."""

    def run(n, d=d, loads=msgpack.loads, dumps=msgpack.dumps):
        for _ in range(n):
            loads(dumps(d), raw=False)

    return run


def json_set_get(make, d):
    """`d` written to and read from the `json` property of one object `make` gives."""

    def run(n, d=d):
        o = make()
        for _ in range(n):
            o.json = d
            o.json

    return run


def msgpack_set_get(make, d):
    """`d` written to and read from the `msgpack` property of one object `make` gives."""

    def run(n, d=d):
        o = make()
        for _ in range(n):
            o.msgpack = d
            o.msgpack

    return run


def codec_paths(sizes):
    for size in sizes:
        d = json_payload(size)
        label = size_label(size)
        # Below 10 KB the fixed cost of a call shows; from there on the codec's own work dominates.
        goal = 1.25 if size < 10_000 else 1.02
        x = len(orjson.dumps(d))
        yield path(f"json set+get {label}", json_set_get(Tolvex, d), bare_json(d), goal, JSON_BASE,
                   "json set+get", x)
        yield path(f"msgpack set+get {label}", msgpack_set_get(Tolvex, d), bare_msgpack(d), goal, MSGPACK_BASE,
                   "msgpack set+get", x)


def codec_floor_paths(size):
    """The codec bodies against the floor's: the same codec calls, the encoding kept in a
    `std::string`, so that the ratio is what keeping it in the message costs."""
    d = json_payload(size)
    label = size_label(size)
    base = "floor: the same codec calls, the bytes in a `std::string`"
    yield path(f"json set+get {label} vs floor", json_set_get(Tolvex, d), json_set_get(floor.Floor, d), 1.1, base,
               contract=True)
    yield path(f"msgpack set+get {label} vs floor", msgpack_set_get(Tolvex, d), msgpack_set_get(floor.Floor, d),
               1.1, base, contract=True)


MESSAGE_FAMILIES = ("message json", "message msgpack")


def message_paths(sizes):
    """A message as a program makes and reads one: a fresh Tolvex, its destination (a topic made
    once, as a publisher keeps it) and a JSON or MessagePack body set, the body read back; against
    the bare codec's encode and decode of the same dict. No goal: the figure is the rate."""
    topic = Destination("orders/new")
    for size in sizes:
        d = json_payload(size)
        label = size_label(size)

        def ours_json(n, d=d, topic=topic, make=Tolvex):
            for _ in range(n):
                m = make()
                m.dest = topic
                m.json = d
                m.json

        def ours_msgpack(n, d=d, topic=topic, make=Tolvex):
            for _ in range(n):
                m = make()
                m.dest = topic
                m.msgpack = d
                m.msgpack

        x = len(orjson.dumps(d))
        for p in (path(f"message json {label}", ours_json, bare_json(d), None, JSON_BASE, "message json", x),
                  path(f"message msgpack {label}", ours_msgpack, bare_msgpack(d), None, MSGPACK_BASE,
                       "message msgpack", x)):
            p["size"] = label
            yield p


def body_paths(sizes):
    # Each turn also makes and drops a bytes object of a few KB, on both sides, so that the
    # allocator does not simply hand the body's last block back.
    for size in sizes:
        b = bytes(i % 251 for i in range(size))

        def ours(n, b=b, junk=bytes):
            m = Tolvex()
            for _ in range(n):
                m.body = b
                m.body
                junk(3000)

        def base(n, b=b, junk=bytes):
            f = floor.Floor()
            for _ in range(n):
                f.body = b
                f.body
                junk(3000)

        yield path(f"body set+get {size_label(size)}", ours, base, 1.1,
                   "floor: a `std::string` member, bytes in and out", "body set+get", size)


# The properties the message keeps in the library (its user-property map, its header) rather than
# in the object: each access is one or two library calls more than the floor's member.
IN_LIBRARY = ("read content_type", "write content_type", "write dest")


def attribute_path(row, ours, base):
    kept = row in IN_LIBRARY
    return path(row, scaled(ours), scaled(base), 1.1 if kept else 1.0, "floor: pybind11 property of the same shape",
                contract=kept)


def attribute_paths():
    m, f = Tolvex(), floor.Floor()
    m.content_type = f.content_type = "json"
    for name in ("cos", "is_reply", "content_type", "delivery_mode", "dest"):
        env = {"m": m, "f": f}
        reads = "; ".join([f"o.{name}"] * UNROLL)
        exec(f"def ours(n, o=m):\n for _ in range(n): {reads}", env)
        exec(f"def base(n, o=f):\n for _ in range(n): {reads}", env)
        yield attribute_path(f"read {name}", env["ours"], env["base"])
    values = (
        ("cos", 3, 3),
        ("is_reply", True, True),
        ("content_type", "json", "json"),
        ("delivery_mode", tolvex.DeliveryMode.Persistent, floor.Mode.Persistent),
        ("dest", Destination("orders/new"), floor.Dest("orders/new")),
    )
    for name, ours_value, floor_value in values:
        env = {"m": m, "f": f, "v": ours_value, "w": floor_value}
        writes = "; ".join([f"o.{name} = v"] * UNROLL)
        exec(f"def ours(n, o=m, v=v):\n for _ in range(n): {writes}", env)
        exec(f"def base(n, o=f, v=w):\n for _ in range(n): {writes}", env)
        yield attribute_path(f"write {name}", env["ours"], env["base"])

    def ours_new(n, make=Tolvex):
        for _ in range(n):
            make()

    def base_new(n, make=floor.Floor):
        for _ in range(n):
            make()

    yield path("Tolvex() and drop", ours_new, base_new, 1.0, "floor: `Floor()` holding one heap block, dropped")


def read_path(kind, size, name, goal, family, contract=False):
    """`to_dict` of a message whose map holds the payload, against `msgpack.loads` of the same content."""

    def prepare():
        d = PAYLOADS[kind](size)
        m = sdt_message(encoded(kind, size))
        assert t.to_dict(m) == d
        packed = msgpack.dumps(d)

        def ours(n, m=m, to_dict=t.to_dict):
            for _ in range(n):
                to_dict(m)

        def base(n, packed=packed, loads=msgpack.loads):
            for _ in range(n):
                loads(packed, raw=False)

        return ours, base

    p = path(name, None, None, goal, "`msgpack.loads` of the same content", family, size, contract)
    p["prepare"] = prepare
    return p


def write_path(kind, size, name, goal, family, contract=False):
    """`dict2container` of the payload against `msgpack.dumps` of it, in memory twice its encoding."""

    def prepare():
        d = PAYLOADS[kind](size)
        room = 2 * len(encoded(kind, size)) + 4096

        def ours(n, d=d, room=room, write=t.dict2container_bench):
            for _ in range(n):
                write(d, room)

        def base(n, d=d, dumps=msgpack.dumps):
            for _ in range(n):
                dumps(d)

        return ours, base

    p = path(name, None, None, goal, "`msgpack.dumps` of the same dict", family, size, contract)
    p["prepare"] = prepare
    return p


def map_paths(field_counts):
    for fields in field_counts:
        label = f"{fields:,}"
        # Small maps: the reading's fixed cost (the map handle, the validation) shows.
        small = fields <= 100
        yield read_path("map", fields, f"to_dict map {label} fields", 1.1 if small else 1.0, "to_dict map (fields)",
                        contract=small)
        yield write_path("map", fields, f"dict2container {label} fields", 1.0, "dict2container map (fields)")


def depth_paths(depths):
    for depth in depths:
        for kind in ("lists", "dicts"):
            yield write_path(kind, depth, f"dict2container depth {depth} {kind}", 2.0, f"dict2container depth ({kind})")


def list_paths(lengths):
    """One list under one key, both ways; each row also gives the time per element, which stays
    flat across the lengths where the list's growth costs nothing extra."""
    for length in lengths:
        label = f"{length:,}"
        for p in (read_path("list", length, f"to_dict list {label} elements", 1.0, "to_dict list (elements)", True),
                  write_path("list", length, f"dict2container list {label} elements", 1.0,
                             "dict2container list (elements)", True)):
            p["elements"] = length
            yield p


def thread_paths(goals):
    """`t.to_dict` from two threads at once, each on a message of its own, against one thread alone:
    the library reads run without the interpreter lock, so two cores can share the work. `goals`:
    (fields, least throughput ratio)."""
    for fields, goal in goals:
        p = path(f"to_dict on two threads, map {fields:,} fields", None, None, goal,
                 "one thread, the same calls", "to_dict two threads (fields)", fields, contract=True, higher=True)
        p["measure"] = lambda plan, fields=fields: two_threads(
            [sdt_message(encoded("map", fields)) for _ in range(2)], plan)
        yield p


def two_threads(messages, plan):
    """Throughput of two threads (a message each, started together) over that of one thread, as
    the median of rounds; a round times k calls on one thread, then k calls on each of two."""

    def calls(m, k, to_dict=t.to_dict):
        for _ in range(k):
            to_dict(m)

    def alone(k):
        calls(messages[0], k)

    def pair(k):
        barrier = threading.Barrier(2)
        spans = [None, None]

        def worker(i):
            barrier.wait()
            start = time.perf_counter_ns()
            calls(messages[i], k)
            spans[i] = (start, time.perf_counter_ns())

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return max(end for _, end in spans) - min(start for start, _ in spans)

    # Each thread times its own calls from the barrier on, so its start is not counted; samples a
    # few ms long, many rounds, so that the median passes over the rounds another process took.
    k, _ = calibrate(alone, plan.thread_ns)
    pair(k)  # the second message's first reading, outside the rounds
    ratios, one, two = [], [], []
    gc.collect()
    gc.disable()
    try:
        for r in range(plan.rounds):
            if r % 2 == 0:
                x = sample(alone, k)
                y = pair(k) / (2 * k)
            else:
                y = pair(k) / (2 * k)
                x = sample(alone, k)
            one.append(x)
            two.append(y)
            ratios.append(x / y)
    finally:
        gc.enable()
    a, b = statistics.median(two), statistics.median(one)
    note = f"throughput ratio, two threads / one (higher is better): {rate(a)} calls/s on two, {rate(b)} on one"
    return statistics.median(ratios), a, b, plan.rounds, note


def whole_message_paths():
    d = json_payload(10_000)

    def ours(n, d=d, from_dict=t.from_dict, to_dict=t.to_dict):
        for _ in range(n):
            m = Tolvex()
            from_dict(m, d, "bytes/json")
            to_dict(m)

    yield path("from_dict+to_dict bytes/json 10 KB", ours, bare_json(d), 1.2, JSON_BASE)

    m = Tolvex()
    t.from_dict(m, d, "bytes/json")
    text = orjson.dumps(d).decode()

    def ours_read(n, m=m, to_dict=t.to_dict):
        for _ in range(n):
            to_dict(m)

    def base_read(n, text=text, loads=orjson.loads):
        for _ in range(n):
            loads(text)

    yield path("bytes/json to_dict 10 KB", ours_read, base_read, 1.05, "`orjson.loads` of the JSON text")


def reuse_paths(checkpoints):
    """One message takes every write: a JSON body of one record, over and over. Each checkpoint's
    row times the writes since the last one, in interleaved chunks against orjson.dumps alone, and
    gives the resident memory once they are done."""
    m, d = Tolvex(), record(1)

    def ours(n, m=m, d=d):
        for _ in range(n):
            m.json = d

    def base(n, d=d, dumps=orjson.dumps):
        for _ in range(n):
            dumps(d)

    state = {"done": 0, "start": None}

    def measure_to(total):
        def measure(plan):
            if state["start"] is None:  # the base: after a warm-up, with the last row's payload gone
                ours(1000)
                gc.collect()
                state["start"] = resident_bytes()
            writes = total - state["done"]
            chunks = max(1, min(plan.rounds, writes // 50)) | 1
            per = writes // chunks
            ratios, a, b = [], [], []
            gc.collect()
            gc.disable()
            try:
                for r in range(chunks):
                    n = per if r < chunks - 1 else writes - per * (chunks - 1)
                    if r % 2 == 0:
                        x, y = sample(ours, n), sample(base, n)
                    else:
                        y, x = sample(base, n), sample(ours, n)
                    a.append(x)
                    b.append(y)
                    ratios.append(x / y)
            finally:
                gc.enable()
            state["done"] = total
            now = resident_bytes()
            note = f"resident {now / MiB:.1f} MiB ({(now - state['start']) / MiB:+.1f} since the first write)"
            return statistics.median(ratios), statistics.median(a), statistics.median(b), chunks, note

        return measure

    for total in checkpoints:
        p = path(f"reused message, {count_label(total)} writes", None, None, None,
                 "`orjson.dumps(d)` (the same record)", "reused message (writes)", total)
        p["measure"] = measure_to(total)
        yield p


# (fields, least throughput ratio). In a small map's reading the dict's making, under the
# interpreter lock, dominates: two threads at best hold their own. From 10,000 fields the library's
# reading, without the lock, is long enough for the second core to show.
THREAD_GOALS = ((10, 1.0), (1_000, 1.0), (10_000, 1.5))


def all_paths(quick):
    if quick:
        yield from message_paths((100, 10_000))
        yield from codec_paths((100, 10_000, 1_000_000))
        yield from codec_floor_paths(100)
        yield from body_paths((1, 4 * KiB, 1 * MiB))
        yield from attribute_paths()
        yield from map_paths((10, 100, 10_000))
        yield from depth_paths((1, 256))
        yield from list_paths((1_000, 100_000, 1_000_000))
        yield from thread_paths(THREAD_GOALS)
        yield from whole_message_paths()
        yield from reuse_paths((1_000, 100_000))
        return
    yield from message_paths((100, 1_000, 10_000))
    yield from codec_paths((100, 1_000, 10_000, 100_000, 1_000_000, 4_000_000))
    yield from codec_floor_paths(100)
    yield from body_paths((1, 16, 256, 4 * KiB, 64 * KiB, 1 * MiB, 16 * MiB))
    yield from attribute_paths()
    yield from map_paths((10, 100, 1_000, 10_000, 100_000))
    yield from depth_paths((1, 4, 16, 64, 256))
    yield from list_paths((1_000, 10_000, 100_000, 1_000_000))
    yield from thread_paths(THREAD_GOALS)
    yield from whole_message_paths()
    yield from reuse_paths((1_000, 100_000, 10_000_000))


# --- Provenance ----------------------------------------------------------------------------------


def commit():
    """The checked-out commit, read from the repository's files (the toolchain has no git)."""
    git = ROOT / ".git"
    try:
        if git.is_file():  # a linked worktree: .git names its folder, which names the shared one
            git = (ROOT / git.read_text().split(":", 1)[1].strip()).resolve()
        common = (git / (git / "commondir").read_text().strip()).resolve() if (git / "commondir").is_file() else git
        head = (git / "HEAD").read_text().strip()
        if not head.startswith("ref:"):
            return head[:12]
        ref = head.split(None, 1)[1]
        for folder in (git, common):
            if (folder / ref).is_file():
                return (folder / ref).read_text().strip()[:12]
        for line in (common / "packed-refs").read_text().splitlines():
            if line.endswith(" " + ref):
                return line[:12]
    except OSError:
        pass
    return "unknown"


def build_flags(build_dir, source):
    """Compiler and the flags that shape the code (optimisation, debug information, link-time
    optimisation, language, visibility) of `source` in build_dir's compile_commands.json."""
    try:
        entries = json.loads((ROOT / build_dir / "compile_commands.json").read_text())
    except (OSError, ValueError):
        return None, None
    for e in entries:
        if e["file"].endswith(source):
            words = shlex.split(e["command"])
            keep = [w for w in words[1:] if re.match(r"-(O|g|f|m|std=|DNDEBUG)", w)]
            return words[0], " ".join(keep)
    return None, None


def cmake_cache(build_dir, key):
    try:
        for line in (ROOT / build_dir / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(key + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return ""


def compiler_version(path):
    try:
        out = subprocess.run([path, "--version"], capture_output=True, text=True, check=True).stdout
        return out.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return path


def provenance(load_start):
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    build = os.environ.get("TOLVEX_BUILD_DIR", "build")
    bench_build = os.environ.get("TOLVEX_BENCH_DIR", "build-bench")
    cxx, flags = build_flags(build, "src/module.cpp")
    _, floor_flags = build_flags(bench_build, "bench/floor/floor.cpp")
    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "CPU": cpu,
        "cores": str(os.cpu_count()),
        "Python": platform.python_version(),
        "pybind11": pybind11_version(build),
        "orjson": orjson.__version__,
        "msgpack": ".".join(map(str, msgpack.version)),
        "compiler": compiler_version(cxx) if cxx else "unknown",
        "build type": cmake_cache(build, "CMAKE_BUILD_TYPE") or "unknown",
        "flags": flags or "unknown",
        "floor flags": floor_flags or "unknown",
        "load start": load_start,
        "load end": load_now(),
    }


def pybind11_version(build_dir):
    """The binding library's version, from the headers the build found."""
    for folder in cmake_cache(build_dir, "pybind11_INCLUDE_DIRS").split(";"):
        try:
            text = (pathlib.Path(folder) / "pybind11/detail/common.h").read_text()
        except OSError:
            continue
        parts = [re.search(rf"#define PYBIND11_VERSION_{k} (\d+)", text) for k in ("MAJOR", "MINOR", "MICRO")]
        if all(parts):
            return ".".join(x.group(1) for x in parts)
    return "unknown"


def messaging_library():
    """The file of the messaging library the module loaded, from the process's mappings."""
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                if "libsolclient" in line:
                    return line.split(None, 5)[-1].strip()
    except OSError:
        pass
    return "unknown"


def load_now():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


# --- Report --------------------------------------------------------------------------------------


def rate(ns):
    """Operations per second of an operation taking `ns`, to three figures."""
    per_second = 1e9 / ns
    return f"{float(f'{per_second:.3g}'):,.0f}"


def fmt_ns(ns):
    return f"{ns / 1e6:.2f} ms" if ns >= 1e6 else f"{ns / 1e3:.2f} us" if ns >= 1e4 else f"{ns:.0f} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes, fewer and shorter rounds (CI)")
    ap.add_argument("--markdown", help="write the table as Markdown to this file")
    ap.add_argument("--chart", help="draw the ratios against size into this SVG file")
    ap.add_argument("--messages-chart", help="draw the messages per second into this SVG file")
    ap.add_argument("--filter", default="", help="only paths whose name holds this text")
    ap.add_argument("--contract-rows", action="store_true",
                    help="only the rows the page also gives over the contract-only library")
    ap.add_argument("--save", help="write each row's ratio to this JSON file")
    ap.add_argument("--contract", help="the ratios a run over the contract-only library saved, for their column")
    args = ap.parse_args()
    plan = Plan(args.quick)
    load_start = load_now()
    began = time.monotonic()
    print(f"bench: messaging library {messaging_library()}", file=sys.stderr)

    rows = []
    print(f"{'path':44} {'ratio':>7} {'goal':>6} {'tolvex':>11} {'baseline':>11}")
    for p in all_paths(args.quick):
        if args.filter not in p["name"] or (args.contract_rows and not p["contract"]):
            continue
        if "prepare" in p:  # the payload is made only for the rows that run
            p["ours"], p["base"] = p.pop("prepare")()
        if "measure" in p:
            ratio, a, b, rounds, note = p["measure"](plan)
        else:
            ratio, a, b, rounds = compare(p["ours"], p["base"], plan)
            note = f"{rate(a)} msg/s, bare codec {rate(b)}" if p["family"] in MESSAGE_FAMILIES else ""
        if "elements" in p:
            note = f"{a / p['elements']:.1f} ns/element, baseline {b / p['elements']:.1f}"
        for key in ("ours", "base", "measure"):  # let the payload go before the next row
            p.pop(key, None)
        gc.collect()
        p.update(ratio=ratio, a=a, b=b, rounds=rounds, note=note)
        p["met"] = met(p)
        rows.append(p)
        shown = "" if p["goal"] is None else f"{'>=' if p['higher'] else ''}{p['goal']:.2f}"
        print(f"{p['name']:44} {ratio:7.2f} {shown:>6} {fmt_ns(a):>11} {fmt_ns(b):>11}  {p['met']} {note}".rstrip(),
              flush=True)

    elapsed = time.monotonic() - began
    missed = sum(1 for p in rows if p["met"] == "MISS")
    print(f"bench: {len(rows)} rows in {elapsed:.0f} s, {missed} short of their goal", file=sys.stderr)
    if args.save:
        pathlib.Path(args.save).write_text(json.dumps({p["name"]: p["ratio"] for p in rows}, indent=1) + "\n")
    if args.markdown:
        contract = json.loads(pathlib.Path(args.contract).read_text()) if args.contract else None
        write_markdown(args.markdown, rows, plan, provenance(load_start), args.chart, args.messages_chart, elapsed,
                       contract)
    if args.chart or args.messages_chart:
        import chart

        if args.chart:
            chart.draw(args.chart, rows)
        if args.messages_chart:
            chart.draw_messages(args.messages_chart, [p for p in rows if p["family"] in MESSAGE_FAMILIES])
    return 0


# Where the rows that stay above their goal spend the difference, from instruction counts
# (valgrind --tool=callgrind, per operation, on the Release build), which the machine's load does not
# move. Kept here so that the full run writes it with the table it explains.
WHY_ABOVE_GOAL = """
## Rows above their goal, and why

Instruction counts per operation (callgrind on the Release build; they do not move with the
machine's load) show where the difference goes. The conversions rely only on what the library's
contract promises; where a goal is out of reach within it, the note says what the contract would
have to promise.

- `content_type` read and write, `dest` write, other property reads and writes: the floor keeps its
  value in the object; the message keeps its content type in the library's user-property map and
  its destination in the library's header, so every access is one or two calls of the library's C
  API. A `content_type` write costs about 290 instructions more than the floor's, 240 of them in
  the library (the user-property map fetched, the `"ct"` field found and replaced); a read about
  160 more (the map fetched, the field found, its text measured); a `dest` write about 150 more
  (the check for an embedded NUL, the library's copy of the name). That is 10-25 ns over a
  dispatch of 45-60 ns: the floor cannot be reached while the value lives in the library, and the
  module does not cache it outside, since native callers change the same message through the
  library. The integer, flag and enumeration rows (1.0-1.17) and `Tolvex()` pay a few ns for the
  check that the object was initialised and, on writes, for the look at the library's return code.
- `to_dict` of small maps (10 fields: one record with a nested map and list; 100 fields): the
  reading first makes every count known without the interpreter lock, then builds the Python
  objects; the building costs less than `msgpack.loads` as a whole (7,100 instructions against
  11,600 for the record), but the library adds about 2,100 for opening and closing the
  attachment's map handle (validating all four containers first), 800 for handing out 11 fields
  one call each, and the reading 1,500 for bringing each map's keys into byte order. 15,600
  against 11,600 instructions (1.34); from 100 fields the gap is 6 % (96,700 against 91,100), from
  1,000 level (0.97-1.03 between runs; 100,000 fields: 109 against 106 million instructions for the
  old reading, the same time in runs side by side). To go further the contract would have to
  promise a map's fields in key order, or their count and all of them in one call.
- `to_dict` of long lists (1.6-1.9): the library hands a stream out one field at a time
  (`solClient_container_getNextField`, about 65 instructions an element with its handle check)
  after validating the whole attachment (24 an element); that is 89 of the 357 instructions an
  element against msgpack's 247, where the reading's own share is about 50 (the element kept in a
  16-byte entry, then made a Python object in a list made at its final length). Level with msgpack
  needs a contract that lends a stream's encoding or hands out many elements per call.
- `to_dict` on two threads: the library reads of a body of 64 KiB or more run without the
  interpreter lock (43 % of the instructions of a 10,000-field map: fetching and validating the
  map, reading every field of every nested container into native memory); building the Python
  objects needs the lock. A shorter body keeps the lock throughout, because taking it back from
  another thread costs a thread switch, more than the native work on a short body. The ratio
  needs both cores free: with anything else running it sinks towards 1.0, since the two threads
  then take turns on one core.
- json set+get from 100 KB (1.02-1.04 against 1.02): the body is copied into the library's block on
  a write and out into a new `bytes` on a read, about 1-2 % of the codec's time at these sizes. A
  read without the copy would hand the codec a view of the library's memory, which a replaced
  `orjson.loads` could keep past the body's life; the module keeps the copy. msgpack, slower per
  byte, stays within 1.02.
- `dict2container` of long lists: level with msgpack or better at every length, but the time per
  element grows from about 11 ns at 1,000 elements to about 17-25 ns at 1,000,000 (msgpack's from
  17 to 19-27): the stream is written into memory of its own, sized from the list's length, and
  then copied into its parent, as the contract's `addContainer` takes a finished container; past
  a few MB those writes miss the caches.
- The reused message: each write is an `orjson.dumps` plus a body write and a content-type write
  through the library; the ratio holds flat (no growth, no memory gained) at 1.5-1.6.
- The json and msgpack rows at 100 B against the bare codecs: two property dispatches, the two
  library writes (body and content type) and the copy of the body out, about 250 ns, on a payload
  that costs the codecs about 1 us. Against the floor, which makes the same calls and keeps the
  bytes in a `std::string`, both are within 1.05.
"""


# The rows WHY_ABOVE_GOAL speaks of; a row above its goal that this does not match gets a line saying
# that it is not yet explained.
EXPLAINED = re.compile(
    r"(read|write) \w+|Tolvex\(\) and drop|to_dict map [0-9,]+ fields|to_dict list .*|to_dict on two threads.*"
    r"|(json|msgpack) set\+get (100 B|100 KB|1 MB|4 MB)"
)


def met(p):
    """"ok", "MISS", or "" for a row without a goal; a higher-is-better row's goal is a lower bound."""
    if p["goal"] is None:
        return ""
    return "ok" if (p["ratio"] >= p["goal"] if p["higher"] else p["ratio"] <= p["goal"]) else "MISS"


def goal_text(p):
    return "" if p["goal"] is None else f"{'>=' if p['higher'] else '<='} {p['goal']:g}"


def met_cell(p):
    """"ok", or by how much the row falls short of its goal (above it, or below a lower bound)."""
    if p["met"] != "MISS":
        return p["met"]
    off = (p["ratio"] / p["goal"] - 1) * 100
    return f"{off:+.0f} % (see below)" if abs(off) >= 1 else f"{off:+.1f} % (see below)"


def unexplained(rows):
    return [p for p in rows if p["met"] == "MISS" and not EXPLAINED.fullmatch(p["name"])]


def link(target, page):
    return os.path.relpath(target, os.path.dirname(os.path.abspath(page)))


def write_messages(f, rows, messages_chart, page):
    """The messages per second, tolvex against the bare codec, one line a body format and size."""
    f.write(
        "## Messages per second\n\n"
        "One message, as a program makes and reads it: a fresh `tolvex.Tolvex()`, its `dest` set (a\n"
        "topic made once, as a publisher keeps it), a JSON or MessagePack body set from a dict (which\n"
        "also sets the content type), and the body read back as a dict. The bare codec does the same\n"
        "encode and decode (`orjson.dumps` + `orjson.loads`, `msgpack.dumps` + `msgpack.loads`) and\n"
        "nothing else. The ratio is the median of the interleaved rounds' ratios, as below.\n\n"
        "| body | size | tolvex (msg/s) | bare codec (msg/s) | ratio |\n"
        "|---|---|---:|---:|---:|\n"
    )
    for p in sorted(rows, key=lambda p: (p["family"], p["x"])):
        body = "JSON" if p["family"] == "message json" else "MessagePack"
        f.write(f"| {body} | {p['size']} | {rate(p['a'])} | {rate(p['b'])} | {p['ratio']:.2f} |\n")
    f.write("\n")
    if messages_chart:
        f.write(f"![Messages per second, tolvex and the bare codec]({link(messages_chart, page)})\n\n")


def write_markdown(path, rows, plan, info, chart_path, messages_chart, elapsed, contract=None):
    """`contract`: the ratios of a run over the contract-only library, by row name, for a column."""
    same = sorted(info["flags"].split()) == sorted(info["floor flags"].split())
    floor_flags = "the same flags" if same else f"`{info['floor flags']}`"
    messages = [p for p in rows if p["family"] in MESSAGE_FAMILIES]
    with open(path, "w") as f:
        f.write(
            "# Performance\n\n"
            f"Measured on commit `{info['commit']}`, {info['date']}.\n\n"
        )
        if messages:
            write_messages(f, messages, messages_chart, path)
        f.write(
            "## Every path against its yardstick\n\n"
            "`./dev bench` measures every path of the module side by side with a yardstick, in one\n"
            "process, in interleaved rounds (tolvex, baseline, baseline, tolvex, ...). A row gives the\n"
            "median of the per-round ratios tolvex/baseline (below 1: tolvex is faster) and the median\n"
            "time of one operation on either side. The yardstick is the bare library the path wraps\n"
            "(orjson, msgpack), or, for the properties, the body and the object's life, the floor: a\n"
            "small pybind11 module (`bench/floor/`) with properties of the same shapes (a `uint32`, a\n"
            "`bool`, a `std::string`, an enumeration, a value class by copy, bytes in a `std::string`,\n"
            "JSON and MessagePack bodies through the message's own codec calls with the bytes in a\n"
            "`std::string`) and one heap block per object, built with the module's flags. A ratio of 1\n"
            "there means the property costs no more than the binding library's own dispatch.\n\n"
            "The two-thread rows are the exception: `t.to_dict` (the message's whole-message conversion,\n"
            "which lets the interpreter lock go for the library's reading) called in a loop by two\n"
            "threads at once, each on a message of its own, against one thread alone. Their figure is a\n"
            "throughput ratio, two threads over one, higher is better, and their goal a lower bound\n"
            "(`>=`); the tolvex column gives the time per call on two threads, the baseline column on\n"
            "one. The figure needs both cores of the machine free: another process on either core\n"
            "takes its time from the two-thread side only.\n\n"
            "`./dev bench --quick` runs fewer sizes with fewer rounds; the full run rewrites this file\n"
            "and the charts, and only from a tree whose changes are all committed. Native figures\n"
            "(Google Benchmark) are printed after the table and are not kept here.\n\n"
            f"- Run: {info['date']}, commit `{info['commit']}`, {len(rows)} rows in {elapsed / 60:.1f} min;\n"
            f"  up to {plan.rounds} rounds a row (fewer, down to {plan.min_rounds}, for paths slow enough to\n"
            f"  pass {plan.budget_ns / 1e9:g} s a row).\n"
            f"- Machine: {info['CPU']}, {info['cores']} cores; load average {info['load start']} at the\n"
            f"  start, {info['load end']} at the end (a shared machine: single rows move by 10-20 %\n"
            "  between runs; the ratios are steadier than the times).\n"
            f"- Build: {info['build type']}, {info['compiler']}, `{info['flags']}`; the floor: {floor_flags}.\n"
            f"- Python {info['Python']}, pybind11 {info['pybind11']}, orjson {info['orjson']}, "
            f"msgpack {info['msgpack']}.\n\n"
        )
        if chart_path:
            f.write(
                f"![Ratio to the yardstick against size, one line per path family]({link(chart_path, path)})\n\n"
                "The chart: each scaling row's ratio against its size (log scale), one line per path\n"
                "family, the goal dashed in the line's colour; the two-thread panel gives the throughput\n"
                "ratio, where higher is better.\n\n"
            )
        extra = contract is not None
        if extra:
            f.write(
                "The contract column: the row's ratio over the contract-only build of the in-process\n"
                "library (`-DTOLVEX_CONTRACT_LIBRARY=ON`, which keeps only what the operations promise and\n"
                "chooses otherwise wherever they leave it free), measured by the same run just before the\n"
                "table's own rows, for the rows that hold the message's library calls against a floor, a\n"
                "codec or one thread. The goal and the met column judge the default library alone.\n\n"
            )
        f.write(
            f"| path | baseline | ratio | goal | met | {'contract | ' if extra else ''}tolvex | baseline | note |\n"
            f"|---|---|---:|---:|---|{'---:|' if extra else ''}---:|---:|---|\n"
        )
        for p in rows:
            cells = [p["name"], p["baseline"], f"{p['ratio']:.2f}", goal_text(p), met_cell(p)]
            if extra:
                cells.append(f"{contract[p['name']]:.2f}" if p["name"] in contract else "")
            cells += [fmt_ns(p["a"]), fmt_ns(p["b"]), p["note"]]
            f.write(f"| {' | '.join(cells)} |\n")
        f.write(
            "\nPayloads: nested records of ints, floats, strings, booleans and short lists, coded as\n"
            "JSON text of about the size named (below 10 KB the goal is 1.25, from 10 KB on 1.02);\n"
            "bodies of the size named, each turn also making and dropping a 3,000-byte bytes object on\n"
            "both sides so that the allocator cannot simply hand back the last block; structured maps\n"
            "of records keyed r00000, ... with the number of fields named in all (each record, key and\n"
            "list element counts); one list under one key of the length named, integers with every\n"
            "eleventh element a short string (`\"s10\"`, `\"s21\"`, ...), its rows giving the time per\n"
            "element too; lists (or maps under one key) nested the depth named. The message rows and the\n"
            "reused message have no goal: they give a rate or show how the cost grows. The reused\n"
            "message is one message given a JSON body of one record over and over; each of its rows\n"
            "times the writes since the previous row, against `orjson.dumps` alone, and gives the\n"
            "process's resident memory after them.\n"
        )
        f.write(WHY_ABOVE_GOAL)
        for p in unexplained(rows):
            f.write(f"- `{p['name']}` ({p['ratio']:.2f} against {goal_text(p)}): not yet explained.\n")


if __name__ == "__main__":
    sys.exit(main())

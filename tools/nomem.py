#!/usr/bin/env python3.14
"""Allocation-failure walk over the paths of tolvex that make library allocations, the way CPython's
_testcapi.set_nomemory walks are used: each scenario runs again and again with the k-th library
allocation failing, k = 1, 2, ... until a run makes fewer than k allocations. Every run must either
work or raise MemoryError; after a MemoryError the message reads back, property by property, as it
was before or as the new value whole (never cut, never emptied); a run that works gives what it
gives with memory to spare; the library's live message and container counts come back at the end.

    python3.14 tools/nomem.py --build-dir build [-k NAME] [-v]

tests/python/test_nomem.py imports SCENARIOS and walk() from here.
"""

import argparse
import gc
import pathlib
import re
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]

if __name__ == "__main__":
    _p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    _p.add_argument("--build-dir", default="build", help="build folder whose python/ has the module")
    _p.add_argument("-k", dest="only", default="", help="walk only scenarios whose name holds this")
    _p.add_argument("-v", "--verbose", action="store_true", help="print the figures of every scenario")
    ARGS = _p.parse_args()
    sys.path.insert(0, str((ROOT / ARGS.build_dir / "python").resolve()))

from tolvex import DeliveryMode, Destination, DestinationType, Tolvex  # noqa: E402

try:
    import _tolvex_testing as tt
except ImportError:
    tt = None

AVAILABLE = tt is not None and all(hasattr(tt, f) for f in ("fail_allocation", "to_dict", "from_dict"))
# No path of the system makes this many library allocations for the values below.
MAX_RUNS = 20_000

# --- What a message reads back as ------------------------------------------------------------------


def user_property_fields(m):
    found = re.search(r"^User Property Map:\s+(\d+) fields?$", repr(m), re.M)
    return int(found[1]) if found else 0


READS = {
    "dest": lambda m: (m.dest.dest, int(m.dest.dest_type)),
    "reply2": lambda m: (m.reply2.dest, int(m.reply2.dest_type)),
    "is_reply": lambda m: m.is_reply,
    "delivery_mode": lambda m: int(m.delivery_mode),
    "content_type": lambda m: m.content_type,
    "elide": lambda m: m.elide,
    "cos": lambda m: m.cos,
    "body": lambda m: m.body,
    "user property fields": user_property_fields,
}


def readings(m):
    """Every property of the message, read with memory to spare; an exception reads as its text."""
    if m is None:
        return {}
    out = {}
    for name, read in READS.items():
        try:
            out[name] = read(m)
        except Exception as e:  # a reading that raises is itself a finding
            out[name] = f"<raised {type(e).__name__}: {e}>"
    return out


# --- Scenarios -------------------------------------------------------------------------------------

JSON_BODY = {"order": 1042, "items": [1, 2.5, "x", None, True], "customer": {"id": "c-7", "tags": ["a"] * 20}}
MSGPACK_BODY = {"order": 1043, "blob": b"\x00\x01\xff" * 40, "tags": ["a", "b"], "price": 9.75}
MAP_FIELDS = [("i", 8, 7), ("s", 10, "text"), ("bytes_b", 10, '{"x": 1}'), ("d", 13, 2.5),
              ("m", 14, [("x", 5, 7), ("l", 15, [(None, 10, "y"), (None, 14, [("z", 8, 1)])])])]
DICT = {"a": 1, "s": "text " * 10, "f": 2.5, "nested": {"x": [1, "y", {"z": True}]}, "bytes_raw": "payload"}


def fresh():
    return Tolvex()


def full():
    """A message with every header field and a JSON body, so that writes replace what is there."""
    m = Tolvex()
    m.dest = Destination("orders/old", DestinationType.Topic)
    m.reply2 = Destination("replies/old", DestinationType.Queue)
    m.delivery_mode = DeliveryMode.Direct
    m.elide = False
    m.cos = 1
    m.json = {"old": [1, 2, 3]}
    return m


def holding(kind):
    """A message whose whole-message dict comes by the path `kind` names."""
    def make():
        m = Tolvex()
        if kind == "map":
            m.content_type = "sdt"
            m.body = tt.encode_map(MAP_FIELDS)
        elif kind == "#LOG":
            m.dest = Destination("#LOG/app")
            m.body = b"a log line " * 10
        elif kind in ("json", "msgpack"):
            setattr(m, kind, JSON_BODY)
        else:
            tt.from_dict(m, DICT, kind)
        return m
    return make


@dataclass(frozen=True)
class Scenario:
    name: str
    act: Callable[[Any], Any]  # act(m): the call under test; m from start, or None
    start: Callable[[], Any] | None = None  # the message the call works on, made with memory to spare

    def __str__(self):
        return self.name


def _setter(name, value):
    return lambda m: setattr(m, name, value)


SETTERS = {
    "dest": Destination("orders/new/and/a/longer/name", DestinationType.Queue),
    "reply2": Destination("replies/new/and/a/longer/name", DestinationType.Topic),
    "is_reply": True,
    "delivery_mode": DeliveryMode.Persistent,
    "content_type": "text/plain; charset=utf-8; a content type longer than any before",
    "elide": True,
    "cos": 3,
    "json": JSON_BODY,
    "msgpack": MSGPACK_BODY,
    "body": b"\x00raw body\xff" * 50,
}
KINDS = ("json", "msgpack", "bytes/json", "sdt")


def _new_message(_):
    m = Tolvex()
    m.json = JSON_BODY
    return m.json


def _every_read(m):
    return [read(m) for read in READS.values()] + [m.json, m.is_request, m.is_p2p, repr(m)]


def _scenarios():
    out = []
    for start in (fresh, full):
        out += [Scenario(f"{start.__name__} message: .{name} = ...", _setter(name, value), start)
                for name, value in SETTERS.items()]
        out.append(Scenario(f"{start.__name__} message: .content_type = short", _setter("content_type", "j"), start))
        out += [Scenario(f"{start.__name__} message: from_dict {kind}",
                         lambda m, k=kind: tt.from_dict(m, DICT, k), start) for kind in KINDS]
    out.append(Scenario("new message, .json = ... and read back", _new_message))
    out.append(Scenario("full message: every read and repr", _every_read, full))
    out += [Scenario(f"to_dict via {kind}", tt.to_dict, holding(kind))
            for kind in ("map", "bytes/json", "json", "msgpack", "#LOG")]
    out += [
        Scenario("read_map", lambda _: tt.read_map(MAP_FIELDS)),
        Scenario("round_trip", lambda _: tt.round_trip(DICT)),
        Scenario("write_dict", lambda _: tt.write_dict(DICT)),
    ]
    return out


SCENARIOS = _scenarios() if AVAILABLE else []

# --- The walk --------------------------------------------------------------------------------------


@dataclass
class Walk:
    runs: int = 0
    injected: int = 0
    memory_errors: int = 0
    faults: list = field(default_factory=list)


def _short(value):
    text = repr(value)
    return text if len(text) <= 160 else text[:160] + "..."


def _compare(label, got, before, after):
    """Each reading must equal the one before the call or the one after a call that had memory."""
    return [f"{label}: {name} reads {_short(got[name])}, neither {_short(before[name])} (before) nor "
            f"{_short(after[name])} (new)"
            for name in got if got[name] not in (before[name], after[name])]


def walk(scenario):
    """Walks the scenario over k = 1, 2, ... failing allocations; returns a Walk (faults empty when right)."""
    out = Walk()
    gc.collect()  # what others left for the collector must not count against the walk
    live = (tt.live_messages(), tt.live_containers())
    m = scenario.start() if scenario.start else None
    before = readings(m)
    try:
        expected = scenario.act(m)
    except Exception as e:  # reported as the fault it is
        out.faults.append(f"{scenario}: raised {type(e).__name__}: {e} with memory to spare")
        return out
    after = readings(m)
    del m
    for k in range(1, MAX_RUNS + 1):
        m = scenario.start() if scenario.start else None
        error = result = None
        tt.fail_allocation(k)
        try:
            result = scenario.act(m)
        except Exception as e:  # judged below
            error = e
        finally:
            left = tt.fail_allocation(0)
        out.runs += 1
        out.injected += left == 0
        label = f"{scenario} (allocation {k} failing)"
        got = readings(m)
        if isinstance(error, MemoryError):
            out.memory_errors += 1
            if left:
                out.faults.append(f"{label}: MemoryError with no allocation failed: {error}")
            out.faults += _compare(label, got, before, after)
        elif error is not None:
            out.faults.append(f"{label}: raised {type(error).__name__}: {error} (MemoryError or success expected)")
        elif result != expected:
            out.faults.append(f"{label}: worked but gave {_short(result)} (with memory to spare: {_short(expected)})")
        elif got != after:
            out.faults.append(f"{label}: worked but reads {_short(got)} (with memory to spare: {_short(after)})")
        del m, result, error
        if left:
            break
    else:
        out.faults.append(f"{scenario}: still failing allocations after {MAX_RUNS} runs")
    gc.collect()
    now = (tt.live_messages(), tt.live_containers())
    if now != live:
        out.faults.append(f"{scenario}: live (messages, containers) {now} after the walk, {live} before")
    return out


def main():
    if not AVAILABLE:
        print("nomem: FAILED — the test-only module with fail_allocation, to_dict and from_dict is not built")
        return 1
    start = time.monotonic()
    total, faults, walked = Walk(), [], 0
    for scenario in SCENARIOS:
        if ARGS.only not in scenario.name:
            continue
        if ARGS.verbose:  # before the walk, so that a crash shows which one
            print(f"{scenario}: ", end="", flush=True)
        w = walk(scenario)
        walked += 1
        total.runs += w.runs
        total.injected += w.injected
        total.memory_errors += w.memory_errors
        faults += w.faults
        if ARGS.verbose or w.faults:
            print(f"{'' if ARGS.verbose else f'{scenario}: '}{w.runs} runs, {w.injected} failures injected, "
                  f"{w.memory_errors} MemoryErrors, {len(w.faults)} faults")
        for fault in w.faults[:5]:
            print("   ", fault)
    summary = (f"{walked} scenarios, {total.runs} runs, {total.injected} allocation failures injected, "
               f"{total.memory_errors} MemoryErrors raised; faults {len(faults)} in {time.monotonic() - start:.1f} s")
    print(f"nomem: {'passed' if not faults else 'FAILED'} — {summary}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3.14
"""Uninitialised-object probe: every class of tolvex, as instances whose __init__ never ran (made
by __new__, and by a subclass that skips the base __init__), touched in every way Python code can
reach: each attribute read, set with a valid value and deleted, each method called, repr, str,
hash, int, pickling and copying, and the instances passed in every argument position of every
class's constructor, property setters and operators (both operand sides). Each touch must raise
TypeError; it may instead work only where the same touch works with a plain object() in the
instance's place (so no C++ value can be behind it) or where it initialises the instance, and
AttributeError is accepted where an initialised instance gets it too. The process must not crash.

    python3.14 tools/uninit_probe.py --build-dir build [-v]

tests/python/test_uninitialized.py imports TOUCHES, MAKERS and probe() from here.
"""

import argparse
import copy
import datetime
import gc
import inspect
import operator
import pathlib
import pickle
import sys
import time
from dataclasses import dataclass
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]

if __name__ == "__main__":
    _p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    _p.add_argument("--build-dir", default="build", help="build folder whose python/ has the module")
    _p.add_argument("-v", "--verbose", action="store_true", help="print every touch and its outcome")
    ARGS = _p.parse_args()
    sys.path.insert(0, str((ROOT / ARGS.build_dir / "python").resolve()))

import tolvex  # noqa: E402

try:
    import _tolvex_testing as tt
except ImportError:
    tt = None

# --- What an initialised instance of each class looks like -----------------------------------------

CLASSES = sorted((c for c in vars(tolvex).values() if isinstance(c, type) and c.__module__ == "tolvex"),
                 key=lambda c: c.__name__)


def sample(cls):
    """A fresh initialised instance: an enumeration's first member, else cls() with its arguments."""
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    return cls(*CTOR_ARGS.get(cls.__name__, ()))


# Constructor arguments of classes that take some; a class missing here is built with none.
CTOR_ARGS = {
    "Destination": ("orders/new", tolvex.DestinationType.Queue),
    "DeliveryMode": (int(tolvex.DeliveryMode.Persistent),),
    "DestinationType": (int(tolvex.DestinationType.Queue),),
}
# Values for setters whose getter on a fresh sample gives no value that they take back.
VALUES = {("Tolvex", "json"): {"k": [1]}, ("Tolvex", "msgpack"): {"k": b"\x00"}}
# A capsule for the binding library's interop hook: it answers None unless handed this build's own
# ABI id and C++ type, which Python code cannot make.
CAPSULE = datetime.datetime_CAPI


def _valid_value(cls, name):
    if (cls.__name__, name) in VALUES:
        return VALUES[cls.__name__, name]
    try:
        return getattr(sample(cls), name)
    except Exception as e:  # reported when the value is used
        return e


def call_args(cls, name):
    """Plausible argument tuples for a method: what an initialised instance accepts."""
    same = sample(cls)
    if name in BINARY or (name.startswith("__r") and f"__{name[3:]}" in BINARY):
        return [(same,), (1,)]
    special = {
        "__init__": [CTOR_ARGS.get(cls.__name__, ())],
        "__setstate__": [(same.__getstate__(),)] if hasattr(cls, "__getstate__") else [(None,)],
        "__format__": [("",)], "__reduce_ex__": [(2,)], "__getattribute__": [("__class__",)],
        "__setattr__": [("_probe", 1)], "__delattr__": [("_probe",)], "__new__": [(cls,)],
        "__subclasshook__": [(object,)], "_pybind11_conduit_v1_": [(b"", CAPSULE, b"raw_pointer_ephemeral")],
    }
    return special.get(name, [()])


# Binary operators by their methods; a class is probed with those it defines.
BINARY = {f"__{n.rstrip('_')}__": getattr(operator, n) for n in (
    "add", "sub", "mul", "matmul", "truediv", "floordiv", "mod", "pow", "lshift", "rshift", "and_", "or_", "xor",
    "eq", "ne", "lt", "le", "gt", "ge")}
# Calls that construct the value in place: on an uninitialised instance they may just work.
INITIALISING = {"__init__", "__setstate__"}

# --- Instances whose __init__ never ran ------------------------------------------------------------

_skipping = {}


def skipping_subclass(cls):
    """A subclass whose __init__ skips the base one; no __dict__, so it stores nothing the base would not."""
    if cls not in _skipping:
        _skipping[cls] = type(f"Skipping{cls.__name__}", (cls,),
                              {"__init__": lambda self, *a, **k: None, "__slots__": ()})
    return _skipping[cls]


MAKERS = {"new": lambda cls: cls.__new__(cls),
          "subclass": lambda cls: skipping_subclass(cls).__new__(skipping_subclass(cls))}

# --- Touches ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Touch:
    cls: type  # the class of the uninitialised instance
    label: str
    run: Any  # run(x), x the uninitialised instance
    control: Any = None  # the same touch with y in x's place; None: working is never right
    initialising: bool = False

    def __str__(self):
        return f"{self.cls.__name__}: {self.label}"


def bind(cls, name, x):
    """cls's own attribute `name` as seen from x, through its descriptor (as a lookup on x would)."""
    d = inspect.getattr_static(cls, name)
    get = getattr(type(d), "__get__", None)
    return get(d, x, cls) if get else d


def own_touches(cls):
    """The instance itself: every attribute read, set, deleted and called; the builtins over it."""
    out = []
    for name in dir(cls):
        out.append(Touch(cls, f"get .{name}", lambda x, n=name: getattr(x, n),
                         lambda y, n=name: bind(cls, n, y)))
        # Another class is the valid value of __class__: the layouts of all bound classes are alike.
        values = [c for c in CLASSES if c is not cls] if name == "__class__" else [_valid_value(cls, name)]
        for value in values:
            shown = f" = {value.__name__}" if name == "__class__" else ""
            out.append(Touch(cls, f"set .{name}{shown}", lambda x, n=name, v=value: setattr(x, n, _given(v)),
                             lambda y, n=name, v=value: setattr(y, n, _given(v))))
        out.append(Touch(cls, f"del .{name}", lambda x, n=name: delattr(x, n), lambda y, n=name: delattr(y, n)))
        if callable(getattr(cls, name)) and not isinstance(getattr(cls, name), cls):
            for args in call_args(cls, name):
                out.append(Touch(cls, f".{name}{_show(args)}", lambda x, n=name, a=args: bind(cls, n, x)(*a),
                                 lambda y, n=name, a=args: bind(cls, n, y)(*a), name in INITIALISING))
    builtins = [("repr", repr, "__repr__"), ("str", str, "__str__"), ("hash", hash, "__hash__"),
                ("int", int, "__int__"), ("index", operator.index, "__index__"), ("~", operator.inv, "__invert__"),
                ("format", format, "__format__"), ("pickle", pickle.dumps, "__getstate__"),
                ("pickle protocol 0", lambda x: pickle.dumps(x, 0), "__reduce__"),
                ("copy", copy.copy, "__getstate__"), ("deepcopy", copy.deepcopy, "__getstate__")]
    for label, fn, dunder in builtins:
        args = ("",) if dunder == "__format__" else ()
        out.append(Touch(cls, f"{label}(x)", fn, lambda y, d=dunder, a=args: bind(cls, d, y)(*a)))
    out.append(Touch(cls, "subclass() skipping the base __init__", lambda x: skipping_subclass(cls)()))
    return out


def argument_touches(cls):
    """The instance handed to every class's constructor, property setters and operators."""
    out = []
    for owner in CLASSES:
        args = CTOR_ARGS.get(owner.__name__, ())
        for i in range(len(args)):
            out.append(Touch(cls, f"{owner.__name__}(... x at {i} ...)",
                             lambda x, o=owner, a=args, i=i: o(*a[:i], x, *a[i + 1:])))
        for name in dir(owner):
            if isinstance(inspect.getattr_static(owner, name), property):
                out.append(Touch(cls, f"{owner.__name__}().{name} = x",
                                 lambda x, o=owner, n=name: setattr(sample(o), n, x)))
        for name in INITIALISING & set(dir(owner)) - {"__init__"}:
            out.append(Touch(cls, f"{owner.__name__}.__new__().{name}(x)",
                             lambda x, o=owner, n=name: getattr(o.__new__(o), n)(x)))
        for name, op in BINARY.items():
            if name in vars(owner):
                out.append(Touch(cls, f"{owner.__name__} {name} x", lambda x, o=owner, op=op: op(sample(o), x)))
                out.append(Touch(cls, f"x {name} {owner.__name__}", lambda x, o=owner, op=op: op(x, sample(o))))
    # The foreign object in the same position is the control.
    return [Touch(t.cls, t.label, t.run, t.run) for t in out]


def _given(value):
    if isinstance(value, Exception):
        raise AssertionError(f"no valid value to set: {value!r} (add one to VALUES)")
    return value


def _show(args):
    """Arguments as stable text (no addresses), for labels and test ids."""
    def one(a):
        if isinstance(a, type(CAPSULE)):
            return "capsule"
        if type(a) in CLASSES:
            return str(a) if hasattr(type(a), "__members__") else f"{type(a).__name__}(...)"
        return a.__name__ if isinstance(a, type) else repr(a)
    return "(" + ", ".join(map(one, args)) + ")"


TOUCHES = [t for cls in CLASSES for t in own_touches(cls) + argument_touches(cls)]

# --- The probe -------------------------------------------------------------------------------------


def _outcome(fn, x):
    try:
        fn(x)
    except Exception as e:  # the outcome is judged by the caller
        return e
    return None


def probe(touch, maker):
    """Runs the touch on one uninitialised instance; returns (outcome, fault or None)."""
    x = MAKERS[maker](touch.cls)
    got = _outcome(touch.run, x)
    del x
    if isinstance(got, AssertionError):
        return "fault", str(got)
    if isinstance(got, TypeError):
        return "TypeError", None
    if got is None:
        if touch.initialising or (touch.control and _outcome(touch.control, object()) is None):
            return "worked", None
        return "worked", f"{touch} [{maker}] worked on an uninitialised instance: TypeError expected"
    if isinstance(got, AttributeError) and isinstance(_outcome(touch.run, sample(touch.cls)), AttributeError):
        return "AttributeError", None
    return type(got).__name__, f"{touch} [{maker}] raised {type(got).__name__}: {got}"


def main():
    start = time.monotonic()
    live = (tt.live_messages(), tt.live_containers()) if tt else None
    counts, faults, instances = {}, [], 0
    for cls in CLASSES:
        for touch in (t for t in TOUCHES if t.cls is cls):
            for maker in MAKERS:
                if ARGS.verbose:  # before the touch, so that a crash shows which one
                    print(f"{touch} [{maker}]: ", end="", flush=True)
                outcome, fault = probe(touch, maker)
                instances += 1
                counts[outcome] = counts.get(outcome, 0) + 1
                if fault:
                    faults.append(fault)
                if ARGS.verbose:
                    print(outcome)
        gc.collect()
    gc.collect()
    if live and (tt.live_messages(), tt.live_containers()) != live:
        faults.append(f"library objects still live after gc: {(tt.live_messages(), tt.live_containers())} "
                      f"against {live} before")
    for fault in faults:
        print(fault)
    touches = sum(counts.values())
    others = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()) if k != "TypeError")
    summary = (f"{len(CLASSES)} classes ({', '.join(c.__name__ for c in CLASSES)}), {instances} uninitialised "
               f"instances, {touches} touches, {counts.get('TypeError', 0)} TypeErrors ({others}); "
               f"faults {len(faults)} in {time.monotonic() - start:.2f} s")
    print(f"uninit: {'passed' if not faults else 'FAILED'} — {summary}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

"""Errors from the properties of Tolvex and Destination name the property, in pybind11's messages."""

import re

import pytest

from tolvex import Destination, Tolvex

# Every writable property and a value its setter refuses.
WRITABLE = [
    (Tolvex, "dest", "orders/new"), (Tolvex, "reply2", None), (Tolvex, "is_reply", "yes"),
    (Tolvex, "delivery_mode", 16), (Tolvex, "content_type", None), (Tolvex, "elide", []),
    (Tolvex, "cos", 2.5), (Tolvex, "json", [1]), (Tolvex, "msgpack", "x"), (Tolvex, "body", "text"),
    (Destination, "dest", None), (Destination, "dest_type", 1),
]
READ_ONLY = [(Tolvex, "is_request"), (Tolvex, "is_p2p")]
ALL = [(cls, name) for cls, name, _ in WRITABLE] + READ_ONLY


def instance(cls):
    return cls() if cls is Tolvex else cls("orders/new")


def incompatible(name, cls, *params):
    """pybind11's message for a call that no signature of the property's function takes."""
    params = ", ".join([rf"arg0: tolvex\.{cls.__name__}", *params])
    return (rf"{name}\(\): incompatible function arguments\. The following argument types are supported:\n"
            rf"    1\. \({params}\) -> [\w.]+\n\nInvoked with: .*")


def test_tables_hold_every_property():
    found = {(cls, name) for cls in (Tolvex, Destination)
             for name, value in vars(cls).items() if isinstance(value, property)}
    assert set(ALL) == found


@pytest.mark.parametrize("cls, name, value", WRITABLE, ids=[f"{c.__name__}.{n}" for c, n, _ in WRITABLE])
def test_refused_assignment_names_the_property(cls, name, value):
    with pytest.raises(TypeError) as error:
        setattr(instance(cls), name, value)
    message = str(error.value)
    assert re.fullmatch(incompatible(name, cls, r"arg1: [\w. |]+"), message, re.DOTALL), message
    assert message.endswith(f", {value!r}")


@pytest.mark.parametrize("cls, name", READ_ONLY, ids=[n for _, n in READ_ONLY])
def test_assignment_to_a_read_only_property_names_it(cls, name):
    with pytest.raises(AttributeError, match=rf"^property '{name}' of '{cls.__name__}' object has no setter$"):
        setattr(instance(cls), name, True)


@pytest.mark.parametrize("cls, name", ALL, ids=[f"{c.__name__}.{n}" for c, n in ALL])
def test_getter_given_another_object_and_deletion_name_the_property(cls, name):
    getter = vars(cls)[name].fget
    with pytest.raises(TypeError) as error:
        getter(object())
    assert re.fullmatch(incompatible(name, cls), str(error.value), re.DOTALL), str(error.value)
    with pytest.raises(AttributeError, match=rf"^property '{name}' of '{cls.__name__}' object has no deleter$"):
        delattr(instance(cls), name)

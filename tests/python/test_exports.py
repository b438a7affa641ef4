"""Native callers find the system's classes and functions in the module's dynamic symbol table."""

import pathlib
import re
import shutil
import subprocess

import pytest

import tolvex
from conftest import loaded_library

EXPORTED = [
    "Destination::Destination(", "Destination::to_solClient_destination_t() const",
    "Tolvex::Tolvex()", "Tolvex::Tolvex(void*)", "Tolvex::~Tolvex()", "Tolvex::dump() const",
    "Tolvex::setCorrlationId(", "Tolvex::getCorrlationId() const", "Tolvex::getJsonBody() const",
    "Tolvex::setMsgpackBody(", "Tolvex::getBinaryAttachmentMap()", "Tolvex::addContainerString(",
    "setMetaContentType(void*, char const*)", "getMetaContentType(void*, char const**)",
    "PyTolvex::to_dict()", "PyTolvex::from_dict(", "PyTolvex::getJsonBody()", "PyTolvex::setMsgpackBody(",
    "get_json_loadsf()", "get_json_dumpsf()", "get_msgpack_loadsf()", "get_msgpack_dumpsf()",
    "sol2map(", "map2dict(", "field2dict(", "stream2dict(", "field2list(", "stream2list(",
    "startsWith(", "dict2container(", "value2container(", "list2container(", "subdict2container(",
    "getBytesString(",
]


# Under libc++ pybind11 gives its exception types default visibility on purpose, so that an
# exception thrown in one binary is caught by its type in another (PYBIND11_EXPORT_EXCEPTION in
# pybind11/detail/common.h): these, their members, type_info and vtables, and nothing else of it.
PYBIND11_LIBCXX_EXCEPTIONS = [
    "builtin_exception", "stop_iteration", "index_error", "key_error", "value_error", "type_error",
    "buffer_error", "import_error", "attribute_error", "cast_error", "reference_cast_error",
    "error_already_set",
]


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"needs {name}")
    return path


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


@pytest.fixture(scope="module")
def dynamic_symbols():
    """(nm type letter, demangled name) of every symbol the module defines for other binaries."""
    elf = is_elf(tolvex.__file__)
    # ELF: the dynamic symbol table. Mach-O: the external symbols, C names with their "_" prefix.
    out = subprocess.run([tool("nm"), "-D" if elf else "-g", "--defined-only", "-C", tolvex.__file__],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        kind, name = line.split(" ", 2)[1:]
        name = name.replace("[abi:cxx11]", "")
        found.append((kind, name if elf else name.removeprefix("_")))
    return found


@pytest.fixture(scope="module")
def symbols(dynamic_symbols):
    return [name for kind, name in dynamic_symbols if kind in "TW"]


def linked_libraries(path):
    """File names of the shared libraries a binary names for the loader."""
    out = subprocess.run([tool("objdump"), "-p", path], capture_output=True, text=True, check=True).stdout
    # ELF: "NEEDED libc++.so.1". Mach-O load commands: "name /usr/lib/libc++.1.dylib (offset 24)".
    pattern = r"^\s*NEEDED\s+(\S+)" if is_elf(path) else r"^\s*name\s+(\S+) \(offset"
    return {pathlib.PurePath(p).name for p in re.findall(pattern, out, re.MULTILINE)}


def pybind11_owner(symbol):
    """The top-level name in pybind11's namespace (a class or a function) that a symbol is of."""
    found = re.match(r"(?:(?:typeinfo name|typeinfo|vtable|VTT) for )?pybind11::(\w*)", symbol)
    return found and found.group(1)


@pytest.mark.parametrize("name", EXPORTED)
def test_native_interface_is_exported(symbols, name):
    assert any(s.startswith(name) or f" {name}" in s for s in symbols), name


def test_binding_internals_stay_hidden(dynamic_symbols):
    libcxx = any(name.startswith("libc++.") for name in linked_libraries(tolvex.__file__))
    allowed = PYBIND11_LIBCXX_EXCEPTIONS if libcxx else []
    leaked = [name for _, name in dynamic_symbols if (owner := pybind11_owner(name)) and owner not in allowed]
    assert leaked == []
    assert ("T", "PyInit_tolvex") in dynamic_symbols


def test_library_is_a_separate_shared_object():
    assert loaded_library() != pathlib.Path(tolvex.__file__)

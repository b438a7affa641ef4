// Small helpers over the CPython API that the conversions and the Python layer share.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhelpers {

/// Takes ownership of a new reference; a null one means a Python error is pending.
inline pybind11::object steal(PyObject* obj) {
    if (obj == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(obj);
}

}  // namespace pyhelpers

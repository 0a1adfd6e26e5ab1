#pragma once

#include <pybind11/pybind11.h>

namespace corvane::strategies::pyhost::detail {

// Nothing but `held` refers to its object (no other reference, no weak one): refilling it in
// place cannot be seen. GIL held.
inline bool held_alone(const pybind11::object& held) {
    PyObject* o = held.ptr();
    if (Py_REFCNT(o) != 1) return false;
    const Py_ssize_t weaklist = Py_TYPE(o)->tp_weaklistoffset;
    return weaklist <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + weaklist) == nullptr;
}

}  // namespace corvane::strategies::pyhost::detail

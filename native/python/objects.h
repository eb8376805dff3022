// Small helpers for owning Python objects made through the C API.
// All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

// Takes over a new reference, or raises the pending Python exception when
// the call that made it failed (returned nullptr).
inline nanobind::object checked(PyObject* new_reference) {
  if (new_reference == nullptr)
    throw nanobind::python_error();
  return nanobind::steal(new_reference);
}

// An interned str that lives as long as the interpreter, for the names the
// module looks up or stores again and again (dictionary keys, attributes).
inline PyObject* interned(const char* text) {
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr)
    throw nanobind::python_error();
  return object;
}

}  // namespace orrimund::python

// The module's exception classes, the mapping of core errors onto them, and
// the one place where C++ exceptions become the pending Python exception.
// All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"
#include "graph/graph_error.h"

namespace orrimund::python {

// The fourteen exception classes, in the order the module adds them.
enum class PyExceptionClass : int {
  OrrimundError,
  DimensionMismatchError,
  PersistenceError,
  FilterError,
  UnsupportedFormatError,
  CorruptIndexError,
  InvalidIdentityError,
  RetrievalCapabilityUnavailableError,
  GraphError,
  InvalidGraphSchemaError,
  GraphQueryError,
  GraphCancelledError,
  GraphTimeoutError,
  StaleGraphSelectionError,
};
inline constexpr int kPyExceptionClassCount = 14;

// The class object (borrowed), created on first use.
PyObject* exception_class(PyExceptionClass which);

// Adds all fourteen classes to `module`, in order.
void add_exception_classes(nanobind::module_& module);

// Makes this copy of the binding layer use the classes already registered by
// `module` instead of creating its own (for test extensions that link the
// binding layer separately).
void adopt_exception_classes(nanobind::handle module);

// Consumes a core error and returns a new exception object of its mapped
// class whose single argument is the error's display text.
nanobind::object py_error(OrrimundError error);

// Raises `py_error(error)` as the current Python exception.
[[noreturn]] void raise_core_error(OrrimundError error);

// The value of a core result, or raises its error as raise_core_error does.
template <typename T>
T value_or_raise(Result<T> result) {
  if (!result)
    raise_core_error(std::move(result).error());
  return std::move(*result);
}

// The graph's errors: a new exception of the class mapped from the error's
// kind, whose single argument is the error's display text.
nanobind::object py_graph_error(const graph::GraphError& error);
[[noreturn]] void raise_graph_error(const graph::GraphError& error);

template <typename T>
T graph_value_or_raise(graph::GraphExpected<T> result) {
  if (!result)
    raise_graph_error(result.error());
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

// Raises `cls(message)` as the current Python exception.
[[noreturn]] void raise_error(PyObject* cls, std::string_view message);

// Runs `body`, turning any C++ exception into the pending Python exception
// and the result into nullptr: the boundary of every callable the module
// hands to CPython.
template <typename Body>
PyObject* translate_exceptions(Body&& body) noexcept {
  try {
    return body();
  } catch (nanobind::python_error& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  }
  return nullptr;
}

}  // namespace orrimund::python

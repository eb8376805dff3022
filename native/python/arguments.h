// Argument handling for the module's callables. Public callables are CPython
// built-in functions (vectorcall, METH_FASTCALL | METH_KEYWORDS) whose
// docstring opens with their text signature, so inspect.signature() works on
// them; argument binding and conversion raise Python's usual TypeError texts.
// All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <span>
#include <string_view>

namespace orrimund::python {

struct Parameter {
  const char* name;
  bool keyword_only = false;
  bool required = true;
};

// Binds vectorcall arguments to `parameters` (positional-or-keyword ones
// first, then keyword-only ones). On return, out[i] holds a borrowed
// reference to the value of parameters[i], or nullptr if it was omitted.
// Raises TypeError for missing, surplus, duplicate or unknown arguments.
// REQUIRES: out.size() == parameters.size().
void bind_arguments(const char* function_name, std::span<const Parameter> parameters,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out);

// The same for a call given as an argument tuple and a keyword dict (or
// nullptr), as tp_init receives it. The values are borrowed from them.
void bind_tuple_arguments(const char* function_name, std::span<const Parameter> parameters,
                          PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// A str argument, unconverted (borrowed). Raises TypeError for a non-str.
PyObject* str_argument(PyObject* object, const char* name);

// A str argument as UTF-8, without copying: CPython caches the encoding in
// the string object, so the view lives as long as `object`. Raises TypeError
// for a non-str and UnicodeEncodeError for a string holding lone surrogates.
std::string_view utf8_argument(PyObject* object, const char* name);

// A non-negative int argument (bool refused; objects with __index__, such as
// numpy integers, accepted). Raises TypeError for other types and
// OverflowError for negative or too large values.
uint64_t unsigned_argument(PyObject* object, const char* name);

// A bool argument (only True or False). Raises TypeError for other types.
bool bool_argument(PyObject* object, const char* name);

// A str or os.PathLike argument as a file-system path, encoded the way
// open() would encode it. Raises TypeError for other types (bytes paths
// included) and UnicodeEncodeError for names the file system can't hold.
std::filesystem::path path_argument(PyObject* object, const char* name);

// Adds `definition` (static storage) to `module` as a built-in function.
void add_function(nanobind::module_& module, PyMethodDef* definition);

// Runs `body`, turning any C++ exception into the pending Python exception.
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

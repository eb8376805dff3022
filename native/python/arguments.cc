/*
 * Binds CPython call arguments to a fixed parameter list and converts single arguments into C++
 * values, raising the TypeError and OverflowError texts Python's own functions use.
 * bind_tuple_arguments lays a tuple-and-dict call out as a vectorcall and passes it to
 * bind_arguments, which fills one borrowed slot per parameter; callers then pass each slot to a
 * converter such as unsigned_argument or path_argument.
 */
#include "python/arguments.h"

#include <string>
#include <vector>

#include "python/errors.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message);
}

std::string type_name(PyObject* object) {
  return Py_TYPE(object)->tp_name;
}

}  // namespace

void bind_arguments(const char* function_name, std::span<const Parameter> parameters,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  const std::string function = std::string(function_name) + "()";
  size_t positional_capacity = 0;
  // Positional capacity counts the parameters before the first keyword-only one: for (a, b, *, c)
  // it is 2, so f(1, 2, 3) raises "f() takes 2 positional arguments but 3 were given".
  while (positional_capacity < parameters.size() && !parameters[positional_capacity].keyword_only) {
    ++positional_capacity;
  }
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit that nargs may carry.
  const size_t positional = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  if (positional > positional_capacity) {
    raise_type_error(function + " takes " + std::to_string(positional_capacity) +
                     " positional argument" + (positional_capacity == 1 ? "" : "s") + " but " +
                     std::to_string(positional) + (positional == 1 ? " was" : " were") + " given");
  }
  // Slots start as nullptr so the duplicate test and the missing-argument pass can tell an omitted
  // parameter from a bound one.
  for (PyObject*& slot : out)
    slot = nullptr;
  for (size_t i = 0; i < positional; ++i)
    out[i] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t key_length = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_length);
    if (key_text == nullptr)
      throw nb::python_error();
    const std::string_view name(key_text, static_cast<size_t>(key_length));
    size_t index = 0;
    // Lookup is linear and matches any parameter by name, so positional-or-keyword parameters may
    // also be passed by keyword.
    while (index < parameters.size() && name != parameters[index].name)
      ++index;
    if (index == parameters.size()) {
      raise_type_error(function + " got an unexpected keyword argument '" + std::string(name) +
                       "'");
    }
    // Catches a keyword repeating a positional argument, e.g. f(1, a=2) where slot a is already
    // filled.
    if (out[index] != nullptr) {
      raise_type_error(function + " got multiple values for argument '" + std::string(name) + "'");
    }
    out[index] = args[positional + static_cast<size_t>(k)];
  }

  // Runs after every keyword is bound; only the first missing required parameter, in parameter
  // order, is reported.
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (out[i] == nullptr && parameters[i].required) {
      raise_type_error(function + " missing 1 required " +
                       (parameters[i].keyword_only ? "keyword-only" : "positional") +
                       " argument: '" + parameters[i].name + "'");
    }
  }
}

void bind_tuple_arguments(const char* function_name, std::span<const Parameter> parameters,
                          PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  // Laid out as a vectorcall: positional values, then keyword values, whose
  // names go into a tuple.
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  // stack holds the borrowed positional values, then the keyword values in dict iteration order,
  // with each key at the matching index of names.
  std::vector<PyObject*> stack(static_cast<size_t>(positional));
  for (Py_ssize_t i = 0; i < positional; ++i)
    stack[i] = PyTuple_GET_ITEM(args, i);
  nb::object names;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    names = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!names.is_valid())
      throw nb::python_error();
    Py_ssize_t position = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so each borrowed key is increfed first; names
      // releases them on return.
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.ptr(), k++, key);
      stack.push_back(value);
    }
  }
  bind_arguments(function_name, parameters, stack.data(), positional,
                 names.is_valid() ? names.ptr() : nullptr, out);
}

PyObject* str_argument(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected str, got " +
                     type_name(object));
  }
  return object;
}

std::string_view utf8_argument(PyObject* object, const char* name) {
  str_argument(object, name);
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &length);
  if (data == nullptr)
    throw nb::python_error();
  return {data, static_cast<size_t>(length)};
}

uint64_t unsigned_argument(PyObject* object, const char* name) {
  // bool is a subclass of int and has __index__, so it must be refused explicitly.
  if (PyBool_Check(object) || !PyIndex_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected int, got " +
                     type_name(object));
  }
  nb::object integer = nb::steal(PyNumber_Index(object));
  if (!integer.is_valid())
    throw nb::python_error();
  // Negative values are refused here, so the conversion below fails only for values of 2**64 or
  // more.
  const int sign = PyObject_RichCompareBool(integer.ptr(), nb::int_(0).ptr(), Py_LT);
  if (sign < 0)
    throw nb::python_error();
  if (sign == 1) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.ptr());
  // 2**64-1 also returns all ones, so only a pending error marks a failure; that error is cleared
  // and replaced by one naming the argument.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too big to convert");
  }
  return value;
}

bool bool_argument(PyObject* object, const char* name) {
  if (!PyBool_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected bool, got " +
                     type_name(object));
  }
  return object == Py_True;
}

std::filesystem::path path_argument(PyObject* object, const char* name) {
  // PyOS_FSPath yields str or bytes for str, bytes and os.PathLike objects and fails for others; a
  // bytes result is refused by the str check.
  nb::object text = nb::steal(PyOS_FSPath(object));
  if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': expected str or os.PathLike, got " +
                     type_name(object));
  }
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!encoded.is_valid())
    throw nb::python_error();
  return std::filesystem::path(
      std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

void add_function(nb::module_& module, PyMethodDef* definition) {
  nb::object module_name = module.attr("__name__");
  // The module is passed as self and its name becomes __module__; CPython keeps the definition
  // pointer, so it must outlive the function.
  nb::object function = nb::steal(PyCFunction_NewEx(definition, module.ptr(), module_name.ptr()));
  if (!function.is_valid())
    throw nb::python_error();
  module.attr(definition->ml_name) = function;
}

}  // namespace orrimund::python

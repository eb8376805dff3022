/*
 * Binds CPython call arguments to a fixed parameter list, raising Python's usual TypeError texts,
 * and builds and registers fastcall method definitions. bind_tuple_arguments recasts a
 * tuple-and-dict call as a vectorcall for bind_arguments, which leaves one borrowed slot per
 * parameter; method() produces a PyMethodDef that add_function turns into a module-level built-in.
 */
#include "python/callables.h"

#include <string>
#include <string_view>
#include <vector>

#include "python/from_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message);
}

}  // namespace

void bind_arguments(const char* function_name, std::span<const Parameter> parameters,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  const std::string function = std::string(function_name) + "()";
  size_t positional_capacity = 0;
  // Capacity counts the parameters before the first keyword-only one: for (a, b, *, c) it is 2, so
  // three positional values raise "takes 2 positional arguments but 3 were given".
  while (positional_capacity < parameters.size() && !parameters[positional_capacity].keyword_only) {
    ++positional_capacity;
  }
  const size_t positional = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  if (positional > positional_capacity) {
    raise_type_error(function + " takes " + std::to_string(positional_capacity) +
                     " positional argument" + (positional_capacity == 1 ? "" : "s") + " but " +
                     std::to_string(positional) + (positional == 1 ? " was" : " were") + " given");
  }
  // Cleared slots let the duplicate and missing checks tell omitted parameters from bound ones;
  // e.g. f(1, a=2) finds slot a already filled.
  for (PyObject*& slot : out)
    slot = nullptr;
  for (size_t i = 0; i < positional; ++i)
    out[i] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const std::string_view name = utf8_view(PyTuple_GET_ITEM(kwnames, k));
    size_t index = 0;
    while (index < parameters.size() && name != parameters[index].name)
      ++index;
    if (index == parameters.size()) {
      raise_type_error(function + " got an unexpected keyword argument '" + std::string(name) +
                       "'");
    }
    if (out[index] != nullptr) {
      raise_type_error(function + " got multiple values for argument '" + std::string(name) + "'");
    }
    // Keyword values follow the positional ones in args, in kwnames order.
    out[index] = args[positional + static_cast<size_t>(k)];
  }

  // Only the first missing required parameter, in parameter order, is reported.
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
      // PyTuple_SET_ITEM steals a reference, so each key borrowed from the dict is increfed; names
      // drops them on return, while the bound values stay borrowed from args and kwargs.
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.ptr(), k++, key);
      stack.push_back(value);
    }
  }
  bind_arguments(function_name, parameters, stack.data(), positional,
                 names.is_valid() ? names.ptr() : nullptr, out);
}

PyMethodDef method(const char* name, FastcallFunction function, const char* doc, Binding binding) {
  // CPython stores every kind of C function as a PyCFunction and calls it
  // by the signature its flags name.
  const int flags = METH_FASTCALL | METH_KEYWORDS | (binding == Binding::Static ? METH_STATIC : 0);
  // The fastcall function is cast through a generic function pointer to the PyCFunction type the
  // definition stores; METH_STATIC is added only for Binding::Static.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc};
}

void add_function(nb::module_& module, PyMethodDef* definition) {
  nb::object module_name = module.attr("__name__");
  // The module is passed as self and its name becomes __module__; the definition must outlive the
  // function because CPython keeps its pointer.
  nb::object function = nb::steal(PyCFunction_NewEx(definition, module.ptr(), module_name.ptr()));
  if (!function.is_valid())
    throw nb::python_error();
  module.attr(definition->ml_name) = function;
}

}  // namespace orrimund::python

// How the module's callables are made. Public functions and methods are
// CPython built-in functions (vectorcall, METH_FASTCALL | METH_KEYWORDS)
// whose docstring opens with their text signature, so inspect.signature()
// works on them; argument binding raises Python's usual TypeError texts.
// Every class builds its method table from method() entries closed by
// kEndOfMethods, and keeps its instance state in the nanobind instance.
// All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <span>
#include <string>

#include "python/errors.h"

namespace orrimund::python {

// ---- Argument binding --------------------------------------------------------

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

// ---- Method tables -------------------------------------------------------------

// The signature of every function and method of the module.
using FastcallFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);

enum class Binding { Instance, Static };

// One entry of a method table. `doc` opens with the text signature
// ("name($self, /, ...)\n--\n\n"); static methods leave out $self.
PyMethodDef method(const char* name, FastcallFunction function, const char* doc,
                   Binding binding = Binding::Instance);

// The sentinel that closes every method table.
inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

// Adds `definition` (static storage) to `module` as a built-in function.
void add_function(nanobind::module_& module, PyMethodDef* definition);

// ---- Instance state ------------------------------------------------------------

// The state nanobind keeps in an instance of a class of the module. Raises
// RuntimeError "<class_name> is not initialised" before __init__ made it.
template <typename State>
State& instance_state(PyObject* self, const char* class_name) {
  if (!nanobind::inst_ready(self))
    raise_error(PyExc_RuntimeError, std::string(class_name) + " is not initialised");
  return *nanobind::inst_ptr<State>(self);
}

// The state of an instance being initialised, default-constructed the first
// time; __init__ may run again on the same instance and then finds it.
template <typename State>
State& initialised_state(PyObject* self) {
  if (!nanobind::inst_ready(self)) {
    new (nanobind::inst_ptr<State>(self)) State();
    nanobind::inst_mark_ready(self);
  }
  return *nanobind::inst_ptr<State>(self);
}

// A new instance of the class registered for State, whose default-made state
// `fill` completes (the state holds a borrow flag, which cannot be moved).
template <typename State, typename Fill>
nanobind::object new_instance(Fill&& fill) {
  nanobind::object instance = nanobind::inst_alloc(nanobind::type<State>());
  State* state = new (nanobind::inst_ptr<State>(instance)) State();
  nanobind::inst_mark_ready(instance);
  fill(*state);
  return instance;
}

// Runs the body of a tp_init slot: 0 on success, -1 with the Python
// exception set otherwise.
template <typename Body>
int run_init(Body&& body) noexcept {
  return translate_exceptions([&]() -> PyObject* {
           body();
           return Py_None;  // borrowed: only compared with nullptr
         }) == nullptr
             ? -1
             : 0;
}

}  // namespace orrimund::python

/*
 * Exposes the Python class _GraphCancellationToken, each instance holding one
 * graph::CancellationToken that cancel() sets and the cancelled property reads.
 * cancellation_token_of hands that token to queries; the copy shares the instance's flag, so a
 * cancel() from any thread holding the object reaches queries already given it. The type takes no
 * constructor arguments.
 */
#include "python/graph_cancellation_token.h"

#include <string>

#include "python/callables.h"
#include "python/errors.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// Nothing to borrow: the flag is atomic and shared with running queries.
struct GraphTokenObject {
  graph::CancellationToken token;
};

int token_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_init([&] {
    bind_tuple_arguments("_GraphCancellationToken", {}, args, kwargs, {});
    initialised_state<GraphTokenObject>(self);
  });
}

PyObject* token_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("cancel", {}, args, nargs, kwnames, {});
    instance_state<GraphTokenObject>(self, "_GraphCancellationToken").token.cancel();
    // A method with no result must return a new reference to None; release() hands it to the
    // interpreter.
    return nb::none().release().ptr();
  });
}

PyObject* token_cancelled(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    const bool cancelled =
        instance_state<GraphTokenObject>(self, "_GraphCancellationToken").token.is_cancelled();
    // A getter must also return a new reference, hence release() rather than letting the bool
    // object drop it.
    return nb::bool_(cancelled).release().ptr();
  });
}

PyMethodDef g_methods[] = {
    method("cancel", &token_cancel,
           "cancel($self, /)\n--\n\n"
           "Cancel every query given this token, now and later. Cannot be undone."),
    kEndOfMethods,
};

PyGetSetDef g_properties[] = {
    {"cancelled", &token_cancelled, nullptr, "True once cancel() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&token_init)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc, const_cast<char*>("_GraphCancellationToken()\n--\n\n")},
    {0, nullptr},
};

}  // namespace

void add_graph_cancellation_token_class(nb::module_& module) {
  nb::class_<GraphTokenObject>(module, "_GraphCancellationToken", nb::type_slots(g_slots));
}

// None is refused here like any other object; parse_query_controls screens it out before calling.
// The type check runs before instance_state is read, so a foreign object raises TypeError naming
// its type.
graph::CancellationToken cancellation_token_of(PyObject* object) {
  if (!nb::isinstance<GraphTokenObject>(object)) {
    raise_error(PyExc_TypeError,
                std::string("cancellation must be a _GraphCancellationToken or None, got ") +
                    Py_TYPE(object)->tp_name);
  }
  // Returns a copy of the token that shares the instance's flag.
  return instance_state<GraphTokenObject>(object, "_GraphCancellationToken").token;
}

}  // namespace orrimund::python

/*
 * Python type _GraphSelection holding one graph query result and the projection made from it. The
 * value is immutable and kept behind a shared_ptr. close() drops only this object's reference, so
 * a search that already copied the value through selection_value_of keeps using it.
 * projected_chunk_count is copied out at creation, so it stays readable after close. Databases
 * check a selection's type with check_graph_selection while parsing arguments, and later resolve
 * it with selection_value_of, which raises StaleGraphSelectionError once it is closed.
 */
#include "python/graph_selection.h"

#include <string>

#include "python/borrow.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/graph_conversions.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

constexpr const char* kClosed = "graph selection has been closed";

struct GraphSelectionObject {
  BorrowFlag flag;
  // Shared with any search that took it; resetting it here does not free it while such a copy
  // lives.
  std::shared_ptr<const GraphSelectionValue> value;  // null once closed
  // Set only at creation and never changed, so it needs no borrow to read.
  uint64_t projected_chunk_count = 0;
};

GraphSelectionObject& selection_of(PyObject* self) {
  return instance_state<GraphSelectionObject>(self, "_GraphSelection");
}

const graph::GraphResult& open_result(const GraphSelectionObject& object) {
  // Closed selections raise the dedicated stale-selection exception, not a generic error.
  if (!object.value)
    raise_error(exception_class(PyExceptionClass::StaleGraphSelectionError), kClosed);
  return object.value->result;
}

PyObject* selection_materialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("materialize", {}, args, nargs, kwnames, {});
    GraphSelectionObject& object = selection_of(self);
    SharedBorrow borrow(object.flag);
    return selection_to_py(open_result(object), object.projected_chunk_count).release().ptr();
  });
}

PyObject* selection_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("close", {}, args, nargs, kwnames, {});
    GraphSelectionObject& object = selection_of(self);
    // Exclusive, so no reader holding a shared borrow sees the pointer change.
    ExclusiveBorrow borrow(object.flag);
    object.value.reset();
    return nb::none().release().ptr();
  });
}

PyObject* selection_closed(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    GraphSelectionObject& object = selection_of(self);
    SharedBorrow borrow(object.flag);
    return nb::bool_(object.value == nullptr).release().ptr();
  });
}

PyObject* selection_projected_chunk_count(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    // No borrow: the count never changes after creation and close leaves it alone.
    return PyLong_FromUnsignedLongLong(selection_of(self).projected_chunk_count);
  });
}

PyMethodDef g_methods[] = {
    method("materialize", &selection_materialize,
           "materialize($self, /)\n--\n\n"
           "The result as a dict: corpus_id, generation, matches (node, depth, path), truncated "
           "and trace."),
    method("close", &selection_close,
           "close($self, /)\n--\n\nDrop the result; projected_chunk_count stays readable."),
    kEndOfMethods,
};

PyGetSetDef g_properties[] = {
    {"closed", &selection_closed, nullptr, "True after close().", nullptr},
    {"projected_chunk_count", &selection_projected_chunk_count, nullptr,
     "The number of distinct chunks the matches project onto.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc, const_cast<char*>("One graph query result; made by the databases' queries.")},
    {0, nullptr},
};

}  // namespace

void add_graph_selection_class(nb::module_& module) {
  nb::class_<GraphSelectionObject>(module, "_GraphSelection", nb::type_slots(g_slots));
}

nb::object new_graph_selection_object(graph::GraphResult result,
                                      graph::CandidateProjection projection) {
  return new_instance<GraphSelectionObject>([&](GraphSelectionObject& object) {
    // Read before projection is moved into the shared value below.
    object.projected_chunk_count = projection.projected_chunks;
    object.value = std::make_shared<const GraphSelectionValue>(
        GraphSelectionValue{std::move(result), std::move(projection)});
  });
}

void check_graph_selection(PyObject* object) {
  if (!nb::isinstance<GraphSelectionObject>(object)) {
    raise_error(PyExc_TypeError, std::string("selection must be a _GraphSelection, got ") +
                                     Py_TYPE(object)->tp_name);
  }
}

std::shared_ptr<const graph::GraphResult> selection_result_of(PyObject* object) {
  std::shared_ptr<const GraphSelectionValue> value = selection_value_of(object);
  // Aliasing constructor: the returned pointer points at the result but shares ownership of the
  // whole value, keeping it alive.
  return {value, &value->result};
}

std::shared_ptr<const GraphSelectionValue> selection_value_of(PyObject* object) {
  check_graph_selection(object);
  GraphSelectionObject& selection = selection_of(object);
  SharedBorrow borrow(selection.flag);
  // Called only to raise when the selection is closed.
  open_result(selection);
  return selection.value;
}

}  // namespace orrimund::python

#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "graph/query.h"

namespace orrimund::python {

void add_graph_selection_class(nanobind::module_& module);

nanobind::object new_graph_selection_object(graph::GraphResult result,
                                            uint64_t projected_chunk_count);

// TypeError "selection must be a _GraphSelection, got {}" for any other
// object.
void check_graph_selection(PyObject* object);

// The result a _GraphSelection holds, shared so that work on it can run
// without the interpreter lock while the selection is closed. TypeError
// for another object; StaleGraphSelectionError "graph selection has been
// closed" once closed.
std::shared_ptr<const graph::GraphResult> selection_result_of(PyObject* object);

}  // namespace orrimund::python

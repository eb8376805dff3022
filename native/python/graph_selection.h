#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "graph/projection.h"
#include "graph/query.h"

namespace orrimund::python {

void add_graph_selection_class(nanobind::module_& module);

// A query result with the projection its database made of it when the
// query ran, which searches of that same database reuse.
struct GraphSelectionValue {
  graph::GraphResult result;
  graph::CandidateProjection projection;
};

nanobind::object new_graph_selection_object(graph::GraphResult result,
                                            graph::CandidateProjection projection);

// TypeError "selection must be a _GraphSelection, got {}" for any other
// object.
void check_graph_selection(PyObject* object);

// The result a _GraphSelection holds, shared so that work on it can run
// without the interpreter lock while the selection is closed. TypeError
// for another object; StaleGraphSelectionError "graph selection has been
// closed" once closed.
std::shared_ptr<const graph::GraphResult> selection_result_of(PyObject* object);
// The same with the projection made when the query ran.
std::shared_ptr<const GraphSelectionValue> selection_value_of(PyObject* object);

}  // namespace orrimund::python

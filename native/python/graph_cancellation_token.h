#pragma once

#include <nanobind/nanobind.h>

#include "graph/controls.h"

namespace orrimund::python {

void add_graph_cancellation_token_class(nanobind::module_& module);

// The token a _GraphCancellationToken holds (sharing its flag), or
// TypeError for any other object.
graph::CancellationToken cancellation_token_of(PyObject* object);

}  // namespace orrimund::python

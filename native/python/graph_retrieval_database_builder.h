// The Python class _GraphRetrievalDatabaseBuilder: collects records whose
// chunks carry embeddings and builds a _GraphRetrievalDatabase once.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

void add_graph_retrieval_database_builder_class(nanobind::module_& module);

}  // namespace orrimund::python

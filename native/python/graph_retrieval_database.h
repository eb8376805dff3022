// The Python class _GraphRetrievalDatabase: a graph database whose chunks
// carry embeddings, made by _GraphRetrievalDatabaseBuilder.build(). Besides
// the graph methods it searches by vector or hybrid query, optionally
// confined to a graph selection.
#pragma once

#include <nanobind/nanobind.h>

#include "graph/retrieval_database.h"

namespace orrimund::python {

void add_graph_retrieval_database_class(nanobind::module_& module);

// A new _GraphRetrievalDatabase holding `database`.
// REQUIRES: add_graph_retrieval_database_class has run.
nanobind::object new_graph_retrieval_database_object(graph::GraphRetrievalDatabase database);

}  // namespace orrimund::python

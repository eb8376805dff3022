// Entry point of orrimund_graph._native. Registration order is part of the
// module's contract: classes first, then chunk_text, then the exceptions.
#include <nanobind/nanobind.h>

#include "python/chunk_text.h"
#include "python/errors.h"
#include "python/graph_cancellation_token.h"
#include "python/graph_database.h"
#include "python/graph_database_builder.h"
#include "python/graph_retrieval_database.h"
#include "python/graph_retrieval_database_builder.h"
#include "python/graph_selection.h"
#include "python/index.h"
#include "python/retrieval_database.h"
#include "python/retrieval_database_builder.h"

// NB_MODULE defines the module's init function, so each add_* call below runs once, in this order,
// when orrimund_graph._native is imported.
NB_MODULE(_native, module) {
  orrimund::python::add_index_class(module);
  orrimund::python::add_retrieval_database_builder_class(module);
  // Registering the builder first is enough: build() and load() make _RetrievalDatabase objects
  // through new_retrieval_database_object, which needs this line to have run, and Python code
  // cannot call them before import finishes.
  orrimund::python::add_retrieval_database_class(module);
  orrimund::python::add_graph_cancellation_token_class(module);
  orrimund::python::add_graph_selection_class(module);
  orrimund::python::add_graph_database_builder_class(module);
  orrimund::python::add_graph_retrieval_database_builder_class(module);
  orrimund::python::add_graph_database_class(module);
  orrimund::python::add_graph_retrieval_database_class(module);
  orrimund::python::add_chunk_text(module);
  orrimund::python::add_exception_classes(module);
}

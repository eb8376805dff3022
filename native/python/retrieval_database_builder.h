// The Python class _RetrievalDatabaseBuilder, which collects records (as
// JSON batches) and documents and builds a _RetrievalDatabase.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

void add_retrieval_database_builder_class(nanobind::module_& module);

}  // namespace orrimund::python

// The Python classes _RetrievalDatabaseBuilder, which collects records (as
// JSON batches) and documents, and _RetrievalDatabase, which it builds and
// which searches, saves and closes.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

// Adds _RetrievalDatabaseBuilder, then _RetrievalDatabase.
void add_retrieval_database_classes(nanobind::module_& module);

}  // namespace orrimund::python

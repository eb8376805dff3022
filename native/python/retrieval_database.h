// The Python class _RetrievalDatabase: a searchable retrieval database, made
// by _RetrievalDatabaseBuilder.build() or _RetrievalDatabase.load(), which
// searches, saves and closes.
#pragma once

#include <nanobind/nanobind.h>

#include "core/retrieval/retrieval_database.h"

namespace orrimund::python {

void add_retrieval_database_class(nanobind::module_& module);

// A new _RetrievalDatabase holding `database`.
// REQUIRES: add_retrieval_database_class has run.
nanobind::object new_retrieval_database_object(RetrievalDatabase database);

}  // namespace orrimund::python

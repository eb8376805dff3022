// The Python class Index: an in-memory exact vector index with keyword and
// hybrid search over documents.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

void add_index_class(nanobind::module_& module);

}  // namespace orrimund::python

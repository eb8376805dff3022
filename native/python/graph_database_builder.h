/*
 * Declares the registration of the _GraphDatabaseBuilder class.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

void add_graph_database_builder_class(nanobind::module_& module);

}  // namespace orrimund::python

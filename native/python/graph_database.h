/*
 * Declares the registration of _GraphDatabase and the factory that wraps an existing database in
 * one.
 */
#pragma once

#include <nanobind/nanobind.h>

#include "graph/database.h"

namespace orrimund::python {

void add_graph_database_class(nanobind::module_& module);

nanobind::object new_graph_database_object(graph::GraphDatabase database);

}  // namespace orrimund::python

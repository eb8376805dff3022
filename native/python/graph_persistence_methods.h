// save, load and validate for the graph database classes, given the
// database kind's persistence functions. All functions require the
// interpreter lock; the file work runs without it.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>

#include "graph/persistence.h"
#include "python/borrow.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_database_methods.h"

namespace orrimund::python {

// {"corpus_bytes", "schema_bytes", "graph_bytes"}.
nanobind::dict graph_file_sizes_to_py(const graph::GraphDatabaseFileSizes& sizes);

// The one `path` argument of save, load and validate.
std::filesystem::path graph_path_argument(const char* function, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames);

// save($self, path): the open database (`state_of(self).database`) written
// by `save`, with a shared borrow held.
template <const GraphDatabaseAccess& kAccess, auto& state_of, auto save>
PyObject* graph_database_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    const std::filesystem::path path = graph_path_argument("save", args, nargs, kwnames);
    SharedBorrow borrow(kAccess.flag(self));
    open_graph_view(kAccess, self);
    const auto& database = *state_of(self).database;
    auto sizes = without_interpreter_lock([&] { return save(path, database); });
    return graph_file_sizes_to_py(graph_value_or_raise(std::move(sizes))).release().ptr();
  });
}

// load(path), static: `load`'s database wrapped by `make_object`.
template <auto load, auto make_object>
PyObject* graph_database_load(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    const std::filesystem::path path = graph_path_argument("load", args, nargs, kwnames);
    auto database = without_interpreter_lock([&] { return load(path); });
    return make_object(graph_value_or_raise(std::move(database))).release().ptr();
  });
}

// validate(path), static: None when `validate` passes.
template <auto validate>
PyObject* graph_database_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    const std::filesystem::path path = graph_path_argument("validate", args, nargs, kwnames);
    graph_value_or_raise(without_interpreter_lock([&] { return validate(path); }));
    return nanobind::none().release().ptr();
  });
}

}  // namespace orrimund::python

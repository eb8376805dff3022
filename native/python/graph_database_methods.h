// What every graph database class shares: the methods query_nodes,
// query_equals, project_candidates, records_json, chunks_json and close,
// and the property closed. Each class describes how to reach its instance
// state with graph_database_access and takes its type slots from
// graph_database_type_slots. All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <utility>

#include "graph/database.h"
#include "python/borrow.h"
#include "python/callables.h"
#include "python/to_python.h"

namespace orrimund::python {

// How the shared methods reach one class's instance state.
struct GraphDatabaseAccess {
  // The instance's borrow flag; raises RuntimeError before __init__.
  BorrowFlag& (*flag)(PyObject* self);
  // The open database's graph, or nothing once closed. Called with the
  // flag held; the view is valid while it stays held.
  std::optional<graph::GraphCorpusView> (*view)(PyObject* self);
  // Drops the database, freeing it without the interpreter lock. Called
  // with the flag held exclusively.
  void (*release)(PyObject* self);
  // The GraphError message for a closed database.
  const char* closed_message;
};

// The access to instance states that `state_of(self)` finds, each with a
// BorrowFlag `flag` and an optional `database` that has view().
template <auto& state_of>
constexpr GraphDatabaseAccess graph_database_access(const char* closed_message) {
  return {
      [](PyObject* self) -> BorrowFlag& { return state_of(self).flag; },
      [](PyObject* self) -> std::optional<graph::GraphCorpusView> {
        const auto& database = state_of(self).database;
        if (!database)
          return std::nullopt;
        return database->view();
      },
      [](PyObject* self) {
        auto released = std::move(state_of(self).database);
        state_of(self).database.reset();
        without_interpreter_lock([&] {
          released.reset();
          return 0;
        });
      },
      closed_message,
  };
}

// The graph of an open database; raises GraphError `closed_message` once
// closed. REQUIRES: the caller holds the instance's borrow flag.
graph::GraphCorpusView open_graph_view(const GraphDatabaseAccess& access, PyObject* self);

// The shared method bodies, as FastcallFunctions given the access first.
PyObject* graph_database_query_nodes(const GraphDatabaseAccess& access, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_database_query_equals(const GraphDatabaseAccess& access, PyObject* self,
                                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_database_project_candidates(const GraphDatabaseAccess& access, PyObject* self,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* graph_database_records_json(const GraphDatabaseAccess& access, PyObject* self,
                                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_database_chunks_json(const GraphDatabaseAccess& access, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_database_close(const GraphDatabaseAccess& access, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// stats($self): chunk_stats() of the open database
// (`state_of(self).database`), computed without the interpreter lock.
template <const GraphDatabaseAccess& kAccess, auto& state_of>
PyObject* graph_database_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("stats", {}, args, nargs, kwnames, {});
    SharedBorrow borrow(kAccess.flag(self));
    open_graph_view(kAccess, self);
    const auto& database = *state_of(self).database;
    const ChunkStats stats = without_interpreter_lock([&] { return database.chunk_stats(); });
    return chunk_stats_to_py(stats).release().ptr();
  });
}

struct SharedGraphMethods {
  FastcallFunction query_nodes;
  FastcallFunction query_equals;
  FastcallFunction project_candidates;
  FastcallFunction records_json;
  FastcallFunction chunks_json;
  FastcallFunction close;
};

// The type slots of a graph database class: the shared methods with `own`
// before close, the property closed, and the class's `doc`. They live as
// long as the process, as CPython requires.
PyType_Slot* graph_database_type_slots(const GraphDatabaseAccess& access,
                                       const SharedGraphMethods& shared,
                                       std::initializer_list<PyMethodDef> own, const char* doc);

// The same with the shared methods bound to `kAccess`.
template <const GraphDatabaseAccess& kAccess>
PyType_Slot* graph_database_type_slots(std::initializer_list<PyMethodDef> own, const char* doc) {
  using Args = PyObject* const*;
  return graph_database_type_slots(
      kAccess,
      {
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_query_nodes(kAccess, self, args, nargs, kwnames);
          },
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_query_equals(kAccess, self, args, nargs, kwnames);
          },
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_project_candidates(kAccess, self, args, nargs, kwnames);
          },
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_records_json(kAccess, self, args, nargs, kwnames);
          },
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_chunks_json(kAccess, self, args, nargs, kwnames);
          },
          [](PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
            return graph_database_close(kAccess, self, args, nargs, kwnames);
          },
      },
      own, doc);
}

}  // namespace orrimund::python

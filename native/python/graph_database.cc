/*
 * Registers the Python class _GraphDatabase, whose instances hold a borrow flag and an optional
 * graph database that is emptied on close. The shared query, projection, record, chunk and close
 * methods and the closed property come from graph_database_type_slots bound to kAccess. This class
 * adds the static load and validate, plus save and stats, which reach the same state through
 * database_of. new_graph_database_object fills a fresh instance and is used both by load and by
 * the builder's build.
 */
#include "python/graph_database.h"

#include <optional>

#include "python/borrow.h"
#include "python/callables.h"
#include "python/graph_database_methods.h"
#include "python/graph_persistence_methods.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// Instance state: the flag is taken shared by reading methods and exclusively by close, and an
// empty database is what every shared method reports as the closed GraphError.
struct GraphDatabaseObject {
  BorrowFlag flag;
  std::optional<graph::GraphDatabase> database;  // absent once closed
};

// Finds this class's state by its Python name; kAccess, save and stats all use it, so they agree
// on which object they read.
GraphDatabaseObject& database_of(PyObject* self) {
  return instance_state<GraphDatabaseObject>(self, "_GraphDatabase");
}

// constexpr so it can be a template argument of graph_database_type_slots, save and stats; the
// message is what open_graph_view raises once closed.
constexpr GraphDatabaseAccess kAccess =
    graph_database_access<database_of>("graph database has been closed");

}  // namespace

void add_graph_database_class(nb::module_& module) {
  nb::class_<GraphDatabaseObject>(
      module, "_GraphDatabase",
      nb::type_slots(graph_database_type_slots<kAccess>(
          {
              method("load",
                     &graph_database_load<graph::load_graph_database, new_graph_database_object>,
                     "load(path)\n--\n\n"
                     "Open the active generation of a saved graph database, pinning it until "
                     "close().",
                     Binding::Static),
              method("validate", &graph_database_validate<graph::validate_graph_database>,
                     "validate(path)\n--\n\n"
                     "Check a saved graph database as a load would; None when it is sound.",
                     Binding::Static),
              method("save", &graph_database_save<kAccess, database_of, graph::save_graph_database>,
                     "save($self, /, path)\n--\n\n"
                     "Write the database as a new generation under `path` and make it the "
                     "active one. Returns corpus_bytes, schema_bytes and graph_bytes."),
              method("stats", &graph_database_stats<kAccess, database_of>,
                     "stats($self, /)\n--\n\n"
                     "Records, live and tombstoned chunks with their estimated bytes, and the "
                     "generation."),
          },
          "A graph database; made by _GraphDatabaseBuilder.build() or load().")));
}

// The database is moved into the optional in place, so the new instance starts open.
nb::object new_graph_database_object(graph::GraphDatabase database) {
  return new_instance<GraphDatabaseObject>(
      [&](GraphDatabaseObject& object) { object.database.emplace(std::move(database)); });
}

}  // namespace orrimund::python

#include "python/graph_database.h"

#include <optional>

#include "python/borrow.h"
#include "python/callables.h"
#include "python/graph_database_methods.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

struct GraphDatabaseObject {
  BorrowFlag flag;
  std::optional<graph::GraphDatabase> database;  // absent once closed
};

GraphDatabaseObject& database_of(PyObject* self) {
  return instance_state<GraphDatabaseObject>(self, "_GraphDatabase");
}

constexpr GraphDatabaseAccess kAccess =
    graph_database_access<database_of>("graph database has been closed");

}  // namespace

void add_graph_database_class(nb::module_& module) {
  nb::class_<GraphDatabaseObject>(
      module, "_GraphDatabase",
      nb::type_slots(graph_database_type_slots<kAccess>(
          {}, "A graph database; made by _GraphDatabaseBuilder.build().")));
}

nb::object new_graph_database_object(graph::GraphDatabase database) {
  return new_instance<GraphDatabaseObject>(
      [&](GraphDatabaseObject& object) { object.database.emplace(std::move(database)); });
}

}  // namespace orrimund::python

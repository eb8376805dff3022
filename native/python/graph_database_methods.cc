/*
 * Implements the method bodies shared by every graph database class, each given a
 * GraphDatabaseAccess that says how to reach the instance's flag, view and release. Reading
 * methods convert all Python arguments first, then take a SharedBorrow and call open_graph_view,
 * which raises GraphError once the database is closed; close instead takes an ExclusiveBorrow and
 * releases the database. Query and projection work runs without the interpreter lock while the
 * borrow keeps the view valid. graph_database_type_slots assembles the method, property and slot
 * tables CPython keeps for the life of each class.
 */
#include "python/graph_database_methods.h"

#include <array>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/model/record_json.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_conversions.h"
#include "python/graph_selection.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// Runs a converted query under its controls and wraps the result, with
// its projection onto the chunks, in a new selection.
nb::object run_query(const GraphDatabaseAccess& access, PyObject* self,
                     const graph::GraphQuery& query, const QueryControls& controls) {
  // Held for the whole function, so the view stays valid while the lambda runs without the
  // interpreter lock.
  SharedBorrow borrow(access.flag(self));
  const graph::GraphCorpusView database = open_graph_view(access, self);
  std::optional<graph::CandidateProjection> projection;
  auto result = without_interpreter_lock([&]() -> graph::GraphExpected<graph::GraphResult> {
    // The cancellation pointer is null when no token was given; execute_query_with_controls
    // applies the timeout and passes a token to the callback that runs the query.
    ORRIMUND_ASSIGN_OR_RETURN(graph::GraphResult answer,
                              graph::execute_query_with_controls(
                                  controls.cancellation ? &*controls.cancellation : nullptr,
                                  controls.timeout_ms, [&](const graph::CancellationToken* token) {
                                    return database.graph_query(query, token);
                                  }));
    // A failed projection makes the whole result an error, so the caller never gets a selection
    // without its projection.
    ORRIMUND_ASSIGN_OR_RETURN(projection, database.project_candidates(answer));
    return answer;
  });
  graph::GraphResult answer = graph_value_or_raise(std::move(result));
  return new_graph_selection_object(std::move(answer), std::move(*projection));
}

// A compact JSON text, or RuntimeError "could not encode graph result: {}".
nb::object json_text(json::Writer& writer) {
  // An encoding error is checked before take(), so a partly written array is never returned as
  // text.
  if (writer.error())
    raise_error(PyExc_RuntimeError, "could not encode graph result: " + *writer.error());
  const std::string text = writer.take();
  // checked raises if CPython failed to make the string.
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// PyList_Check also accepts list subclasses; a tuple is rejected, e.g. "record_ids must be a list,
// got tuple".
void require_list(PyObject* object, const char* name) {
  if (!PyList_Check(object)) {
    raise_error(PyExc_TypeError,
                std::string(name) + " must be a list, got " + Py_TYPE(object)->tp_name);
  }
}

}  // namespace

// Returns the view by value; it stays usable only while the caller keeps holding the borrow flag.
graph::GraphCorpusView open_graph_view(const GraphDatabaseAccess& access, PyObject* self) {
  std::optional<graph::GraphCorpusView> view = access.view(self);
  if (!view)
    raise_error(exception_class(PyExceptionClass::GraphError), access.closed_message);
  return *view;
}

// Every argument, including the docstring's keyword-only cancellation and timeout_ms, is converted
// before any borrow is taken, so a bad argument raises without touching the database.
PyObject* graph_database_query_nodes(const GraphDatabaseAccess& access, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"nodes"},
                                                {"traversals"},
                                                {"limits"},
                                                {"cancellation", true, false},
                                                {"timeout_ms", true, false}};
    PyObject* values[5];
    bind_arguments("query_nodes", kParameters, args, nargs, kwnames, values);
    graph::GraphQuery query;
    // The walk starts from the given nodes rather than from a field match.
    query.seed = graph::NodesSeed{parse_graph_nodes(values[0])};
    query.traversals = parse_traversals(values[1]);
    parse_limits(values[2], query);
    const QueryControls controls = parse_query_controls(values[3], values[4]);
    return run_query(access, self, query, controls).release().ptr();
  });
}

// Like query_nodes, but the seed is every node of node_type whose field equals one of the values.
PyObject* graph_database_query_equals(const GraphDatabaseAccess& access, PyObject* self,
                                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"node_type"},
                                                {"field"},
                                                {"values"},
                                                {"traversals"},
                                                {"limits"},
                                                {"cancellation", true, false},
                                                {"timeout_ms", true, false}};
    PyObject* values[7];
    bind_arguments("query_equals", kParameters, args, nargs, kwnames, values);
    graph::EqualsSeed seed;
    seed.node_type = std::string(utf8_argument(values[0], "node_type"));
    // The node type is checked before the field and values are parsed, so an unknown type is
    // reported first.
    graph_value_or_raise(graph::check_node_type(seed.node_type));
    seed.field = parse_field_path(values[1]);
    seed.values = parse_equality_values(values[2]);
    graph::GraphQuery query;
    query.seed = std::move(seed);
    query.traversals = parse_traversals(values[3]);
    parse_limits(values[4], query);
    const QueryControls controls = parse_query_controls(values[5], values[6]);
    return run_query(access, self, query, controls).release().ptr();
  });
}

// The filter and the selection are read before the borrow; the shared_ptr keeps the selection's
// result alive during the unlocked projection.
PyObject* graph_database_project_candidates(const GraphDatabaseAccess& access, PyObject* self,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"selection"}, {"where", true, false}};
    PyObject* values[2];
    bind_arguments("project_candidates", kParameters, args, nargs, kwnames, values);
    const std::optional<Filter> filter = parse_optional_filter(values[1]);
    const std::shared_ptr<const graph::GraphResult> result = selection_result_of(values[0]);
    SharedBorrow borrow(access.flag(self));
    const graph::GraphCorpusView database = open_graph_view(access, self);
    auto projection = without_interpreter_lock([&] {
      // A null filter pointer stands for where=None.
      return database.project_candidate_identities(*result, filter ? &*filter : nullptr);
    });
    return projection_to_py(graph_value_or_raise(std::move(projection))).release().ptr();
  });
}

// All IDs are parsed before any JSON is written, so a bad ID raises before output starts; the
// array has one entry per ID in input order, e.g. ["a", "missing", "a"] gives [record a, null,
// record a].
PyObject* graph_database_records_json(const GraphDatabaseAccess& access, PyObject* self,
                                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"record_ids"}};
    PyObject* values[1];
    bind_arguments("records_json", kParameters, args, nargs, kwnames, values);
    SharedBorrow borrow(access.flag(self));
    const graph::GraphCorpusView database = open_graph_view(access, self);
    require_list(values[0], "record_ids");
    std::vector<RecordId> ids;
    for_each_list_item(values[0], [&](PyObject* item) {
      ids.push_back(value_or_raise(RecordId::create(utf8_argument(item, "record_ids"))));
    });
    // Looked up in the record store of the open corpus view, valid while the borrow is held.
    const RecordStore::Records& records = database.corpus().record_store().records();
    json::Writer writer;
    writer.begin_array();
    for (const RecordId& id : ids) {
      const auto found = records.find(id);
      if (found == records.end())
        writer.null();
      else
        write_record(writer, found->second);
    }
    writer.end_array();
    return json_text(writer).release().ptr();
  });
}

// IDs are converted inside the loop, so a bad item raises part way through and the half-written
// writer is dropped with the exception.
PyObject* graph_database_chunks_json(const GraphDatabaseAccess& access, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"chunk_ids"}};
    PyObject* values[1];
    bind_arguments("chunks_json", kParameters, args, nargs, kwnames, values);
    SharedBorrow borrow(access.flag(self));
    const graph::GraphCorpusView database = open_graph_view(access, self);
    require_list(values[0], "chunk_ids");
    json::Writer writer;
    writer.begin_array();
    for_each_list_item(values[0], [&](PyObject* item) {
      // chunk_row gives nullptr for an unknown ID, written as null so positions still match the
      // input list.
      const StoredChunk* chunk = database.corpus().chunk_row(unsigned_argument(item, "chunk_ids"));
      if (chunk == nullptr)
        writer.null();
      else
        write_stored_chunk(writer, *chunk);
    });
    writer.end_array();
    return json_text(writer).release().ptr();
  });
}

// The exclusive borrow ensures no reader holds the view while the database is dropped; a second
// close finds the optional already empty and also returns None.
PyObject* graph_database_close(const GraphDatabaseAccess& access, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("close", {}, args, nargs, kwnames, {});
    ExclusiveBorrow borrow(access.flag(self));
    access.release(self);
    return nb::none().release().ptr();
  });
}

namespace {

// The closure is the class's GraphDatabaseAccess.
PyObject* graph_database_closed(PyObject* self, void* closure) {
  // closed is True exactly when view() finds no database; a shared borrow is taken so it cannot
  // race with close.
  return translate_exceptions([&]() -> PyObject* {
    const auto& access = *static_cast<const GraphDatabaseAccess*>(closure);
    SharedBorrow borrow(access.flag(self));
    return nb::bool_(!access.view(self)).release().ptr();
  });
}

}  // namespace

// Each call appends a new Tables to a static std::list, whose elements never move when more are
// added, so the pointers handed to CPython stay valid; a vector could reallocate and leave them
// dangling.
PyType_Slot* graph_database_type_slots(const GraphDatabaseAccess& access,
                                       const SharedGraphMethods& shared,
                                       std::initializer_list<PyMethodDef> own, const char* doc) {
  // CPython keeps pointers into these tables; they are never freed.
  struct Tables {
    std::vector<PyMethodDef> methods;
    std::array<PyGetSetDef, 2> properties;
    std::array<PyType_Slot, 4> slots;
  };
  static std::list<Tables> kept;
  Tables& tables = kept.emplace_back();
  // Order in the table: the five shared methods, then the class's own, then close, then the end
  // marker.
  tables.methods = {
      method("query_nodes", shared.query_nodes,
             "query_nodes($self, /, nodes, traversals, limits, *, cancellation=None, "
             "timeout_ms=None)\n--\n\n"
             "Walk from the given (node_type, record_id, chunk_key) nodes over the (relationship, "
             "direction, min_hops, max_hops) steps, within (max_hops, max_visited, max_results, "
             "max_working_bytes). Returns a _GraphSelection."),
      method("query_equals", shared.query_equals,
             "query_equals($self, /, node_type, field, values, traversals, limits, *, "
             "cancellation=None, timeout_ms=None)\n--\n\n"
             "As query_nodes, from the nodes of node_type whose queryable field equals any of "
             "values."),
      method("project_candidates", shared.project_candidates,
             "project_candidates($self, /, selection, *, where=None)\n--\n\n"
             "The chunks a selection's matches project onto, filtered by `where`."),
      method("records_json", shared.records_json,
             "records_json($self, /, record_ids)\n--\n\n"
             "A JSON array of the stored records, null for an unknown ID."),
      method("chunks_json", shared.chunks_json,
             "chunks_json($self, /, chunk_ids)\n--\n\n"
             "A JSON array of the stored chunks, null for an unknown ID."),
  };
  // The class's own methods go before close.
  tables.methods.insert(tables.methods.end(), own.begin(), own.end());
  tables.methods.push_back(
      method("close", shared.close,
             "close($self, /)\n--\n\nRelease the database; later calls raise GraphError."));
  // CPython stops reading the method table at this all-empty entry.
  tables.methods.push_back(kEndOfMethods);
  // The closure carries the access to graph_database_closed; the const_cast is needed because
  // PyGetSetDef's closure is a non-const void pointer, and the access must outlive the class.
  tables.properties = {{
      {"closed", &graph_database_closed, nullptr, "True after close().",
       const_cast<GraphDatabaseAccess*>(&access)},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  }};
  // The slots point into this same Tables entry, so methods and properties live as long as the
  // slots.
  tables.slots = {{
      {Py_tp_methods, tables.methods.data()},
      {Py_tp_getset, tables.properties.data()},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  }};
  return tables.slots.data();
}

}  // namespace orrimund::python

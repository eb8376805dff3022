/*
 * Python type _GraphRetrievalDatabase over an optional GraphRetrievalDatabase that is emptied when
 * the database is closed. Each search method binds and parses its arguments, takes a shared
 * borrow, checks that the database is open, then resolves an optional _GraphSelection into its
 * shared value. The search runs without the interpreter lock, along one of three paths: the whole
 * database; the projection stored in the selection, when the selection's storage is this
 * database's; or the selection's raw result otherwise. Hits are converted with their stored
 * chunks. load, validate, save and stats come from the shared graph-database templates, which use
 * kAccess.
 */
#include "python/graph_retrieval_database.h"

#include <memory>
#include <optional>
#include <vector>

#include "python/borrow.h"
#include "python/callables.h"
#include "python/chunk_embeddings.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_database_methods.h"
#include "python/graph_persistence_methods.h"
#include "python/graph_selection.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

struct GraphRetrievalDatabaseObject {
  BorrowFlag flag;
  // Every method reaches the database through open_graph_view, which refuses it once it is empty.
  std::optional<graph::GraphRetrievalDatabase> database;  // absent once closed
};

GraphRetrievalDatabaseObject& database_of(PyObject* self) {
  return instance_state<GraphRetrievalDatabaseObject>(self, "_GraphRetrievalDatabase");
}

// Compile-time access descriptor pairing database_of with the closed-database message; the shared
// method templates and open_graph_view take it.
constexpr GraphDatabaseAccess kAccess =
    graph_database_access<database_of>("graph retrieval database has been closed");

// A `selection` argument: nothing for None or omitted, else it must be a
// _GraphSelection (checked with the other arguments; whether it is closed
// is checked after the database).
PyObject* optional_selection(PyObject* object) {
  // nullptr means the keyword was omitted. Both that and None mean a search with no selection.
  if (object == nullptr || object == Py_None)
    return nullptr;
  // A type check only. This runs while the arguments are parsed, before the database is borrowed.
  check_graph_selection(object);
  return object;
}

// Whether the selection's projection is this database's: each graph's
// storage belongs to one database, which never changes once built.
bool made_here(const graph::GraphRetrievalDatabase& database,
               const GraphSelectionValue& selection) {
  // When the storage values match, the projection computed when the query ran belongs to this
  // database and can be reused. Otherwise the search must work from the selection's result.
  return selection.result.storage == database.engine().storage;
}

// Runs search(database, selection) without the interpreter lock,
// `selection` being the selection's value or null without one, and converts
// each hit with convert(hit, its stored chunk). A closed database is
// reported before a closed selection.
template <typename Search, typename Convert>
PyObject* search_database(PyObject* self, PyObject* selection, Search&& search, Convert&& convert) {
  GraphRetrievalDatabaseObject& object = database_of(self);
  // The borrow is held for the whole call, so the database stays borrowed through the unlocked
  // search and the conversion of hits.
  SharedBorrow borrow(object.flag);
  // Checked before the selection is resolved, so a closed database is reported ahead of a closed
  // selection.
  open_graph_view(kAccess, self);
  const graph::GraphRetrievalDatabase& database = *object.database;
  // This copy of the shared value keeps the result and projection alive through the unlocked
  // search, even if the selection is closed meanwhile.
  const std::shared_ptr<const GraphSelectionValue> value =
      selection ? selection_value_of(selection) : nullptr;
  auto hits = without_interpreter_lock([&] { return search(database, value.get()); });
  nb::list converted;
  // A search failure is raised here, after the interpreter lock is back.
  for (const auto& hit : graph_value_or_raise(std::move(hits)))
    converted.append(convert(hit, database.retrieval().chunk(hit.chunk_id)));
  return converted.release().ptr();
}

PyObject* database_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embedding"}, {"limit", true, false}, {"where", true, false}, {"selection", true, false}};
    PyObject* values[4];
    bind_arguments("search", kParameters, args, nargs, kwnames, values);
    // Parsed before the database is touched, so malformed arguments raise before any closed-state
    // error.
    const SearchQuery query = search_arguments(values[0], values[1], values[2]);
    return search_database(
        self, optional_selection(values[3]),
        [&](const graph::GraphRetrievalDatabase& database, const GraphSelectionValue* selection) {
          // Three paths, as in made_here: no selection searches everything; a selection made by
          // this database reuses its projection; any other selection is searched through its
          // result.
          if (selection == nullptr)
            return database.semantic_search(query);
          if (made_here(database, *selection))
            return database.semantic_search_in_projection(query, selection->projection);
          return database.semantic_search_in_selection(query, selection->result);
        },
        search_hit_to_py);
  });
}

PyObject* database_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embeddings"}, {"limit", true, false}, {"where", true, false}, {"selection", true, false}};
    PyObject* values[4];
    bind_arguments("search_batch", kParameters, args, nargs, kwnames, values);
    // Accepts a 2-D float array; each row is one query.
    const EmbeddingRows embeddings(values[0]);
    BatchSearchQuery query;
    query.embeddings = embeddings.batch();
    query.limit = limit_argument(values[1]);
    query.filter = parse_optional_filter(values[2]);
    // Types are checked with the other arguments; the selection's closed state is checked after
    // the database's, as in search_database.
    PyObject* selection = optional_selection(values[3]);
    GraphRetrievalDatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    open_graph_view(kAccess, self);
    const graph::GraphRetrievalDatabase& database = *object.database;
    const std::shared_ptr<const GraphSelectionValue> value =
        selection ? selection_value_of(selection) : nullptr;
    // The same three-way choice as search, applied to all rows in one call.
    auto results = without_interpreter_lock([&] {
      if (value == nullptr)
        return database.semantic_search_batch(query);
      if (made_here(database, *value))
        return database.semantic_search_batch_in_projection(query, value->projection);
      return database.semantic_search_batch_in_selection(query, value->result);
    });
    // One list of hits per query row, each hit given its stored chunk through the ID lookup below.
    return search_hit_lists_to_py(graph_value_or_raise(std::move(results)),
                                  [&](uint64_t id) { return database.retrieval().chunk(id); })
        .release()
        .ptr();
  });
}

PyObject* database_hybrid_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"text"},
        {"embedding"},
        {"limit", true, false},
        {"where", true, false},
        {"selection", true, false},
        {"vector_candidates", true, false},
        {"keyword_candidates", true, false},
        {"alpha", true, false},
    };
    PyObject* values[8];
    bind_arguments("hybrid_search", kParameters, args, nargs, kwnames, values);
    // values[4] (selection) is left out here and handled by optional_selection.
    const HybridArguments hybrid = hybrid_arguments(values[0], values[1], values[2], values[3],
                                                    values[5], values[6], values[7]);
    return search_database(
        self, optional_selection(values[4]),
        [&](const graph::GraphRetrievalDatabase& database, const GraphSelectionValue* selection) {
          if (selection == nullptr)
            return database.hybrid_search(hybrid.query);
          if (made_here(database, *selection))
            return database.hybrid_search_in_projection(hybrid.query, selection->projection);
          return database.hybrid_search_in_selection(hybrid.query, selection->result);
        },
        [&](const HybridHit& hit, const StoredChunk* chunk) {
          // alpha is passed on so the converted hit can carry its fusion weights.
          return hybrid_hit_to_py(hit, chunk, hybrid.alpha);
        });
  });
}

PyObject* database_chunk_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"chunk_ids"}};
    PyObject* values[1];
    bind_arguments("chunk_embeddings", kParameters, args, nargs, kwnames, values);
    // Parsed before the borrow, so a bad ID list raises before any closed-database error.
    const std::vector<uint64_t> chunk_ids = chunk_ids_argument(values[0]);
    GraphRetrievalDatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    open_graph_view(kAccess, self);
    // Vectors are read from the database's retrieval index.
    return chunk_embeddings_to_py(object.database->retrieval().index(), chunk_ids).release().ptr();
  });
}

}  // namespace

void add_graph_retrieval_database_class(nb::module_& module) {
  // The generic graph-database slots, given kAccess, are combined with the search and embedding
  // methods listed here.
  PyType_Slot* slots = graph_database_type_slots<kAccess>(
      {
          method("load",
                 &graph_database_load<graph::load_graph_retrieval_database,
                                      new_graph_retrieval_database_object>,
                 "load(path)\n--\n\n"
                 "Open the active generation of a saved graph retrieval database, pinning it "
                 "until close().",
                 Binding::Static),
          method("validate", &graph_database_validate<graph::validate_graph_retrieval_database>,
                 "validate(path)\n--\n\n"
                 "Check a saved graph retrieval database as a load would; None when it is sound.",
                 Binding::Static),
          method("save",
                 &graph_database_save<kAccess, database_of, graph::save_graph_retrieval_database>,
                 "save($self, /, path)\n--\n\n"
                 "Write the database as a new generation under `path` and make it the active "
                 "one. Returns corpus_bytes (0), schema_bytes and graph_bytes."),
          method("stats", &graph_database_stats<kAccess, database_of>,
                 "stats($self, /)\n--\n\n"
                 "Records, live and tombstoned chunks with their estimated bytes, and the "
                 "generation."),
          method("chunk_embeddings", &database_chunk_embeddings,
                 "chunk_embeddings($self, /, chunk_ids)\n--\n\n"
                 "The stored vectors of live chunks as a float32 array, one row per ID."),
          method("search", &database_search,
                 "search($self, /, embedding, *, limit=10, where=None, selection=None)\n--\n\n"
                 "Exact vector search, best first; with a selection, among the chunks its "
                 "matches project onto."),
          method("search_batch", &database_search_batch,
                 "search_batch($self, /, embeddings, *, limit=10, where=None, "
                 "selection=None)\n--\n\n"
                 "search() for each row of a 2-D float array of query embeddings, in one pass "
                 "over the stored vectors; one list of hits per row."),
          method("hybrid_search", &database_hybrid_search,
                 "hybrid_search($self, /, text, embedding, *, limit=10, where=None, "
                 "selection=None, vector_candidates=None, keyword_candidates=None, "
                 "alpha=0.6)\n--\n\n"
                 "Vector and keyword search fused by weights alpha and 1 - alpha, with score "
                 "traces; with a selection, among the chunks its matches project onto."),
      },
      "A graph database whose chunks carry embeddings; made by "
      "_GraphRetrievalDatabaseBuilder.build() or load().");
  nb::class_<GraphRetrievalDatabaseObject>(module, "_GraphRetrievalDatabase",
                                           nb::type_slots(slots));
}

nb::object new_graph_retrieval_database_object(graph::GraphRetrievalDatabase database) {
  // Constructs the instance state first, then moves the database into its empty optional.
  return new_instance<GraphRetrievalDatabaseObject>(
      [&](GraphRetrievalDatabaseObject& object) { object.database.emplace(std::move(database)); });
}

}  // namespace orrimund::python

/*
 * Exposes a core RetrievalDatabase to Python as the type _RetrievalDatabase, written as raw C API
 * vector-call methods. Each instance method binds its arguments, takes a borrow on the instance's
 * flag (shared for reads, exclusive for close), checks the database is still open, runs the core
 * work with the interpreter lock released and then builds Python results with the lock held again.
 * Core failures come back as result values that value_or_raise turns into Python exceptions, and
 * translate_exceptions converts C++ exceptions at each entry point. Once close() empties the
 * state, each instance method except close() and the closed property raises RuntimeError.
 */
#include "python/retrieval_database.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "python/borrow.h"
#include "python/callables.h"
#include "python/chunk_embeddings.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// The RuntimeError message raised by open_database for a closed instance.
constexpr const char* kClosed = "retrieval database has been closed";

// The instance state of a _RetrievalDatabase; the database is absent once
// closed.
struct DatabaseObject {
  BorrowFlag flag;
  // Engaged from new_retrieval_database_object until close() resets it.
  std::optional<RetrievalDatabase> database;
};

DatabaseObject& database_of(PyObject* self) {
  return instance_state<DatabaseObject>(self, "_RetrievalDatabase");
}

// Each caller takes its borrow before calling this, so the open check and the later use of the
// reference happen under the same borrow.
const RetrievalDatabase& open_database(const DatabaseObject& object) {
  if (!object.database)
    raise_error(PyExc_RuntimeError, kClosed);
  return *object.database;
}

// Static method: the path is converted while the lock is held, only RetrievalDatabase::load runs
// without it, and a load failure is raised by value_or_raise before any Python object is made.
PyObject* database_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path"}};
    PyObject* values[1];
    bind_arguments("load", kParameters, args, nargs, kwnames, values);
    const std::filesystem::path path = path_argument(values[0], "path");
    auto database = without_interpreter_lock([&] { return RetrievalDatabase::load(path); });
    return new_retrieval_database_object(value_or_raise(std::move(database))).release().ptr();
  });
}

// Static method returning None. The database is loaded and destroyed inside the unlocked lambda,
// so only the error, if any, comes back across the lock boundary and no _RetrievalDatabase is
// created.
PyObject* database_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path"}};
    PyObject* values[1];
    bind_arguments("validate", kParameters, args, nargs, kwnames, values);
    const std::filesystem::path path = path_argument(values[0], "path");
    std::optional<OrrimundError> failure = without_interpreter_lock([&] {
      auto database = RetrievalDatabase::load(path);
      return database ? std::nullopt : std::optional<OrrimundError>(std::move(database).error());
    });
    if (failure)
      raise_core_error(std::move(*failure));
    return nb::none().release().ptr();
  });
}

// Holds a shared borrow for the whole save and returns the file sizes that save reports, converted
// to a Python object.
PyObject* database_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path"}};
    PyObject* values[1];
    bind_arguments("save", kParameters, args, nargs, kwnames, values);
    const std::filesystem::path path = path_argument(values[0], "path");
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    const IndexFileSizeReport report =
        value_or_raise(without_interpreter_lock([&] { return database.save(path); }));
    return file_size_report_to_py(report).release().ptr();
  });
}

// The query is built from the Python arguments before the borrow is taken, so argument errors
// raise without touching the instance.
PyObject* database_semantic_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embedding"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("semantic_search", kParameters, args, nargs, kwnames, values);
    const SearchQuery query = search_arguments(values[0], values[1], values[2]);
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    const std::vector<SearchHit> hits =
        value_or_raise(without_interpreter_lock([&] { return database.semantic_search(query); }));
    // Chunk lookups and list building run after the lock is reacquired, because they create Python
    // objects, and the borrow still held keeps the database in place for database.chunk; hits keep
    // the order the core search returned.
    nb::list result;
    for (const SearchHit& hit : hits)
      result.append(search_hit_to_py(hit, database.chunk(hit.chunk_id)));
    return result.release().ptr();
  });
}

PyObject* database_semantic_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embeddings"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("semantic_search_batch", kParameters, args, nargs, kwnames, values);
    // The rows object stays alive until the function returns, covering the unlocked batch search
    // that uses query.embeddings.
    const EmbeddingRows embeddings(values[0]);
    BatchSearchQuery query;
    query.embeddings = embeddings.batch();
    query.limit = limit_argument(values[1]);
    query.filter = parse_optional_filter(values[2]);
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    const auto results = value_or_raise(
        without_interpreter_lock([&] { return database.semantic_search_batch(query); }));
    // Produces one list of hits per query row, with each hit's chunk fetched through the callback
    // by its ID.
    return search_hit_lists_to_py(results, [&](uint64_t id) { return database.chunk(id); })
        .release()
        .ptr();
  });
}

// Argument binding for this method lives in hybrid_search_arguments; alpha is kept beside the
// query so each hit can be converted with it for its score trace.
PyObject* database_hybrid_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    const HybridArguments hybrid = hybrid_search_arguments(args, nargs, kwnames);
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    const std::vector<HybridHit> hits = value_or_raise(
        without_interpreter_lock([&] { return database.hybrid_search(hybrid.query); }));
    nb::list result;
    for (const HybridHit& hit : hits)
      result.append(hybrid_hit_to_py(hit, database.chunk(hit.chunk_id), hybrid.alpha));
    return result.release().ptr();
  });
}

PyObject* database_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("stats", {}, args, nargs, kwnames, {});
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    // chunk_stats returns its value directly, so there is no value_or_raise here, unlike the
    // searches.
    const ChunkStats stats =
        without_interpreter_lock([&] { return database.index().chunk_stats(); });
    return chunk_stats_to_py(stats).release().ptr();
  });
}

// Unlike the searches, this runs entirely with the interpreter lock held, since
// chunk_embeddings_to_py reads the index and builds the Python array in one step.
PyObject* database_chunk_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"chunk_ids"}};
    PyObject* values[1];
    bind_arguments("chunk_embeddings", kParameters, args, nargs, kwnames, values);
    const std::vector<uint64_t> chunk_ids = chunk_ids_argument(values[0]);
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    return chunk_embeddings_to_py(database.index(), chunk_ids).release().ptr();
  });
}

// The exclusive borrow is taken before the reset. Resetting an already empty optional does
// nothing, so a second close() also returns None.
PyObject* database_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("close", {}, args, nargs, kwnames, {});
    DatabaseObject& object = database_of(self);
    ExclusiveBorrow borrow(object.flag);
    object.database.reset();
    return nb::none().release().ptr();
  });
}

PyObject* database_closed(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    // close() runs with the interpreter lock held, so reading the state
    // under the lock needs no borrow.
    return nb::bool_(!database_of(self).database).release().ptr();
  });
}

// ---- Type slots ----

PyMethodDef g_methods[] = {
    method("load", &database_load,
           "load(path)\n--\n\n"
           "Load a database saved in an index directory.",
           Binding::Static),
    method("validate", &database_validate,
           "validate(path)\n--\n\n"
           "Load a saved database completely and discard it; raises what loading raises.",
           Binding::Static),
    method("save", &database_save,
           "save($self, /, path)\n--\n\n"
           "Save as an index directory; returns the sizes of its files."),
    method("semantic_search", &database_semantic_search,
           "semantic_search($self, /, embedding, *, limit=10, where=None)\n--\n\n"
           "Exact vector search, best first."),
    method("semantic_search_batch", &database_semantic_search_batch,
           "semantic_search_batch($self, /, embeddings, *, limit=10, where=None)\n--\n\n"
           "semantic_search() for each row of a 2-D float array of query embeddings, in one "
           "pass over the stored vectors; one list of hits per row."),
    method("hybrid_search", &database_hybrid_search,
           "hybrid_search($self, /, text, embedding, *, limit=10, where=None, "
           "vector_candidates=None, keyword_candidates=None, alpha=0.6)\n--\n\n"
           "Vector and keyword search fused by weights alpha and 1 - alpha, with score traces."),
    method("stats", &database_stats,
           "stats($self, /)\n--\n\n"
           "Records, live and tombstoned chunks with their estimated bytes, and the generation."),
    method("chunk_embeddings", &database_chunk_embeddings,
           "chunk_embeddings($self, /, chunk_ids)\n--\n\n"
           "The stored vectors of live chunks as a float32 array, one row per ID."),
    method("close", &database_close,
           "close($self, /)\n--\n\n"
           "Release the database and its memory; later calls do nothing."),
    kEndOfMethods,
};

// Only a getter is given, so closed is read-only from Python.
PyGetSetDef g_properties[] = {
    {"closed", &database_closed, nullptr, "Whether close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No init slot is listed; the instances made here come from new_retrieval_database_object, used by
// load() and the builder's build().
PyType_Slot g_slots[] = {
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc,
     const_cast<char*>("A searchable retrieval database, made by "
                       "_RetrievalDatabaseBuilder.build() or _RetrievalDatabase.load().")},
    {0, nullptr},
};

}  // namespace

void add_retrieval_database_class(nb::module_& module) {
  nb::class_<DatabaseObject>(module, "_RetrievalDatabase", nb::type_slots(g_slots));
}

// new_instance runs the lambda on the fresh state, moving the database into the optional, so the
// object starts open.
nb::object new_retrieval_database_object(RetrievalDatabase database) {
  return new_instance<DatabaseObject>(
      [&](DatabaseObject& object) { object.database.emplace(std::move(database)); });
}

}  // namespace orrimund::python

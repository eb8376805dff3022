#include "python/retrieval_database.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/retrieval/retrieval_batch_json.h"
#include "core/retrieval/retrieval_database.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/conversions.h"
#include "python/errors.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

constexpr const char* kConsumed = "retrieval builder has already been consumed";
constexpr const char* kClosed = "retrieval database has been closed";

// The instance state of a _RetrievalDatabaseBuilder. The builder is absent
// once build() was called; the reader keeps its parser's buffers from one
// add() to the next while the builder lives.
struct BuilderObject {
  BorrowFlag flag;
  std::optional<RetrievalDatabaseBuilder> builder;
  std::unique_ptr<RetrievalBatchReader> reader;
};

// The instance state of a _RetrievalDatabase; the database is absent once
// closed.
struct DatabaseObject {
  BorrowFlag flag;
  std::optional<RetrievalDatabase> database;
};

template <typename Object>
Object& object_of(PyObject* self, const char* class_name) {
  if (!nb::inst_ready(self))
    raise_error(PyExc_RuntimeError, std::string(class_name) + " is not initialised");
  return *nb::inst_ptr<Object>(self);
}

BuilderObject& builder_of(PyObject* self) {
  return object_of<BuilderObject>(self, "_RetrievalDatabaseBuilder");
}

DatabaseObject& database_of(PyObject* self) {
  return object_of<DatabaseObject>(self, "_RetrievalDatabase");
}

RetrievalDatabaseBuilder& open_builder(BuilderObject& object) {
  if (!object.builder)
    raise_error(PyExc_RuntimeError, kConsumed);
  return *object.builder;
}

const RetrievalDatabase& open_database(const DatabaseObject& object) {
  if (!object.database)
    raise_error(PyExc_RuntimeError, kClosed);
  return *object.database;
}

nb::object new_database_object(RetrievalDatabase database) {
  nb::object instance = nb::inst_alloc(nb::type<DatabaseObject>());
  DatabaseObject* object = new (nb::inst_ptr<DatabaseObject>(instance)) DatabaseObject();
  object->database.emplace(std::move(database));
  nb::inst_mark_ready(instance);
  return instance;
}

nb::object id_list(const std::vector<uint64_t>& ids) {
  nb::list list;
  for (uint64_t id : ids)
    list.append(nb::int_(id));
  return list;
}

// ---- _RetrievalDatabaseBuilder ----

int builder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return translate_exceptions([&]() -> PyObject* {
           static constexpr Parameter kParameters[] = {
               {"corpus_id"}, {"metric", false, false}, {"encoding", false, false}};
           PyObject* values[3];
           bind_tuple_arguments("_RetrievalDatabaseBuilder", kParameters, args, kwargs, values);
           CorpusId corpus_id =
               value_or_raise(CorpusId::create(utf8_argument(values[0], "corpus_id")));
           const VectorMetric metric =
               values[1] ? parse_metric(utf8_argument(values[1], "metric")) : VectorMetric::Cosine;
           const VectorEncoding encoding =
               values[2] ? parse_encoding(utf8_argument(values[2], "encoding"))
                         : VectorEncoding::I8ScalarQuantized;
           if (!nb::inst_ready(self)) {
             new (nb::inst_ptr<BuilderObject>(self)) BuilderObject();
             nb::inst_mark_ready(self);
           }
           BuilderObject& object = *nb::inst_ptr<BuilderObject>(self);
           ExclusiveBorrow borrow(object.flag);
           object.builder.emplace(std::move(corpus_id), metric, encoding);
           return Py_None;  // borrowed: only compared with nullptr below
         }) == nullptr
             ? -1
             : 0;
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"records_json"}};
    PyObject* values[1];
    bind_arguments("add", kParameters, args, nargs, kwnames, values);
    // The text stays valid without the interpreter lock: it is cached in
    // the str object, which the caller holds for the whole call.
    const std::string_view text = utf8_argument(values[0], "records_json");
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);

    // The text is read whole before anything is written, and before the
    // builder's state is looked at.
    std::optional<json::ReadError> malformed;
    bool consumed = false;
    std::optional<OrrimundError> failure;
    std::vector<std::vector<uint64_t>> written;
    without_interpreter_lock([&] {
      std::unique_ptr<RetrievalBatchReader> scratch;
      RetrievalBatchReader* reader = object.reader.get();
      if (reader == nullptr) {
        scratch = std::make_unique<RetrievalBatchReader>();
        reader = scratch.get();
        if (object.builder)
          object.reader = std::move(scratch);
      }
      auto batches = reader->read(text);
      if (!batches) {
        malformed.emplace(std::move(batches).error());
        return 0;
      }
      if (!object.builder) {
        consumed = true;
        return 0;
      }
      written.reserve(batches->size());
      for (RetrievalRecordBatch& batch : *batches) {
        auto ids = object.builder->upsert_record(
            std::move(batch.record), std::move(batch.projected_metadata), std::move(batch.chunks));
        if (!ids) {
          failure.emplace(std::move(ids).error());
          break;
        }
        written.push_back(std::move(*ids));
      }
      return 0;
    });
    if (malformed)
      raise_error(PyExc_ValueError, "invalid retrieval records: " + malformed->message);
    if (consumed)
      raise_error(PyExc_RuntimeError, kConsumed);
    if (failure)
      raise_core_error(std::move(*failure));

    nb::list result;
    for (const std::vector<uint64_t>& ids : written)
      result.append(id_list(ids));
    return result.release().ptr();
  });
}

PyObject* builder_upsert_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"document_id"}, {"text"}, {"metadata"}, {"embedding"}};
    PyObject* values[4];
    bind_arguments("upsert_document", kParameters, args, nargs, kwnames, values);
    Document document;
    document.id = std::string(utf8_argument(values[0], "document_id"));
    document.content = std::string(utf8_argument(values[1], "text"));
    document.metadata = parse_metadata(values[2]);
    std::vector<float> embedding = EmbeddingArgument(values[3], "embedding").take_vector();
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);
    RetrievalDatabaseBuilder& builder = open_builder(object);
    const std::vector<uint64_t> ids = value_or_raise(without_interpreter_lock(
        [&] { return builder.upsert_document(document, std::move(embedding)); }));
    return id_list(ids).release().ptr();
  });
}

PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("build", {}, args, nargs, kwnames, {});
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);
    open_builder(object);
    // Consumed from here on, whether or not building succeeds.
    std::optional<RetrievalDatabaseBuilder> builder = std::move(object.builder);
    object.builder.reset();
    std::unique_ptr<RetrievalBatchReader> reader = std::move(object.reader);
    auto database = without_interpreter_lock([&] {
      reader.reset();
      return std::move(*builder).build();
    });
    return new_database_object(value_or_raise(std::move(database))).release().ptr();
  });
}

PyObject* builder_dimension(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    BuilderObject& object = builder_of(self);
    SharedBorrow borrow(object.flag);
    const std::optional<uint64_t> dimension =
        object.builder ? object.builder->dimension() : std::nullopt;
    if (!dimension)
      return nb::none().release().ptr();
    return PyLong_FromUnsignedLongLong(*dimension);
  });
}

// ---- _RetrievalDatabase ----

PyObject* database_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path"}};
    PyObject* values[1];
    bind_arguments("load", kParameters, args, nargs, kwnames, values);
    const std::filesystem::path path = path_argument(values[0], "path");
    auto database = without_interpreter_lock([&] { return RetrievalDatabase::load(path); });
    return new_database_object(value_or_raise(std::move(database))).release().ptr();
  });
}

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

PyObject* database_semantic_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embedding"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("semantic_search", kParameters, args, nargs, kwnames, values);
    SearchQuery query;
    query.embedding = EmbeddingArgument(values[0], "embedding").take_vector();
    query.limit = limit_argument(values[1]);
    query.filter = parse_optional_filter(values[2]);
    DatabaseObject& object = database_of(self);
    SharedBorrow borrow(object.flag);
    const RetrievalDatabase& database = open_database(object);
    const std::vector<SearchHit> hits =
        value_or_raise(without_interpreter_lock([&] { return database.semantic_search(query); }));
    nb::list result;
    for (const SearchHit& hit : hits)
      result.append(search_hit_to_py(hit, database.chunk(hit.chunk_id)));
    return result.release().ptr();
  });
}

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

template <typename Method>
PyCFunction fastcall(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef g_builder_methods[] = {
    {"add", fastcall(&builder_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, /, records_json)\n--\n\n"
     "Upsert a JSON array of record batches, each {\"record\": record, \"projected_metadata\": "
     "{key: value} (optional), \"chunks\": [{\"key\": str, \"text\": str, \"embedding\": "
     "[float], \"metadata\": {key: value} (optional)}]}. Returns each batch's new chunk IDs, in "
     "array order."},
    {"upsert_document", fastcall(&builder_upsert_document), METH_FASTCALL | METH_KEYWORDS,
     "upsert_document($self, /, document_id, text, metadata, embedding)\n--\n\n"
     "Upsert a document as a record with one chunk; returns the new chunk ID in a list."},
    {"build", fastcall(&builder_build), METH_FASTCALL | METH_KEYWORDS,
     "build($self, /)\n--\n\n"
     "The retrieval database. Consumes the builder, even when building fails."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_builder_properties[] = {
    {"dimension", &builder_dimension, nullptr,
     "The embedding dimension, fixed by the first record with chunks; None before it and after "
     "build().",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_builder_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&builder_init)},
    {Py_tp_methods, g_builder_methods},
    {Py_tp_getset, g_builder_properties},
    {Py_tp_doc,
     const_cast<char*>(
         "_RetrievalDatabaseBuilder(corpus_id, metric='cosine', encoding='i8')\n--\n\n")},
    {0, nullptr},
};

PyMethodDef g_database_methods[] = {
    {"load", fastcall(&database_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\n"
     "Load a database saved in an index directory."},
    {"validate", fastcall(&database_validate), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "validate(path)\n--\n\n"
     "Load a saved database completely and discard it; raises what loading raises."},
    {"save", fastcall(&database_save), METH_FASTCALL | METH_KEYWORDS,
     "save($self, /, path)\n--\n\n"
     "Save as an index directory; returns the sizes of its files."},
    {"semantic_search", fastcall(&database_semantic_search), METH_FASTCALL | METH_KEYWORDS,
     "semantic_search($self, /, embedding, *, limit=10, where=None)\n--\n\n"
     "Exact vector search, best first."},
    {"hybrid_search", fastcall(&database_hybrid_search), METH_FASTCALL | METH_KEYWORDS,
     "hybrid_search($self, /, text, embedding, *, limit=10, where=None, vector_candidates=None, "
     "keyword_candidates=None, alpha=0.6)\n--\n\n"
     "Vector and keyword search fused by weights alpha and 1 - alpha, with score traces."},
    {"close", fastcall(&database_close), METH_FASTCALL | METH_KEYWORDS,
     "close($self, /)\n--\n\n"
     "Release the database and its memory; later calls do nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_database_properties[] = {
    {"closed", &database_closed, nullptr, "Whether close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_database_slots[] = {
    {Py_tp_methods, g_database_methods},
    {Py_tp_getset, g_database_properties},
    {Py_tp_doc,
     const_cast<char*>("A searchable retrieval database, made by "
                       "_RetrievalDatabaseBuilder.build() or _RetrievalDatabase.load().")},
    {0, nullptr},
};

}  // namespace

void add_retrieval_database_classes(nb::module_& module) {
  nb::class_<BuilderObject>(module, "_RetrievalDatabaseBuilder", nb::type_slots(g_builder_slots));
  nb::class_<DatabaseObject>(module, "_RetrievalDatabase", nb::type_slots(g_database_slots));
}

}  // namespace orrimund::python

/*
 * Exposes RetrievalDatabaseBuilder to Python as _RetrievalDatabaseBuilder. __init__ parses the
 * corpus ID, metric (cosine by default) and encoding (i8 scalar-quantized by default). Records
 * arrive through add(), as JSON batches with optional embedding rows, or upsert_document(), as one
 * document with one embedding, and build() moves the builder out and wraps the result as a
 * _RetrievalDatabase. __init__, add, upsert_document and build hold an exclusive borrow and do the
 * core work with the interpreter lock released; a RetrievalBatchReader cached on the instance lets
 * successive add() calls reuse parser buffers until build() drops it.
 */
#include "python/retrieval_database_builder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/retrieval/retrieval_batch_json.h"
#include "core/retrieval/retrieval_database.h"
#include "python/batch_embedding_rows.h"
#include "python/borrow.h"
#include "python/builder_methods.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/retrieval_database.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

constexpr const char* kConsumed = "retrieval builder has already been consumed";

// The instance state of a _RetrievalDatabaseBuilder. The builder is absent
// once build() was called; the reader keeps its parser's buffers from one
// add() to the next while the builder lives.
struct BuilderObject {
  BorrowFlag flag;
  std::optional<RetrievalDatabaseBuilder> builder;
  // Made lazily by the first add() and stored only while the builder is still present.
  std::unique_ptr<RetrievalBatchReader> reader;
};

BuilderObject& builder_of(PyObject* self) {
  return instance_state<BuilderObject>(self, "_RetrievalDatabaseBuilder");
}

RetrievalDatabaseBuilder& open_builder(BuilderObject& object) {
  if (!object.builder)
    raise_error(PyExc_RuntimeError, kConsumed);
  return *object.builder;
}

int builder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_init([&] {
    static constexpr Parameter kParameters[] = {
        {"corpus_id"}, {"metric", false, false}, {"encoding", false, false}};
    PyObject* values[3];
    bind_tuple_arguments("_RetrievalDatabaseBuilder", kParameters, args, kwargs, values);
    // values[1] and values[2] are null when the caller omits metric or encoding, which selects the
    // defaults below; an invalid corpus ID raises through value_or_raise.
    CorpusId corpus_id = value_or_raise(CorpusId::create(utf8_argument(values[0], "corpus_id")));
    const VectorMetric metric =
        values[1] ? parse_metric(utf8_argument(values[1], "metric")) : VectorMetric::Cosine;
    const VectorEncoding encoding = values[2] ? parse_encoding(utf8_argument(values[2], "encoding"))
                                              : VectorEncoding::I8ScalarQuantized;
    BuilderObject& object = initialised_state<BuilderObject>(self);
    ExclusiveBorrow borrow(object.flag);
    // emplace destroys any builder already held, so calling __init__ again on an existing object
    // discards everything added so far.
    object.builder.emplace(std::move(corpus_id), metric, encoding);
  });
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"records_json"}, {"embeddings", true, false}};
    PyObject* values[2];
    bind_arguments("add", kParameters, args, nargs, kwnames, values);
    // The text stays valid without the interpreter lock: it is cached in
    // the str object, which the caller holds for the whole call. So do the
    // rows, whose buffer stays exported while `rows` lives.
    const std::string_view text = utf8_argument(values[0], "records_json");
    // When embeddings is omitted or None, rows stays empty and the reader below requires each
    // chunk to carry its own embedding.
    std::optional<EmbeddingRows> rows;
    if (values[1] != nullptr && values[1] != Py_None)
      rows.emplace(values[1]);
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);

    // The text is read whole, and its chunks given their rows, before
    // anything is written and before the builder's state is looked at.
    std::optional<json::ReadError> malformed;
    std::optional<std::string> refused;
    bool consumed = false;
    // The unlocked lambda records each outcome in these instead of raising; the checks after it
    // raise once the interpreter lock is held again, in the order malformed, refused, consumed,
    // failure.
    std::optional<OrrimundError> failure;
    std::vector<std::vector<uint64_t>> written;
    without_interpreter_lock([&] {
      std::unique_ptr<RetrievalBatchReader> scratch;
      RetrievalBatchReader* reader = object.reader.get();
      if (reader == nullptr) {
        scratch = std::make_unique<RetrievalBatchReader>();
        reader = scratch.get();
        // A reader made for a consumed builder is not cached, so it is freed when scratch goes out
        // of scope.
        if (object.builder)
          object.reader = std::move(scratch);
      }
      auto batches =
          reader->read(text, rows ? ChunkEmbeddings::Optional : ChunkEmbeddings::Required);
      if (!batches) {
        malformed.emplace(std::move(batches).error());
        return 0;
      }
      if (rows) {
        // Rows are assigned to the parsed chunks before anything is written; a refusal message is
        // raised below as ValueError.
        refused = assign_embedding_rows(*batches, *rows);
        if (refused)
          return 0;
      }
      // Checked only after parsing and row assignment, so a consumed builder given malformed input
      // raises ValueError rather than RuntimeError.
      if (!object.builder) {
        consumed = true;
        return 0;
      }
      written.reserve(batches->size());
      // Batches are upserted in input order and the loop stops at the first failure; batches
      // written before it stay in the builder, but their IDs are not returned because the failure
      // is raised instead.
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
    if (refused)
      raise_error(PyExc_ValueError, *refused);
    if (consumed)
      raise_error(PyExc_RuntimeError, kConsumed);
    if (failure)
      raise_core_error(std::move(*failure));

    // One list of chunk IDs per record batch, in input order.
    nb::list result;
    for (const std::vector<uint64_t>& ids : written)
      result.append(chunk_ids_to_py(ids));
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
    // The embedding is converted to a vector before the borrow is taken and is moved into the core
    // call.
    std::vector<float> embedding = EmbeddingArgument(values[3], "embedding").take_vector();
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);
    RetrievalDatabaseBuilder& builder = open_builder(object);
    const std::vector<uint64_t> ids = value_or_raise(without_interpreter_lock(
        [&] { return builder.upsert_document(document, std::move(embedding)); }));
    return chunk_ids_to_py(ids).release().ptr();
  });
}

PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("build", {}, args, nargs, kwnames, {});
    BuilderObject& object = builder_of(self);
    ExclusiveBorrow borrow(object.flag);
    // Raises RuntimeError if build() already ran; its return value is not needed.
    open_builder(object);
    // Consumed from here on, whether or not building succeeds.
    std::optional<RetrievalDatabaseBuilder> builder = std::move(object.builder);
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
    // makes later calls see the builder as consumed.
    object.builder.reset();
    std::unique_ptr<RetrievalBatchReader> reader = std::move(object.reader);
    auto database = without_interpreter_lock([&] {
      // The cached reader is destroyed here, inside the unlocked lambda, so freeing its buffers
      // does not hold the interpreter lock.
      reader.reset();
      return std::move(*builder).build();
    });
    // If building fails, value_or_raise raises here, after the builder has already been taken from
    // the instance.
    return new_retrieval_database_object(value_or_raise(std::move(database))).release().ptr();
  });
}

// Reads the instance without a borrow; the conversion receives the whole state, so it can report
// None once the builder is gone.
PyObject* builder_dimension(PyObject* self, void*) {
  return translate_exceptions([&] { return builder_dimension_to_py(builder_of(self)); });
}

// ---- Type slots ----

PyMethodDef g_methods[] = {
    method("add", &builder_add, kAddRecordsWithEmbeddingsDoc),
    method("upsert_document", &builder_upsert_document,
           "upsert_document($self, /, document_id, text, metadata, embedding)\n--\n\n"
           "Upsert a document as a record with one chunk; returns the new chunk ID in a list."),
    method("build", &builder_build,
           "build($self, /)\n--\n\n"
           "The retrieval database. Consumes the builder, even when building fails."),
    kEndOfMethods,
};

PyGetSetDef g_properties[] = {
    {"dimension", &builder_dimension, nullptr,
     "The embedding dimension, fixed by the first record with chunks; None before it and after "
     "build().",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The init slot makes calling _RetrievalDatabaseBuilder(...) from Python run builder_init.
PyType_Slot g_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&builder_init)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc,
     const_cast<char*>(
         "_RetrievalDatabaseBuilder(corpus_id, metric='cosine', encoding='i8')\n--\n\n")},
    {0, nullptr},
};

}  // namespace

void add_retrieval_database_builder_class(nb::module_& module) {
  nb::class_<BuilderObject>(module, "_RetrievalDatabaseBuilder", nb::type_slots(g_slots));
}

}  // namespace orrimund::python

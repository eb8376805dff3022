/*
 * Python type _GraphRetrievalDatabaseBuilder over an optional GraphRetrievalDatabaseBuilder.
 * __init__ parses a corpus ID, a schema JSON, and an optional metric and encoding, then emplaces
 * the builder. add and upsert_record hand their parsed batches to the shared templates of
 * graph_record_batches, and add requires an embedding on every chunk. build hands the builder to
 * build_once, which leaves the optional empty. After that, add, upsert_record and build raise
 * kConsumed, and dimension reports None.
 */
#include "python/graph_retrieval_database_builder.h"

#include <optional>
#include <string>
#include <vector>

#include "graph/retrieval_database.h"
#include "python/borrow.h"
#include "python/builder_methods.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_record_batches.h"
#include "python/graph_retrieval_database.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

constexpr const char* kConsumed = "graph retrieval builder has already been consumed";

struct GraphRetrievalBuilderObject {
  BorrowFlag flag;
  // Emptied by build(); add and upsert_record check it after reading their JSON.
  std::optional<graph::GraphRetrievalDatabaseBuilder> builder;  // absent once built
};

GraphRetrievalBuilderObject& builder_of(PyObject* self) {
  return instance_state<GraphRetrievalBuilderObject>(self, "_GraphRetrievalDatabaseBuilder");
}

int builder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_init([&] {
    static constexpr Parameter kParameters[] = {
        {"corpus_id"}, {"schema_json"}, {"metric", false, false}, {"encoding", false, false}};
    PyObject* values[4];
    bind_tuple_arguments("_GraphRetrievalDatabaseBuilder", kParameters, args, kwargs, values);
    // Both conversion failures raise here, before any state is touched.
    CorpusId corpus_id = value_or_raise(CorpusId::create(utf8_argument(values[0], "corpus_id")));
    graph::GraphSchema schema =
        graph_value_or_raise(graph::decode_schema_json(utf8_argument(values[1], "schema_json")));
    // Omitted metric defaults to cosine and omitted encoding to i8 scalar quantisation, matching
    // the type's docstring.
    const VectorMetric metric =
        values[2] ? parse_metric(utf8_argument(values[2], "metric")) : VectorMetric::Cosine;
    const VectorEncoding encoding = values[3] ? parse_encoding(utf8_argument(values[3], "encoding"))
                                              : VectorEncoding::I8ScalarQuantized;
    GraphRetrievalBuilderObject& object = initialised_state<GraphRetrievalBuilderObject>(self);
    // The borrow guards the emplace against a concurrent use of the same object.
    ExclusiveBorrow borrow(object.flag);
    object.builder.emplace(std::move(corpus_id), std::move(schema), metric, encoding);
  });
}

PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"records_json"}, {"embeddings", true, false}};
    PyObject* values[2];
    bind_arguments("add", kParameters, args, nargs, kwnames, values);
    const std::string_view text = utf8_argument(values[0], "records_json");
    std::optional<EmbeddingRows> rows;
    // Without rows, each chunk must carry its embedding in the JSON itself, since the rule passed
    // below is Required.
    if (values[1] != nullptr && values[1] != Py_None)
      rows.emplace(values[1]);
    return add_graph_batches(
        builder_of(self), text, rows ? &*rows : nullptr, kConsumed, GraphChunkEmbeddings::Required,
        [](graph::GraphRetrievalDatabaseBuilder& builder, RetrievalRecordBatch& batch) {
          return builder.upsert_record_chunks(std::move(batch.record),
                                              std::move(batch.projected_metadata),
                                              std::move(batch.chunks));
        });
  });
}

PyObject* builder_upsert_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"record_json"}, {"embedding"}};
    PyObject* values[2];
    bind_arguments("upsert_record", kParameters, args, nargs, kwnames, values);
    const std::string_view text = utf8_argument(values[0], "record_json");
    std::optional<std::vector<float>> embedding;
    // embedding has no default, so it is always bound: None selects the chunkless upsert, and any
    // other value must convert to a vector.
    if (values[1] != Py_None)
      embedding = EmbeddingArgument(values[1], "embedding").take_vector();
    return upsert_progressive_batch(
        builder_of(self), text, kConsumed,
        [&](graph::GraphRetrievalDatabaseBuilder& builder, RetrievalRecordBatch& batch) {
          // Without an embedding the record is written with no chunk; with one,
          // upsert_record_with_embedding is called and its doc says the record's content becomes
          // the single chunk carrying it.
          if (!embedding) {
            return builder.upsert_record(std::move(batch.record),
                                         std::move(batch.projected_metadata));
          }
          // The embedding is moved out, which holds because upsert_progressive_batch calls this
          // lambda once.
          return builder.upsert_record_with_embedding(
              std::move(batch.record), std::move(batch.projected_metadata), std::move(*embedding));
        });
  });
}

PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("build", {}, args, nargs, kwnames, {});
    // build_once consumes the builder; the first lambda turns a failed build into a raised graph
    // error, and a successful one is wrapped by new_graph_retrieval_database_object.
    return build_once(
        builder_of(self), kConsumed,
        [](graph::GraphExpected<graph::GraphRetrievalDatabase> built) {
          return graph_value_or_raise(std::move(built));
        },
        new_graph_retrieval_database_object);
  });
}

PyObject* builder_dimension(PyObject* self, void*) {
  // The conversion helper reads the builder's dimension, or gives None when it has none yet or has
  // been built.
  return translate_exceptions([&] { return builder_dimension_to_py(builder_of(self)); });
}

PyMethodDef g_methods[] = {
    method("add", &builder_add, kAddRecordsWithEmbeddingsDoc),
    method("upsert_record", &builder_upsert_record,
           "upsert_record($self, /, record_json, embedding)\n--\n\n"
           "Upsert one record batch without chunks. With an embedding, the record's content "
           "becomes its one chunk, carrying it; with None the record has no chunk. Returns the "
           "record's chunk IDs."),
    method("build", &builder_build,
           "build($self, /)\n--\n\n"
           "The graph retrieval database. Consumes the builder, even when building fails."),
    kEndOfMethods,
};

PyGetSetDef g_properties[] = {
    {"dimension", &builder_dimension, nullptr,
     "The embedding dimension, fixed by the first embedding; None before it and after build().",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new slot here; __init__ does all setup through builder_init.
PyType_Slot g_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&builder_init)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc, const_cast<char*>("_GraphRetrievalDatabaseBuilder(corpus_id, schema_json, "
                                  "metric='cosine', encoding='i8')\n--\n\n")},
    {0, nullptr},
};

}  // namespace

void add_graph_retrieval_database_builder_class(nb::module_& module) {
  nb::class_<GraphRetrievalBuilderObject>(module, "_GraphRetrievalDatabaseBuilder",
                                          nb::type_slots(g_slots));
}

}  // namespace orrimund::python

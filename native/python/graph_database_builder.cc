/*
 * Registers _GraphDatabaseBuilder, which gathers records and chunks from JSON and turns them into
 * a _GraphDatabase. __init__ decodes the corpus ID and schema and creates the builder under an
 * exclusive borrow. add and upsert_record hand their JSON to shared batch helpers, each with a
 * lambda that feeds one decoded batch to the builder. build gives the builder to build_once, which
 * wraps the result with new_graph_database_object; the optional builder is empty afterwards, and
 * every helper is given kConsumed as the message for that state.
 */
#include "python/graph_database_builder.h"

#include <optional>
#include <string>
#include <vector>

#include "core/retrieval/retrieval_batch_json.h"
#include "graph/database.h"
#include "python/borrow.h"
#include "python/builder_methods.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/graph_database.h"
#include "python/graph_record_batches.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// Passed to each helper as the error message for a builder whose optional is already empty.
constexpr const char* kConsumed = "graph builder has already been consumed";

// Per-instance state; the flag keeps init from replacing the builder while another call holds it.
struct GraphBuilderObject {
  BorrowFlag flag;
  std::optional<graph::GraphDatabaseBuilder> builder;  // absent once built
};

GraphBuilderObject& builder_of(PyObject* self) {
  return instance_state<GraphBuilderObject>(self, "_GraphDatabaseBuilder");
}

// Moves each chunk's key, text and metadata into a corpus input, keeping order, so output i
// belongs to input i; an empty list gives an empty list and the argument is left moved-from.
std::vector<CorpusChunkInput> corpus_chunks(std::vector<RecordChunkInput> chunks) {
  std::vector<CorpusChunkInput> inputs;
  inputs.reserve(chunks.size());
  for (RecordChunkInput& chunk : chunks) {
    inputs.push_back(
        {std::move(chunk.chunk_key), std::move(chunk.text), std::move(chunk.metadata)});
  }
  return inputs;
}

// Both arguments are decoded and checked before the state is touched, so a bad corpus_id or schema
// raises without creating a builder; a second __init__ replaces any existing builder, since
// emplace destroys the old value first.
int builder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_init([&] {
    static constexpr Parameter kParameters[] = {{"corpus_id"}, {"schema_json"}};
    PyObject* values[2];
    bind_tuple_arguments("_GraphDatabaseBuilder", kParameters, args, kwargs, values);
    CorpusId corpus_id = value_or_raise(CorpusId::create(utf8_argument(values[0], "corpus_id")));
    graph::GraphSchema schema =
        graph_value_or_raise(graph::decode_schema_json(utf8_argument(values[1], "schema_json")));
    GraphBuilderObject& object = initialised_state<GraphBuilderObject>(self);
    // Held exclusively so no other call can be using the builder while it is replaced.
    ExclusiveBorrow borrow(object.flag);
    object.builder.emplace(std::move(corpus_id), std::move(schema));
  });
}

// The nullptr and GraphChunkEmbeddings::Forbidden arguments are fixed for this builder; each
// decoded batch is passed to upsert_input with its chunks converted by corpus_chunks.
PyObject* builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"records_json"}};
    PyObject* values[1];
    bind_arguments("add", kParameters, args, nargs, kwnames, values);
    return add_graph_batches(builder_of(self), utf8_argument(values[0], "records_json"), nullptr,
                             kConsumed, GraphChunkEmbeddings::Forbidden,
                             [](graph::GraphDatabaseBuilder& builder, RetrievalRecordBatch& batch) {
                               return builder.upsert_input(std::move(batch.record),
                                                           std::move(batch.projected_metadata),
                                                           corpus_chunks(std::move(batch.chunks)));
                             });
  });
}

// Only the record and its projected metadata are passed to the builder; per the docstring the
// record's content becomes its one chunk.
PyObject* builder_upsert_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"record_json"}};
    PyObject* values[1];
    bind_arguments("upsert_record", kParameters, args, nargs, kwnames, values);
    return upsert_progressive_batch(
        builder_of(self), utf8_argument(values[0], "record_json"), kConsumed,
        [](graph::GraphDatabaseBuilder& builder, RetrievalRecordBatch& batch) {
          return builder.upsert_record(std::move(batch.record),
                                       std::move(batch.projected_metadata));
        });
  });
}

// build_once gets a converter that turns a failed build into the graph exception and a factory
// that wraps a successful one as a _GraphDatabase.
PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("build", {}, args, nargs, kwnames, {});
    return build_once(
        builder_of(self), kConsumed,
        [](graph::GraphExpected<graph::GraphDatabase> built) {
          return graph_value_or_raise(std::move(built));
        },
        new_graph_database_object);
  });
}

// Each docstring's first line followed by "--" is the signature CPython shows for the method;
// kEndOfMethods ends the table.
PyMethodDef g_methods[] = {
    method("add", &builder_add,
           "add($self, /, records_json)\n--\n\n"
           "Upsert a JSON array of record batches, each {\"record\": record, "
           "\"projected_metadata\": {key: value} (optional), \"chunks\": [{\"key\": str, "
           "\"text\": str, \"metadata\": {key: value} (optional)}]}. Returns each batch's new "
           "chunk IDs, in array order."),
    method("upsert_record", &builder_upsert_record,
           "upsert_record($self, /, record_json)\n--\n\n"
           "Upsert one record batch without chunks; the record's content becomes its one chunk. "
           "Returns the record's chunk IDs."),
    method("build", &builder_build,
           "build($self, /)\n--\n\n"
           "The graph database. Consumes the builder, even when building fails."),
    kEndOfMethods,
};

// builder_init serves as __init__; the table ends with the zero slot CPython requires.
PyType_Slot g_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&builder_init)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("_GraphDatabaseBuilder(corpus_id, schema_json)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// nanobind creates the class from these slots with GraphBuilderObject as its state.
void add_graph_database_builder_class(nb::module_& module) {
  nb::class_<GraphBuilderObject>(module, "_GraphDatabaseBuilder", nb::type_slots(g_slots));
}

}  // namespace orrimund::python

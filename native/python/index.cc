/*
 * Python type Index over an in-memory ExactVectorIndex: documents of text chunks with embeddings
 * and metadata, searched by vector, BM25 keyword and hybrid queries. Each method binds its
 * arguments and converts every Python input while holding the interpreter lock. It then takes a
 * shared borrow for reads or an exclusive one for writes, runs the index call without the lock,
 * and raises any failure only after the lock is back. add converts every document before writing
 * any of them. load and validate share one reader, and the count properties come from one template
 * over member-function pointers.
 */
#include "python/index.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_search.h"
#include "core/index/index_persistence.h"
#include "python/borrow.h"
#include "python/callables.h"
#include "python/chunk_embeddings.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/to_python.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// The instance state nanobind stores in each Index object. The index is
// absent only between allocation and a successful __init__.
struct IndexObject {
  BorrowFlag flag;
  // Empty until __init__ succeeds; object_of refuses such an object.
  std::optional<ExactVectorIndex> index;
};

IndexObject& object_of(PyObject* self) {
  // The RuntimeError below covers an Index whose __init__ never ran or raised.
  IndexObject& object = instance_state<IndexObject>(self, "Index");
  if (!object.index)
    raise_error(PyExc_RuntimeError, "Index is not initialised");
  return object;
}

// The text of a str member of a document or chunk dictionary.
std::string member_text(PyObject* object, const char* what) {
  // Rejects non-str values with a TypeError naming the member, e.g. "'id' must be a string".
  if (!PyUnicode_Check(object))
    raise_error(PyExc_TypeError, std::string(what) + " must be a string");
  return std::string(utf8_view(object));
}

struct DocumentInput {
  Document document;
  std::vector<ChunkInput> chunks;
};

// Converts one document dictionary completely, before anything is written.
DocumentInput convert_document(PyObject* item) {
  // A conversion error raises here, while the caller is still collecting inputs, so a bad document
  // anywhere in the list leaves the index untouched.
  if (!PyDict_Check(item))
    raise_error(PyExc_TypeError, "each document must be a dictionary");
  DocumentInput input;
  input.document.id = member_text(required_item(item, "id").ptr(), "'id'");
  input.document.metadata = optional_metadata(item);
  const nb::object chunks = required_item(item, "chunks");
  if (!PyList_Check(chunks.ptr()))
    raise_error(PyExc_TypeError, "'chunks' must be a list");
  // PyList_GET_SIZE is only valid because chunks was checked to be a list just above.
  input.chunks.reserve(static_cast<size_t>(PyList_GET_SIZE(chunks.ptr())));
  for_each_list_item(chunks.ptr(), [&](PyObject* chunk) {
    if (!PyDict_Check(chunk))
      raise_error(PyExc_TypeError, "each chunk must be a dictionary");
    ChunkInput converted;
    converted.text = member_text(required_item(chunk, "text").ptr(), "'text'");
    // The embedding is required and copied out as a float vector; its length is checked later by
    // the index, when it is upserted.
    converted.embedding =
        EmbeddingArgument(required_item(chunk, "embedding").ptr(), "embedding").take_vector();
    converted.metadata = optional_metadata(chunk);
    input.chunks.push_back(std::move(converted));
  });
  return input;
}

// ---- Methods ----

int index_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_init([&] {
    static constexpr Parameter kParameters[] = {
        {"dimension"}, {"metric", false, false}, {"encoding", false, false}};
    PyObject* values[3];
    bind_tuple_arguments("Index", kParameters, args, kwargs, values);
    // An invalid dimension, metric or encoding raises here or in try_with_config, before the
    // object's state is set.
    const uint64_t dimension = unsigned_argument(values[0], "dimension");
    const VectorMetric metric =
        values[1] ? parse_metric(utf8_argument(values[1], "metric")) : VectorMetric::Cosine;
    const VectorEncoding encoding = values[2] ? parse_encoding(utf8_argument(values[2], "encoding"))
                                              : VectorEncoding::I8ScalarQuantized;
    ExactVectorIndex index =
        value_or_raise(ExactVectorIndex::try_with_config(dimension, metric, encoding));
    IndexObject& object = initialised_state<IndexObject>(self);
    // The borrow guards the emplace against other uses of the same object.
    ExclusiveBorrow borrow(object.flag);
    object.index.emplace(std::move(index));
  });
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"documents"}};
    PyObject* values[1];
    bind_arguments("add", kParameters, args, nargs, kwnames, values);
    // Called first, so an uninitialised Index is reported before a bad documents argument.
    IndexObject& object = object_of(self);
    if (!PyList_Check(values[0])) {
      raise_error(PyExc_TypeError, "documents must be a list of document dictionaries");
    }
    std::vector<DocumentInput> inputs;
    inputs.reserve(static_cast<size_t>(PyList_GET_SIZE(values[0])));
    // All conversion happens before the borrow and before the lock is released, because it calls
    // into Python objects.
    for_each_list_item(values[0],
                       [&](PyObject* document) { inputs.push_back(convert_document(document)); });

    ExclusiveBorrow borrow(object.flag);
    std::vector<std::vector<uint64_t>> written;
    std::optional<OrrimundError> failure;
    without_interpreter_lock([&] {
      for (DocumentInput& input : inputs) {
        // Chunks are moved out of the input; the document is passed as is, since its ID is read
        // again when building the result.
        auto ids = object.index->upsert_document(input.document, std::move(input.chunks));
        if (!ids) {
          failure.emplace(std::move(ids).error());
          // Stops at the first failure; documents before it stay written and the error is raised
          // below.
          break;
        }
        written.push_back(std::move(*ids));
      }
      return 0;
    });
    if (failure)
      raise_core_error(std::move(*failure));

    nb::list result;
    // written is filled in input order, so written[i] holds the chunk IDs of inputs[i]. Reaching
    // here means no failure, so every input has an entry.
    for (size_t i = 0; i < written.size(); ++i)
      result.append(added_document_to_py(inputs[i].document.id, written[i]));
    return result.release().ptr();
  });
}

PyObject* index_delete_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"document_id"}};
    PyObject* values[1];
    bind_arguments("delete_document", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    const std::string_view document_id = utf8_argument(values[0], "document_id");
    ExclusiveBorrow borrow(object.flag);
    const uint64_t count =
        without_interpreter_lock([&] { return object.index->delete_document(document_id); });
    return PyLong_FromUnsignedLongLong(count);
  });
}

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embedding"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("search", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    // Held as an argument object and read through values() inside the unlocked call.
    const EmbeddingArgument embedding(values[0], "embedding");
    const uint64_t limit = limit_argument(values[1]);
    const std::optional<Filter> filter = parse_optional_filter(values[2]);
    SharedBorrow borrow(object.flag);
    // value_or_raise runs after without_interpreter_lock returns, so the error is raised with the
    // lock held.
    auto hits = value_or_raise(without_interpreter_lock([&] {
      return object.index->search_vector_candidates(embedding.values(), limit,
                                                    filter ? &*filter : nullptr);
    }));
    nb::list result;
    for (const SearchHit& hit : hits) {
      // The borrow is still held, so the chunks looked up here belong to the same index state the
      // search saw.
      result.append(search_hit_to_py(hit, object.index->chunk(hit.chunk_id)));
    }
    return result.release().ptr();
  });
}

PyObject* index_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"embeddings"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("search_batch", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    const EmbeddingRows embeddings(values[0]);
    const uint64_t limit = limit_argument(values[1]);
    const std::optional<Filter> filter = parse_optional_filter(values[2]);
    SharedBorrow borrow(object.flag);
    const auto results = value_or_raise(without_interpreter_lock([&] {
      return object.index->search_vector_candidates_batch(embeddings.batch(), limit,
                                                          filter ? &*filter : nullptr);
    }));
    // One Python list per query row, with each hit's chunk fetched by ID.
    return search_hit_lists_to_py(results, [&](uint64_t id) { return object.index->chunk(id); })
        .release()
        .ptr();
  });
}

PyObject* index_keyword_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"text"}, {"limit", true, false}, {"where", true, false}};
    PyObject* values[3];
    bind_arguments("keyword_search", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    const std::string_view text = utf8_argument(values[0], "text");
    const uint64_t limit = limit_argument(values[1]);
    const std::optional<Filter> filter = parse_optional_filter(values[2]);
    SharedBorrow borrow(object.flag);
    // The free keyword_search function runs BM25 over the index under the same shared borrow.
    auto hits = value_or_raise(without_interpreter_lock(
        [&] { return keyword_search(*object.index, text, limit, filter ? &*filter : nullptr); }));
    nb::list result;
    for (const KeywordHit& hit : hits) {
      result.append(keyword_hit_to_py(hit, object.index->chunk(hit.chunk_id)));
    }
    return result.release().ptr();
  });
}

PyObject* index_hybrid_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    // Checked before parsing, so an uninitialised Index wins over argument errors.
    IndexObject& object = object_of(self);
    // Binds and parses all hybrid arguments itself; alpha is kept for converting hits.
    HybridArguments hybrid = hybrid_search_arguments(args, nargs, kwnames);
    SharedBorrow borrow(object.flag);
    auto hits = value_or_raise(
        without_interpreter_lock([&] { return hybrid_search(*object.index, hybrid.query); }));
    nb::list result;
    for (const HybridHit& hit : hits) {
      // Each hit carries alpha so its score trace can show the vector and keyword weights.
      result.append(hybrid_hit_to_py(hit, object.index->chunk(hit.chunk_id), hybrid.alpha));
    }
    return result.release().ptr();
  });
}

// ---- Statistics and stored vectors ----

PyObject* index_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("stats", {}, args, nargs, kwnames, {});
    IndexObject& object = object_of(self);
    SharedBorrow borrow(object.flag);
    // Reads the statistics under a shared borrow, so no writer changes the index while they are
    // computed.
    const ChunkStats stats = without_interpreter_lock([&] { return object.index->chunk_stats(); });
    return chunk_stats_to_py(stats).release().ptr();
  });
}

PyObject* index_chunk_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"chunk_ids"}};
    PyObject* values[1];
    bind_arguments("chunk_embeddings", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    const std::vector<uint64_t> chunk_ids = chunk_ids_argument(values[0]);
    SharedBorrow borrow(object.flag);
    // Runs with the lock held; only live chunk IDs are expected, as the method doc states.
    return chunk_embeddings_to_py(*object.index, chunk_ids).release().ptr();
  });
}

// ---- Persistence and compaction ----

PyObject* index_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    bind_arguments("compact", {}, args, nargs, kwnames, {});
    IndexObject& object = object_of(self);
    // Exclusive, since compaction rewrites the stored rows and reads must not overlap it.
    ExclusiveBorrow borrow(object.flag);
    const CompactionReport report =
        value_or_raise(without_interpreter_lock([&] { return object.index->compact(); }));
    return compaction_report_to_py(report).release().ptr();
  });
}

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {{"path"}, {"include_bm25", true, false}};
    PyObject* values[2];
    bind_arguments("save", kParameters, args, nargs, kwnames, values);
    IndexObject& object = object_of(self);
    const std::filesystem::path path = path_argument(values[0], "path");
    // An omitted include_bm25 counts as True; when given, it must convert through bool_argument.
    const bool include_bm25 = values[1] == nullptr || bool_argument(values[1], "include_bm25");
    ExclusiveBorrow borrow(object.flag);
    // Exclusive borrow while saving, so no add or compact changes the index mid-write.
    const IndexFileSizeReport report = value_or_raise(
        without_interpreter_lock([&] { return save_index(*object.index, path, include_bm25); }));
    return file_size_report_to_py(report).release().ptr();
  });
}

// Reads a saved index; shared by load and validate.
ExactVectorIndex load_index(const char* function, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr Parameter kParameters[] = {{"path"}};
  PyObject* values[1];
  bind_arguments(function, kParameters, args, nargs, kwnames, values);
  const std::filesystem::path path = path_argument(values[0], "path");
  // Fully qualified because this local load_index, with a different signature, hides the library's
  // function of the same name.
  return value_or_raise(without_interpreter_lock([&] { return orrimund::load_index(path); }));
}

PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    ExactVectorIndex index = load_index("load", args, nargs, kwnames);
    // A fresh Index object is created and the loaded index moved into its state, skipping
    // __init__.
    return new_instance<IndexObject>(
               [&](IndexObject& object) { object.index.emplace(std::move(index)); })
        .release()
        .ptr();
  });
}

PyObject* index_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    // The loaded index is discarded; only a load failure, raised as an exception, reports a
    // problem.
    load_index("validate", args, nargs, kwnames);
    Py_RETURN_NONE;
  });
}

// ---- Properties ----

template <uint64_t (ExactVectorIndex::*Count)() const>
PyObject* count_property(PyObject* self, void*) {
  return translate_exceptions([&]() -> PyObject* {
    IndexObject& object = object_of(self);
    SharedBorrow borrow(object.flag);
    return PyLong_FromUnsignedLongLong(((*object.index).*Count)());
  });
}

// ---- Type slots ----

PyMethodDef g_methods[] = {
    method("add", &index_add,
           "add($self, /, documents)\n--\n\n"
           "Upsert documents, each {\"id\": str, \"metadata\": dict (optional), \"chunks\": "
           "[{\"text\": str, \"embedding\": sequence of floats, \"metadata\": dict (optional)}]}. "
           "Returns [{\"id\": str, \"chunk_ids\": [int]}] in input order."),
    method("delete_document", &index_delete_document,
           "delete_document($self, /, document_id)\n--\n\n"
           "Tombstone a document's chunks; returns how many were live."),
    method("search", &index_search,
           "search($self, /, embedding, *, limit=10, where=None)\n--\n\n"
           "Exact vector search, best first."),
    method("search_batch", &index_search_batch,
           "search_batch($self, /, embeddings, *, limit=10, where=None)\n--\n\n"
           "search() for each row of a 2-D float array of query embeddings, in one pass over "
           "the stored vectors; returns one list of hits per row, each equal to what search() "
           "returns for that row."),
    method("keyword_search", &index_keyword_search,
           "keyword_search($self, /, text, *, limit=10, where=None)\n--\n\n"
           "BM25 keyword search, best first."),
    method("hybrid_search", &index_hybrid_search,
           "hybrid_search($self, /, text, embedding, *, limit=10, where=None, "
           "vector_candidates=None, keyword_candidates=None, alpha=0.6)\n--\n\n"
           "Vector and keyword search fused by weights alpha and 1 - alpha, with score traces."),
    method("stats", &index_stats,
           "stats($self, /)\n--\n\n"
           "Live documents, live and tombstoned chunks with their estimated bytes, and the "
           "generation."),
    method("chunk_embeddings", &index_chunk_embeddings,
           "chunk_embeddings($self, /, chunk_ids)\n--\n\n"
           "The stored vectors of live chunks as a float32 array, one row per ID."),
    method("compact", &index_compact,
           "compact($self, /)\n--\n\n"
           "Rewrite the index without its tombstoned chunks; returns what was reclaimed."),
    method("save", &index_save,
           "save($self, /, path, *, include_bm25=True)\n--\n\n"
           "Publish a new snapshot of the index in directory path; returns the file sizes."),
    method("load", &index_load,
           "load(path)\n--\n\n"
           "Read the index saved in directory path.",
           Binding::Static),
    method("validate", &index_validate,
           "validate(path)\n--\n\n"
           "Verifies a saved index without changing it.",
           Binding::Static),
    kEndOfMethods,
};

// Each entry instantiates count_property with a different counter; setters are null, so the
// properties are read-only.
PyGetSetDef g_properties[] = {
    {"dimension", &count_property<&ExactVectorIndex::dimension>, nullptr,
     "The number of components of every embedding.", nullptr},
    {"active_chunk_count", &count_property<&ExactVectorIndex::active_chunk_count>, nullptr,
     "Live chunks.", nullptr},
    {"total_chunk_count", &count_property<&ExactVectorIndex::total_chunk_count>, nullptr,
     "Chunk rows, tombstoned ones included.", nullptr},
    {"tombstoned_chunk_count", &count_property<&ExactVectorIndex::tombstoned_chunk_count>, nullptr,
     "Chunk rows marked deleted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_init runs index_init; the docstring gives the constructor's defaults.
PyType_Slot g_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&index_init)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_properties},
    {Py_tp_doc,
     const_cast<char*>("Index(dimension, metric='cosine', encoding='i8')\n--\n\n"
                       "An in-memory chunk index: documents with chunks, embeddings and metadata, "
                       "searched by vector, BM25 keyword and hybrid queries with filters.")},
    {0, nullptr},
};

}  // namespace

void add_index_class(nb::module_& module) {
  // Registers the type with nanobind using these hand-written slots instead of bound C++ methods.
  nb::class_<IndexObject>(module, "Index", nb::type_slots(g_slots));
}

}  // namespace orrimund::python

/*
 * Turns core hits, reports, metadata and chunk ID lists into Python dicts and lists through the
 * CPython C API. Small helpers create a dict, insert one item, and wrap strings, unsigned ints,
 * floats and optional values; the exported converters build everything from these, so each dict's
 * keys come out in insertion order. The three hit converters first reject a null chunk through
 * require_chunk, then share hit_head for the five common keys before adding their own. Keys are
 * interned strings held in function-local statics, made on first use and reused by later calls.
 */
#include "python/to_python.h"

#include <optional>
#include <string>
#include <utility>

#include "python/errors.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

nb::dict new_dict() {
  // PyDict_New hands back a new reference or null with a Python error set; stealing it makes the
  // returned dict its only owner.
  PyObject* dict = PyDict_New();
  if (dict == nullptr)
    throw nb::python_error();
  return nb::steal<nb::dict>(dict);
}

void set_item(const nb::dict& dict, PyObject* key, const nb::object& value) {
  // PyDict_SetItem takes its own references to key and value, so the caller keeps ownership of
  // both, and a nonzero result means the Python error is already set.
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0)
    throw nb::python_error();
}

nb::object py_str(std::string_view text) {
  // A null errors argument selects strict decoding, so text that is not well-formed UTF-8 fails
  // instead of being silently replaced.
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

nb::object py_uint(uint64_t value) {
  // Covers the whole uint64_t range, so an ID such as UINT64_MAX arrives in Python exactly rather
  // than as a negative number.
  return checked(PyLong_FromUnsignedLongLong(value));
}

nb::object py_float(double value) {
  return checked(PyFloat_FromDouble(value));
}

template <typename T, typename Convert>
nb::object py_optional(const std::optional<T>& value, Convert&& convert) {
  // convert runs only when a value is present; an empty optional becomes None, which the trace and
  // hybrid score keys rely on.
  return value.has_value() ? convert(*value) : nb::none();
}

nb::object py_str_list(const std::vector<std::string>& texts) {
  // PyList_New leaves every slot empty, so each one must be filled before the list reaches Python
  // code.
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release().ptr());
  return list;
}

nb::object timestamp_to_py(int64_t millis) {
  // The module is looked up on every call, once per TimestampMillis value; an import failure or a
  // failing constructor call propagates to the caller.
  const nb::object module = checked(PyImport_ImportModule("orrimund_graph.graph_types"));
  const nb::object cls = checked(PyObject_GetAttrString(module.ptr(), "TimestampMillis"));
  const nb::object argument = checked(PyLong_FromLongLong(millis));
  return checked(PyObject_CallOneArg(cls.ptr(), argument.ptr()));
}

nb::object metadata_value_to_py(const MetadataValue& value) {
  // Integer and TimestampMillis both read the value as int64; only the timestamp case wraps it in
  // the Python TimestampMillis class.
  switch (value.kind()) {
    case MetadataKind::String:
      return py_str(value.as_string());
    case MetadataKind::Integer:
      return checked(PyLong_FromLongLong(value.as_int64()));
    case MetadataKind::Float:
      return py_float(value.as_float());
    case MetadataKind::Boolean:
      return nb::bool_(value.as_boolean());
    case MetadataKind::TimestampMillis:
      return timestamp_to_py(value.as_int64());
  }
  // Reached only if kind() returns a value outside the enumerators handled above.
  return nb::none();  // unreachable
}

// The keys every hit dictionary opens with, in order.
nb::dict hit_head(uint64_t chunk_id, const std::string& document_id, const StoredChunk& chunk,
                  float score) {
  // Function-local statics are created once, on the first hit converted, and then shared by all
  // three hit kinds.
  static PyObject* const kChunkId = interned("chunk_id");
  static PyObject* const kDocumentId = interned("document_id");
  static PyObject* const kText = interned("text");
  static PyObject* const kMetadata = interned("metadata");
  static PyObject* const kScore = interned("score");
  // Python dicts keep insertion order, so the order of these calls fixes the key order callers
  // see.
  nb::dict dict = new_dict();
  set_item(dict, kChunkId, py_uint(chunk_id));
  set_item(dict, kDocumentId, py_str(document_id));
  set_item(dict, kText, py_str(chunk.text));
  set_item(dict, kMetadata, metadata_to_py(chunk.metadata));
  set_item(dict, kScore, py_float(score));
  return dict;
}

const StoredChunk& require_chunk(const StoredChunk* chunk, const char* message) {
  // The message names the hit kind so the error shows which converter met the missing chunk; the
  // return below is reached only for a non-null chunk.
  if (chunk == nullptr)
    raise_error(exception_class(PyExceptionClass::OrrimundError), message);
  return *chunk;
}

}  // namespace

nb::list chunk_ids_to_py(const std::vector<uint64_t>& chunk_ids) {
  const nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(chunk_ids.size())));
  for (size_t i = 0; i < chunk_ids.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py_uint(chunk_ids[i]).release().ptr());
  // borrow adds a reference before the local object drops its own, leaving the caller as the one
  // owner of the list.
  return nb::borrow<nb::list>(list);
}

nb::dict added_document_to_py(std::string_view document_id,
                              const std::vector<uint64_t>& chunk_ids) {
  static PyObject* const kId = interned("id");
  static PyObject* const kChunkIds = interned("chunk_ids");
  // One entry of the add result: the document ID followed by its chunk IDs in the given order.
  nb::dict dict = new_dict();
  set_item(dict, kId, py_str(document_id));
  set_item(dict, kChunkIds, chunk_ids_to_py(chunk_ids));
  return dict;
}

nb::dict metadata_to_py(const MetadataMap& metadata) {
  nb::dict dict = new_dict();
  // Entries arrive in the map's iteration order, which becomes the dict's key order.
  for (const auto& [key, value] : metadata) {
    // A fresh key object per entry; after set_item the dict holds its own reference, so this one
    // can go at the end of the iteration.
    const nb::object key_object = py_str(key);
    set_item(dict, key_object.ptr(), metadata_value_to_py(value));
  }
  return dict;
}

nb::dict search_hit_to_py(const SearchHit& hit, const StoredChunk* chunk) {
  static PyObject* const kTrace = interned("trace");
  static PyObject* const kVectorScore = interned("vector_score");
  // Fails before any dict is built, so a missing chunk never yields a partly filled hit.
  const StoredChunk& stored = require_chunk(chunk, "search hit referenced a missing chunk");
  nb::dict dict = hit_head(hit.chunk_id, hit.document_id, stored, hit.score);
  // Plain search hits carry only the raw vector score in their trace.
  nb::dict trace = new_dict();
  set_item(trace, kVectorScore, py_float(hit.vector_score));
  set_item(dict, kTrace, trace);
  return dict;
}

nb::dict keyword_hit_to_py(const KeywordHit& hit, const StoredChunk* chunk) {
  static PyObject* const kMatchedTerms = interned("matched_terms");
  const StoredChunk& stored = require_chunk(chunk, "keyword hit referenced a missing chunk");
  nb::dict dict = hit_head(hit.chunk_id, hit.document_id, stored, hit.score);
  // Keyword hits keep their matched terms at the top level and have no trace.
  set_item(dict, kMatchedTerms, py_str_list(hit.matched_terms));
  return dict;
}

nb::dict hybrid_hit_to_py(const HybridHit& hit, const StoredChunk* chunk, double alpha) {
  static PyObject* const kVectorScore = interned("vector_score");
  static PyObject* const kKeywordScore = interned("keyword_score");
  static PyObject* const kMatchedTerms = interned("matched_terms");
  static PyObject* const kTrace = interned("trace");
  const StoredChunk& stored = require_chunk(chunk, "hybrid hit referenced a missing chunk");
  nb::dict dict = hit_head(hit.chunk_id, hit.document_id, stored, hit.score);
  // Either score can be absent, in which case its key holds None rather than being left out.
  set_item(dict, kVectorScore, py_optional(hit.vector_score, py_float));
  set_item(dict, kKeywordScore, py_optional(hit.keyword_score, py_float));
  // Matched terms appear here and again inside the trace, as two separate list objects.
  set_item(dict, kMatchedTerms, py_str_list(hit.matched_terms));
  set_item(dict, kTrace, hybrid_trace_to_py(hit, alpha));
  return dict;
}

nb::dict hybrid_trace_to_py(const HybridHit& hit, double alpha) {
  static PyObject* const kAlpha = interned("alpha");
  static PyObject* const kVectorRank = interned("vector_rank");
  static PyObject* const kKeywordRank = interned("keyword_rank");
  static PyObject* const kNormalizedVector = interned("normalized_vector_score");
  static PyObject* const kNormalizedKeyword = interned("normalized_keyword_score");
  static PyObject* const kMatchedTerms = interned("matched_terms");
  nb::dict trace = new_dict();
  // alpha is reported exactly as the caller passed it.
  set_item(trace, kAlpha, py_float(alpha));
  // Ranks go through py_uint and normalized scores through py_float, each None when the hit has no
  // value for it.
  set_item(trace, kVectorRank, py_optional(hit.vector_rank, py_uint));
  set_item(trace, kKeywordRank, py_optional(hit.keyword_rank, py_uint));
  set_item(trace, kNormalizedVector, py_optional(hit.normalized_vector_score, py_float));
  set_item(trace, kNormalizedKeyword, py_optional(hit.normalized_keyword_score, py_float));
  set_item(trace, kMatchedTerms, py_str_list(hit.matched_terms));
  return trace;
}

nb::dict file_size_report_to_py(const IndexFileSizeReport& report) {
  // Seven keys against six sizes: the last key is reserved for the total, so both arrays must stay
  // in the same field order.
  static PyObject* const kKeys[] = {
      interned("manifest_bytes"), interned("vectors_bytes"), interned("chunks_bytes"),
      interned("records_bytes"),  interned("bm25_bytes"),    interned("tombstones_bytes"),
      interned("total_bytes"),
  };
  const uint64_t sizes[] = {report.manifest_bytes, report.vectors_bytes, report.chunks_bytes,
                            report.records_bytes,  report.bm25_bytes,    report.tombstones_bytes};
  nb::dict dict = new_dict();
  // Summed as Python ints, so the total is exact whatever the sizes.
  nb::object total = py_uint(0);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const nb::object size = py_uint(sizes[i]);
    set_item(dict, kKeys[i], size);
    // Each size is stored once and also added to the running Python int; two sizes of UINT64_MAX
    // give a total of 2^65 - 2 instead of wrapping.
    total = checked(PyNumber_Add(total.ptr(), size.ptr()));
  }
  // std::size(sizes) is 6, so this picks the seventh key, total_bytes.
  set_item(dict, kKeys[std::size(sizes)], total);
  return dict;
}

nb::dict compaction_report_to_py(const CompactionReport& report) {
  // Keys and values are parallel arrays of six entries; index i of one names index i of the other.
  static PyObject* const kKeys[] = {
      interned("chunks_before"),         interned("chunks_after"),
      interned("chunks_removed"),        interned("estimated_bytes_before"),
      interned("estimated_bytes_after"), interned("estimated_bytes_reclaimed"),
  };
  const uint64_t values[] = {report.chunks_before,         report.chunks_after,
                             report.chunks_removed,        report.estimated_bytes_before,
                             report.estimated_bytes_after, report.estimated_bytes_reclaimed};
  nb::dict dict = new_dict();
  // The counts are passed through as given; chunks_removed and estimated_bytes_reclaimed are not
  // recomputed here.
  for (size_t i = 0; i < std::size(values); ++i)
    set_item(dict, kKeys[i], py_uint(values[i]));
  return dict;
}

nb::dict chunk_stats_to_py(const ChunkStats& stats) {
  // Same parallel-array layout as the compaction report, six keys matched to six counters.
  static PyObject* const kKeys[] = {
      interned("records"),    interned("live_chunks"), interned("dead_chunks"),
      interned("live_bytes"), interned("dead_bytes"),  interned("generation"),
  };
  const uint64_t values[] = {stats.records,    stats.live_chunks, stats.dead_chunks,
                             stats.live_bytes, stats.dead_bytes,  stats.generation};
  nb::dict dict = new_dict();
  for (size_t i = 0; i < std::size(values); ++i)
    set_item(dict, kKeys[i], py_uint(values[i]));
  return dict;
}

}  // namespace orrimund::python

// Conversions between Python objects and core values shared by the module's
// classes: metric and encoding names, metadata, `where` filters, embeddings,
// dictionary items, and the dictionaries that hits and reports become.
// Failures raise the Python exception (as nanobind::python_error) with a fixed
// message. All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/filter/filter.h"
#include "core/index/hybrid_search.h"
#include "core/model/metadata.h"
#include "core/model/types.h"

namespace orrimund::python {

// ---- Names to core enumerations ----------------------------------------

// "cosine" -> Cosine; "dot_product", "dot-product", "dotproduct" -> DotProduct,
// after lower-casing ASCII letters. Raises ValueError quoting `name` as given.
VectorMetric parse_metric(std::string_view name);

// "f32", "f16", "bf16"; "i8", "i8scalarquantized", "i8_scalar_quantized";
// "binary", "binaryquantized", "binary_quantized", after lower-casing ASCII
// letters. Raises ValueError quoting `name` as given. BinaryQuantized is
// returned, not refused: the vector store refuses it.
VectorEncoding parse_encoding(std::string_view name);

// ---- Dictionary items ----------------------------------------------------

// The value under `key` (a new reference). Raises KeyError
// "missing required key '<key>'" when absent.
// REQUIRES: `dict` is a dict (or subclass).
nanobind::object required_item(PyObject* dict, std::string_view key);

// parse_metadata of the value under "metadata"; empty when the key is absent.
// A present None is refused like any other non-dict.
// REQUIRES: `dict` is a dict (or subclass).
MetadataMap optional_metadata(PyObject* dict);

// ---- Metadata ------------------------------------------------------------

// A dict of str keys to metadata values, read in dictionary order. Raises
// TypeError for a non-dict or a non-str key, whatever parse_metadata_value
// raises for a value, and RuntimeError if the dict changes while it is read.
MetadataMap parse_metadata(PyObject* object);

// One metadata value, tested in this order: an object with the attribute
// __orrimund_timestamp_millis__ is a TimestampMillis of that attribute's
// integer value (only AttributeError from the lookup means "no attribute";
// other errors propagate); exactly bool -> Boolean; str -> String;
// int -> Integer (OverflowError outside the signed 64-bit range);
// float -> Float; anything else raises TypeError.
MetadataValue parse_metadata_value(PyObject* object);

// ---- Filters ---------------------------------------------------------------

// Nesting limit of "$and"/"$or" lists. Evaluating and destroying a filter
// recurse once per level, and a dict can contain itself, so deeper input is
// refused with FilterError instead of exhausting the stack.
inline constexpr int kMaxFilterNesting = 64;

// A `where` dictionary as a filter tree. Raises TypeError for a non-dict
// filter, a non-str key or a non-str operator, FilterError for every other
// malformed filter, what parse_metadata_value raises for a value, and
// RuntimeError if a dict changes while it is read.
Filter parse_filter(PyObject* object);

// The filters of a "$and" or "$or" value. Raises FilterError
// "<op> value must be a list" for a non-list, else as parse_filter.
std::vector<Filter> parse_filter_list(PyObject* object, std::string_view op);

// No filter for nullptr (argument omitted) or None; parse_filter otherwise.
std::optional<Filter> parse_optional_filter(PyObject* object);

// ---- Embeddings ------------------------------------------------------------

// An embedding argument as single-precision values. Accepts
//  - an object exposing a one-dimensional, C-contiguous buffer of real numbers
//    (float16/32/64 or integers, any byte order): an aligned native float32
//    buffer is read in place, others are converted;
//  - any other sequence (str excepted) of objects convertible to float.
// The buffer stays exported while this object lives, so the values may be
// read without the interpreter lock; the exporter cannot resize it meanwhile.
// Raises TypeError naming `field` for anything else.
// REQUIRES: destroyed with the interpreter lock held.
class EmbeddingArgument {
 public:
  EmbeddingArgument(PyObject* object, std::string_view field);
  EmbeddingArgument(EmbeddingArgument&&) noexcept = default;
  EmbeddingArgument& operator=(EmbeddingArgument&&) noexcept = default;
  EmbeddingArgument(const EmbeddingArgument&) = delete;
  EmbeddingArgument& operator=(const EmbeddingArgument&) = delete;

  // Valid while this object lives. Safe to read without the interpreter lock.
  std::span<const float> values() const { return values_; }
  // Whether values() points into the caller's buffer rather than a copy.
  bool borrows_buffer() const { return buffer_ != nullptr; }
  // The values as an owned vector: moved out when converted, copied when
  // borrowed. Leaves this object empty.
  std::vector<float> take_vector();

 private:
  struct BufferRelease {
    void operator()(Py_buffer* view) const;
  };

  std::unique_ptr<Py_buffer, BufferRelease> buffer_;
  std::vector<float> owned_;
  std::span<const float> values_;
};

// ---- Search arguments --------------------------------------------------------

// The `limit` of a search method: 10 when omitted (nullptr), else a
// non-negative int.
uint64_t limit_argument(PyObject* object);

// A hybrid query and the alpha it was built with, as the caller gave it
// (hit traces report it unrounded).
struct HybridArguments {
  HybridQuery query;
  double alpha = 0.6;
};

// Binds and converts the arguments of a hybrid_search method: text (str),
// embedding, and keyword-only limit, where, vector_candidates and
// keyword_candidates (None or omitted mean 50), alpha (float or int; omitted
// means 0.6). The fusion weighs the vector side alpha and the keyword side
// 1 - alpha; an alpha outside [0, 1] raises ValueError through py_error.
HybridArguments hybrid_search_arguments(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// ---- Core values to Python -------------------------------------------------

// A new dict in ascending key order. TimestampMillis values become
// orrimund_graph.graph_types.TimestampMillis(millis), importing the module
// for each one; import and call errors propagate.
nanobind::dict metadata_to_py(const MetadataMap& metadata);

// {"chunk_id", "document_id", "text", "metadata", "score",
//  "trace": {"vector_score"}}. Raises OrrimundError when `chunk` is null.
nanobind::dict search_hit_to_py(const SearchHit& hit, const StoredChunk* chunk);

// {"chunk_id", "document_id", "text", "metadata", "score", "matched_terms"}.
// Raises OrrimundError when `chunk` is null.
nanobind::dict keyword_hit_to_py(const KeywordHit& hit, const StoredChunk* chunk);

// {"chunk_id", "document_id", "text", "metadata", "score", "vector_score",
//  "keyword_score", "matched_terms", "trace": hybrid_trace_to_py(hit, alpha)}.
// Raises OrrimundError when `chunk` is null.
nanobind::dict hybrid_hit_to_py(const HybridHit& hit, const StoredChunk* chunk, double alpha);

// {"alpha", "vector_rank", "keyword_rank", "normalized_vector_score",
//  "normalized_keyword_score", "matched_terms"}; absent values are None.
// `alpha` is the caller's value, reported unrounded.
nanobind::dict hybrid_trace_to_py(const HybridHit& hit, double alpha);

// The six file sizes in field order, then "total_bytes", their exact sum.
nanobind::dict file_size_report_to_py(const IndexFileSizeReport& report);

// The six counts under their field names, in field order.
nanobind::dict compaction_report_to_py(const CompactionReport& report);

}  // namespace orrimund::python

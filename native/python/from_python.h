// Python objects to core values: the arguments of the module's callables
// (strings, integers, paths, metric and encoding names, metadata, `where`
// filters, embeddings, search arguments) and the dictionaries and lists they
// arrive in. Failures raise the Python exception (as nanobind::python_error)
// with a fixed message. All functions require the interpreter lock.
//
// Converting an element may run Python code (__float__, __index__, an
// attribute lookup, __eq__ during a key lookup) that changes the container
// being walked. Every walk therefore holds the element it converts and
// re-reads the container after each element, as Python's own iterators do:
// a list walk ends at the list's current end, a dict walk raises
// RuntimeError when the dict changed.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/filter/filter.h"
#include "core/index/hybrid_search.h"
#include "core/index/search_query.h"
#include "core/model/metadata.h"
#include "core/model/types.h"
#include "python/errors.h"

namespace orrimund::python {

// ---- Strings -----------------------------------------------------------------

// The UTF-8 text of a str without copying: CPython caches the encoding in
// the string object, so the view lives as long as `str`. Raises
// UnicodeEncodeError for a string holding lone surrogates.
// REQUIRES: `str` is a str (or subclass).
std::string_view utf8_view(PyObject* str);

// `text` with ASCII letters lower-cased, for names compared case-insensitively.
std::string ascii_lower(std::string_view text);

// ---- Arguments -----------------------------------------------------------------

// A str argument, unconverted (borrowed). Raises TypeError for a non-str.
PyObject* str_argument(PyObject* object, const char* name);

// A str argument as utf8_view() gives it. Raises TypeError for a non-str.
std::string_view utf8_argument(PyObject* object, const char* name);

// A non-negative int argument (bool refused; objects with __index__, such as
// numpy integers, accepted). Raises TypeError for other types and
// OverflowError for negative or too large values.
uint64_t unsigned_argument(PyObject* object, const char* name);

// A bool argument (only True or False). Raises TypeError for other types.
bool bool_argument(PyObject* object, const char* name);

// A str or os.PathLike argument as a file-system path, encoded the way
// open() would encode it. Raises TypeError for other types (bytes paths
// included), UnicodeEncodeError for names the file system can't hold and
// ValueError "embedded null byte" for a name with a NUL character, which the
// operating system would take as the end of the name.
std::filesystem::path path_argument(PyObject* object, const char* name);

// ---- Names to core enumerations ----------------------------------------

// "cosine" -> Cosine; "dot_product", "dot-product", "dotproduct" -> DotProduct,
// after lower-casing ASCII letters. Raises ValueError quoting `name` as given.
VectorMetric parse_metric(std::string_view name);

// "f32", "f16", "bf16"; "i8", "i8scalarquantized", "i8_scalar_quantized";
// "binary", "binaryquantized", "binary_quantized", after lower-casing ASCII
// letters. Raises ValueError quoting `name` as given. BinaryQuantized is
// returned, not refused: the vector store refuses it.
VectorEncoding parse_encoding(std::string_view name);

// ---- Containers ------------------------------------------------------------

// Calls visit(item) for each element of a list, holding the element across
// the call; as with Python's own list iterator, the length is re-read each
// step, so `visit` may run Python code that shrinks, grows or empties the
// list: the walk then ends at the list's new end.
// REQUIRES: `list` is a list (or subclass).
template <typename Visit>
void for_each_list_item(PyObject* list, Visit&& visit) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const nanobind::object item = nanobind::borrow(PyList_GET_ITEM(list, i));
    visit(item.ptr());
  }
}

// Calls visit(key, value) for each entry in dictionary order, holding both
// across the call (the visitor may run Python code that removes them from
// the dict). Like Python's own dict iteration, raises RuntimeError when the
// dict's size changes, or when it yields more entries than it had.
// REQUIRES: `dict` is a dict (or subclass).
template <typename Visit>
void for_each_dict_item(PyObject* dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t remaining = size;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (;;) {
    if (PyDict_GET_SIZE(dict) != size)
      raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict, &position, &key, &value))
      return;
    if (remaining == 0)
      raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    --remaining;
    const nanobind::object held_key = nanobind::borrow(key);
    const nanobind::object held_value = nanobind::borrow(value);
    visit(key, value);
  }
}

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
//  - any other sequence (str excepted) of objects convertible to float; a
//    list that an element's __float__ shortens ends where the list now ends.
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

// The `embeddings` argument of a builder's add(): an object exposing a
// two-dimensional buffer of real numbers (float16/32/64 or integers, any byte
// order, any strides), one row per chunk. An aligned, C-contiguous native
// float32 buffer is read in place; anything else is converted once into an
// owned copy. The buffer stays exported while this object lives, so the rows
// may be read without the interpreter lock: the exporter cannot resize it,
// but nothing stops another thread from writing into it, so callers must
// leave the array alone until the call returns.
// Raises TypeError for an object without a buffer or with elements that are
// not real numbers, ValueError "embeddings must be a 2-D array; received {}
// dimensions" for another shape.
// REQUIRES: destroyed with the interpreter lock held.
class EmbeddingRows {
 public:
  explicit EmbeddingRows(PyObject* object);
  EmbeddingRows(EmbeddingRows&&) noexcept = default;
  EmbeddingRows& operator=(EmbeddingRows&&) noexcept = default;
  EmbeddingRows(const EmbeddingRows&) = delete;
  EmbeddingRows& operator=(const EmbeddingRows&) = delete;

  size_t row_count() const { return rows_; }
  // Row `i` (i < row_count()). Valid while this object lives; safe to read
  // without the interpreter lock.
  std::span<const float> row(size_t i) const { return {data_ + i * columns_, columns_}; }
  // Whether the rows point into the caller's buffer rather than a copy.
  bool borrows_buffer() const { return buffer_ != nullptr; }
  // The rows as a batch of query embeddings, valid while this object lives.
  QueryBatch batch() const { return {data_, rows_, columns_}; }

 private:
  struct BufferRelease {
    void operator()(Py_buffer* view) const;
  };

  std::unique_ptr<Py_buffer, BufferRelease> buffer_;
  std::vector<float> owned_;
  const float* data_ = nullptr;
  size_t rows_ = 0;
  size_t columns_ = 0;
};

// ---- Search arguments --------------------------------------------------------

// The `limit` of a search method: 10 when omitted (nullptr), else a
// non-negative int.
uint64_t limit_argument(PyObject* object);

// The query of a vector search method: embedding, limit (limit_argument)
// and where (parse_optional_filter).
SearchQuery search_arguments(PyObject* embedding, PyObject* limit, PyObject* where);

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
HybridArguments hybrid_search_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The same conversion of arguments already bound (nullptr: omitted), for
// hybrid_search methods that take further arguments.
HybridArguments hybrid_arguments(PyObject* text, PyObject* embedding, PyObject* limit,
                                 PyObject* where, PyObject* vector_candidates,
                                 PyObject* keyword_candidates, PyObject* alpha);

}  // namespace orrimund::python

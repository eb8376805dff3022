// Method bodies the builder classes share, over an instance state with a
// BorrowFlag `flag` and an optional `builder` (absent once consumed).
// All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "python/borrow.h"
#include "python/errors.h"

namespace orrimund::python {

// The doc of add() on builders whose chunks carry embeddings.
inline constexpr char kAddRecordsWithEmbeddingsDoc[] =
    "add($self, /, records_json, *, embeddings=None)\n--\n\n"
    "Upsert a JSON array of record batches, each {\"record\": record, "
    "\"projected_metadata\": {key: value} (optional), \"chunks\": [{\"key\": str, "
    "\"text\": str, \"embedding\": [float], \"metadata\": {key: value} (optional)}]}. "
    "Returns each batch's new chunk IDs, in array order.\n\n"
    "With embeddings, a 2-D array with one row per chunk in the order the chunks appear "
    "across the batches, the chunks leave out \"embedding\" and take their rows instead "
    "(a float32 C-contiguous array is read in place, others are converted). The array is "
    "read without the interpreter lock: don't change it until the call returns.";

// build(): takes the builder out first, so that it is consumed whether or
// not building succeeds, builds without the interpreter lock and returns
// wrap(the built value). RuntimeError `consumed` once consumed; a failed
// build raises through value(result).
template <typename Object, typename Value, typename Wrap>
PyObject* build_once(Object& object, const char* consumed, Value&& value, Wrap&& wrap) {
  ExclusiveBorrow borrow(object.flag);
  if (!object.builder)
    raise_error(PyExc_RuntimeError, consumed);
  auto builder = std::move(object.builder);
  object.builder.reset();
  auto built = without_interpreter_lock([&] { return std::move(*builder).build(); });
  return wrap(value(std::move(built))).release().ptr();
}

// The `dimension` property: the builder's embedding dimension, or None
// before the first embedding fixed it and once consumed.
template <typename Object>
PyObject* builder_dimension_to_py(Object& object) {
  SharedBorrow borrow(object.flag);
  const std::optional<uint64_t> dimension =
      object.builder ? object.builder->dimension() : std::nullopt;
  if (!dimension)
    return nanobind::none().release().ptr();
  return PyLong_FromUnsignedLongLong(*dimension);
}

}  // namespace orrimund::python

// chunk_embeddings(chunk_ids), shared by the classes over an exact vector
// index (Index, _RetrievalDatabase, _GraphRetrievalDatabase): its argument
// and its numpy result. All functions require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/index/exact_vector_index.h"

namespace orrimund::python {

// The chunk_ids argument: any sequence (a numpy integer array included) of
// non-negative ints, read in order; each item as unsigned_argument reads it.
// Raises TypeError for str, bytes and objects that are no sequence.
std::vector<uint64_t> chunk_ids_argument(PyObject* object);

// A new C-contiguous float32 numpy array of shape (len(chunk_ids),
// dimension) that owns its buffer, holding each chunk's stored vector
// decoded without the interpreter lock (ExactVectorIndex::
// decode_chunk_embeddings). Raises KeyError naming the first ID that names
// no live chunk.
// REQUIRES: the caller holds a shared borrow that keeps `index` alive and
// unchanged.
nanobind::object chunk_embeddings_to_py(const ExactVectorIndex& index,
                                        std::span<const uint64_t> chunk_ids);

}  // namespace orrimund::python

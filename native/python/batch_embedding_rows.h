// The `embeddings=` form of the builders' add(): the chunks of a records
// text leave "embedding" out and take their embeddings, in order, from the
// rows of one array, so that large float arrays never pass through JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/retrieval/retrieval_batch_json.h"
#include "python/from_python.h"

namespace orrimund::python {

// Gives the chunks of `batches`, in chunk order across the batches, the rows
// of `rows` as their embeddings (each row copied once), and marks them as
// carrying one. `batches` must have been read with embeddings optional.
// Returns the ValueError message of the first fault, found before any chunk
// is changed:
//   "record '{}' chunk '{}' carries an embedding; with embeddings= every
//    chunk takes its row from the array" for a chunk with its own non-null
//   "embedding", or "embeddings has {} rows for {} chunks".
// Needs no interpreter lock.
std::optional<std::string> assign_embedding_rows(std::vector<RetrievalRecordBatch>& batches,
                                                 const EmbeddingRows& rows);

}  // namespace orrimund::python

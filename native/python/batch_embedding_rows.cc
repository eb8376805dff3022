/*
 * Copies the rows of one embedding array into the chunks of a list of record batches, in chunk
 * order across the batches. A first pass checks every chunk and the total row count, so any fault
 * returns its message with no chunk changed; only the second pass writes.
 */
#include "python/batch_embedding_rows.h"

#include <cstddef>

namespace orrimund::python {

std::optional<std::string> assign_embedding_rows(std::vector<RetrievalRecordBatch>& batches,
                                                 const EmbeddingRows& rows) {
  size_t chunks = 0;
  for (const RetrievalRecordBatch& batch : batches) {
    for (size_t i = 0; i < batch.chunks.size(); ++i) {
      if (batch.has_embedding[i]) {
        return "record '" + batch.record.id.as_str() + "' chunk '" +
               batch.chunks[i].chunk_key.as_str() +
               "' carries an embedding; with embeddings= every chunk takes its row from the "
               "array";
      }
    }
    chunks += batch.chunks.size();
  }
  if (chunks != rows.row_count()) {
    return "embeddings has " + std::to_string(rows.row_count()) + " rows for " +
           std::to_string(chunks) + " chunks";
  }
  // Rows are consumed in order: batches of 2 and 3 chunks take rows 0–1 and 2–4.
  size_t next = 0;
  for (RetrievalRecordBatch& batch : batches) {
    for (size_t i = 0; i < batch.chunks.size(); ++i) {
      const std::span<const float> row = rows.row(next++);
      batch.chunks[i].embedding.assign(row.begin(), row.end());
      batch.has_embedding[i] = 1;
    }
  }
  return std::nullopt;
}

}  // namespace orrimund::python

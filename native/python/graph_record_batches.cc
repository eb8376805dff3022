/*
 * Reads JSON record batches for the graph builders and checks their chunk embeddings. A failed
 * read is carried out of the unlocked reader and raised as a ValueError only after the interpreter
 * lock is back. read_progressive_batch narrows the result to one batch that has no chunks.
 * chunk_embedding_fault reports the first chunk whose embedding presence breaks the builder's
 * rule.
 */
#include "python/graph_record_batches.h"

#include <utility>

namespace orrimund::python {

std::vector<RetrievalRecordBatch> read_graph_batches(std::string_view text) {
  std::optional<json::ReadError> malformed;
  // Chunks may omit "embedding" here; whether they must have one is checked later, per builder, by
  // chunk_embedding_fault.
  std::vector<RetrievalRecordBatch> batches = without_interpreter_lock([&] {
    RetrievalBatchReader reader;
    auto read = reader.read(text, ChunkEmbeddings::Optional);
    if (!read) {
      // Only stored here, because raising needs the interpreter lock that this lambda runs
      // without; the empty vector returned next is never used.
      malformed.emplace(std::move(read).error());
      return std::vector<RetrievalRecordBatch>{};
    }
    return std::move(*read);
  });
  if (malformed)
    raise_error(PyExc_ValueError, "invalid graph records: " + malformed->message);
  return batches;
}

RetrievalRecordBatch read_progressive_batch(std::string_view text) {
  std::vector<RetrievalRecordBatch> batches = read_graph_batches(text);
  if (batches.size() != 1) {
    raise_error(PyExc_ValueError,
                "expected exactly one graph record; received " + std::to_string(batches.size()));
  }
  if (!batches[0].chunks.empty())
    raise_error(PyExc_ValueError, "progressive graph records must not include public chunks");
  return std::move(batches[0]);
}

std::optional<std::string> chunk_embedding_fault(const RetrievalRecordBatch& batch,
                                                 GraphChunkEmbeddings rule) {
  const bool required = rule == GraphChunkEmbeddings::Required;
  for (size_t i = 0; i < batch.chunks.size(); ++i) {
    // A chunk passes when its embedding presence equals the rule: with Required a chunk without
    // one fails, and with Forbidden a chunk with one fails.
    if (static_cast<bool>(batch.has_embedding[i]) == required)
      continue;
    const std::string names =
        "record '" + batch.record.id.as_str() + "' chunk '" + batch.chunks[i].chunk_key.as_str();
    return required ? names + "' is missing an embedding"
                    : "graph-only " + names + "' must not include an embedding";
  }
  return std::nullopt;
}

}  // namespace orrimund::python

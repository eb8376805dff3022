// The JSON input of bulk record ingestion: an array of record batches,
//
//   [{"record": <Record JSON>,
//     "projected_metadata": {key: <MetadataValue JSON>, ...},   (optional)
//     "chunks": [{"key": str, "text": str, "embedding": [number, ...],
//                 "metadata": {key: <MetadataValue JSON>, ...}}, (optional)
//                ...]},
//    ...]
//
// Unknown members are ignored and a known member given twice is an error.
// Identifiers are taken as written; the upsert that receives a batch checks
// its record values. Embedding numbers become the float nearest the double
// nearest them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/index/exact_vector_index.h"
#include "core/json/json_reader.h"
#include "core/model/metadata.h"
#include "core/model/record.h"

namespace orrimund {

struct RetrievalRecordBatch {
  Record record;
  MetadataMap projected_metadata;
  std::vector<RecordChunkInput> chunks;
  // Per chunk, 1 when it carried an embedding array (always, when
  // embeddings are required).
  std::vector<uint8_t> has_embedding;
};

// Whether each chunk must carry "embedding", or may leave it out or null
// (graph records, whose builders decide what a missing one means).
enum class ChunkEmbeddings : uint8_t { Required, Optional };

// Reads batch arrays, keeping its parser's buffers from one text to the next
// (they grow to the largest text read). Not thread-safe.
class RetrievalBatchReader {
 public:
  // All batches of `text` in array order, or the first fault.
  json::ReadResult<std::vector<RetrievalRecordBatch>> read(
      std::string_view text, ChunkEmbeddings embeddings = ChunkEmbeddings::Required);

 private:
  json::Parser parser_;
};

}  // namespace orrimund

/*
 * Turns a JSON text whose root is an array into a vector of RetrievalRecordBatch values.
 * RetrievalBatchReader::read parses the text with its parser_, and read_batch reads each element
 * into a record, optional projected metadata and an array of chunks. read_chunk turns each chunk
 * into a key, text, f32 embedding and optional metadata. Members are matched by json::read_fields
 * against their required flags, and each step is wrapped in ORRIMUND_TRY, so a failure at any
 * depth ends the read.
 */
#include "core/retrieval_batch_json.h"

#include <array>
#include <string>

#include "core/metadata_json.h"
#include "core/record_json.h"

namespace orrimund {
namespace {

json::ReadResult<RecordChunkInput> read_chunk(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct RetrievalChunkBatch"));
  json::Value key, text, embedding, metadata;
  // Only metadata is optional. members[3].present reports whether it appeared, so the index
  // checked below must stay in step with this order.
  std::array<json::Field, 4> members = {{{"key", true, &key},
                                         {"text", true, &text},
                                         {"embedding", true, &embedding},
                                         {"metadata", false, &metadata}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  const std::string_view key_text = ORRIMUND_TRY(key.as_string());
  const std::string_view chunk_text = ORRIMUND_TRY(text.as_string());
  // The key is built with ChunkKey::unchecked from the raw string. Embedding and metadata start
  // empty and are filled by the next steps.
  RecordChunkInput chunk{
      ChunkKey::unchecked(std::string(key_text)), std::string(chunk_text), {}, {}};
  ORRIMUND_TRY(embedding.read_f32_array(chunk.embedding));
  if (members[3].present)
    chunk.metadata = ORRIMUND_TRY(read_metadata_map(metadata));
  return chunk;
}

json::ReadResult<RetrievalRecordBatch> read_batch(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct RetrievalRecordBatch"));
  json::Value record, projected_metadata, chunks;
  std::array<json::Field, 3> members = {{{"record", true, &record},
                                         {"projected_metadata", false, &projected_metadata},
                                         {"chunks", true, &chunks}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  // The record is read first. projected_metadata keeps its empty default unless the member is
  // present.
  RetrievalRecordBatch batch{ORRIMUND_TRY(read_record(record)), {}, {}};
  if (members[1].present)
    batch.projected_metadata = ORRIMUND_TRY(read_metadata_map(projected_metadata));
  const json::Array chunk_array = ORRIMUND_TRY(chunks.as_array());
  // Reserving the element count up front means the loop never reallocates.
  batch.chunks.reserve(chunk_array.size());
  for (const json::Value chunk : chunk_array)
    batch.chunks.push_back(ORRIMUND_TRY(read_chunk(chunk)));
  return batch;
}

}  // namespace

json::ReadResult<std::vector<RetrievalRecordBatch>> RetrievalBatchReader::read(
    std::string_view text) {
  const json::Value root = ORRIMUND_TRY(parser_.parse(text));
  const json::Array array = ORRIMUND_TRY(root.as_array());
  std::vector<RetrievalRecordBatch> batches;
  batches.reserve(array.size());
  for (const json::Value element : array)
    batches.push_back(ORRIMUND_TRY(read_batch(element)));
  return batches;
}

}  // namespace orrimund

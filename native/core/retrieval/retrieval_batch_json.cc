/*
 * Turns bulk ingestion text into RetrievalRecordBatch values. read() parses the text with the
 * reader's reused parser and requires a top-level array. It hands each element to read_batch,
 * which reads the record through read_record, the optional projected metadata and each chunk
 * through read_chunk. The embeddings mode is passed down to every chunk, and the first error at
 * any level returns with no batches.
 */
#include "core/retrieval/retrieval_batch_json.h"

#include <array>
#include <string>

#include "core/model/metadata_json.h"
#include "core/model/record_json.h"

namespace orrimund {
namespace {

json::ReadResult<RecordChunkInput> read_chunk(const json::Value& value, ChunkEmbeddings embeddings,
                                              bool& has_embedding) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            value.as_object("struct RetrievalChunkBatch"));
  json::Value key, text, embedding, metadata;
  // The embedding is required only in Required mode; metadata is always optional.
  std::array<json::Field, 4> members = {
      {{"key", true, &key},
       {"text", true, &text},
       {"embedding", embeddings == ChunkEmbeddings::Required, &embedding},
       {"metadata", false, &metadata}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view key_text, key.as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view chunk_text, text.as_string());
  // The embedding and metadata start empty and stay so unless filled below.
  RecordChunkInput chunk{
      ChunkKey::unchecked(std::string(key_text)), std::string(chunk_text), {}, {}};
  // In Optional mode a missing or null embedding leaves has_embedding false and the vector empty;
  // in Required mode a present value, null included, goes to read_f32_array.
  has_embedding =
      members[2].present && !(embeddings == ChunkEmbeddings::Optional && embedding.is_null());
  if (has_embedding) {
    ORRIMUND_TRY(embedding.read_f32_array(chunk.embedding));
  }
  if (members[3].present) {
    ORRIMUND_ASSIGN_OR_RETURN(chunk.metadata, read_metadata_map(metadata));
  }
  return chunk;
}

json::ReadResult<RetrievalRecordBatch> read_batch(const json::Value& value,
                                                  ChunkEmbeddings embeddings) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            value.as_object("struct RetrievalRecordBatch"));
  json::Value record, projected_metadata, chunks;
  std::array<json::Field, 3> members = {{{"record", true, &record},
                                         {"projected_metadata", false, &projected_metadata},
                                         {"chunks", true, &chunks}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_ASSIGN_OR_RETURN(Record batch_record, read_record(record));
  // A missing projected_metadata leaves an empty map.
  RetrievalRecordBatch batch{std::move(batch_record), {}, {}, {}};
  if (members[1].present) {
    ORRIMUND_ASSIGN_OR_RETURN(batch.projected_metadata, read_metadata_map(projected_metadata));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array chunk_array, chunks.as_array());
  batch.chunks.reserve(chunk_array.size());
  batch.has_embedding.reserve(chunk_array.size());
  // has_embedding is kept parallel to chunks: entry i describes chunk i.
  for (const json::Value chunk : chunk_array) {
    bool has_embedding = false;
    ORRIMUND_ASSIGN_OR_RETURN(RecordChunkInput chunk_input,
                              read_chunk(chunk, embeddings, has_embedding));
    batch.chunks.push_back(std::move(chunk_input));
    batch.has_embedding.push_back(has_embedding);
  }
  return batch;
}

}  // namespace

json::ReadResult<std::vector<RetrievalRecordBatch>> RetrievalBatchReader::read(
    std::string_view text, ChunkEmbeddings embeddings) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser_.parse(text));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array array, root.as_array());
  std::vector<RetrievalRecordBatch> batches;
  batches.reserve(array.size());
  for (const json::Value element : array) {
    ORRIMUND_ASSIGN_OR_RETURN(RetrievalRecordBatch batch, read_batch(element, embeddings));
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace orrimund

// The plain value types that cross the core's interface: metrics and vector
// encodings, document and chunk inputs, stored chunk rows, search hits and the file size report of
// a saved index. They carry no behaviour beyond naming.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/metadata.h"

namespace orrimund {

// Numeric values are compact in-memory tags only; files always carry the
// names below, which must never change.
enum class VectorMetric : uint8_t {
  DotProduct = 0,  // inner product of the vectors as stored
  Cosine = 1,      // vectors are scaled to unit length on entry, then as DotProduct
};

enum class VectorEncoding : uint8_t {
  F32 = 0,
  F16 = 1,
  BF16 = 2,
  I8ScalarQuantized = 3,  // one signed byte per component plus one f32 scale per row
  BinaryQuantized = 4,    // named, but no vector store accepts it
};

// Indexed by the numeric value; also the list of expected names when a
// reader meets an unknown one.
inline constexpr std::array<std::string_view, 2> kVectorMetricNames = {"DotProduct", "Cosine"};
inline constexpr std::array<std::string_view, 5> kVectorEncodingNames = {
    "F32", "F16", "BF16", "I8ScalarQuantized", "BinaryQuantized"};

std::string_view vector_metric_name(VectorMetric metric);
std::string_view vector_encoding_name(VectorEncoding encoding);
// Exact, case-sensitive matches of the names above; nullopt otherwise.
std::optional<VectorMetric> vector_metric_from_name(std::string_view name);
std::optional<VectorEncoding> vector_encoding_from_name(std::string_view name);

// The input of a document upsert.
struct Document {
  std::string id;       // must be a valid record ID
  std::string content;  // document-level text
  MetadataMap metadata;

  friend bool operator==(const Document&, const Document&) = default;
};

// One chunk of a document upsert.
struct ChunkInput {
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;

  friend bool operator==(const ChunkInput&, const ChunkInput&) = default;
};

// One row of a chunk table. A deleted row keeps its place (and its vector
// row) until compaction.
struct StoredChunk {
  uint64_t chunk_id = 0;    // internal chunk ID, never reused within a corpus
  std::string document_id;  // the owning document's or record's ID
  std::string text;
  MetadataMap metadata;
  bool deleted = false;
  uint64_t version = 0;  // the record version that wrote the row

  friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

struct SearchHit {
  std::string document_id;
  uint64_t chunk_id = 0;
  float score = 0;
  float vector_score = 0;  // equals score for a pure vector search
};

struct KeywordHit {
  std::string document_id;
  uint64_t chunk_id = 0;
  float score = 0;
  std::vector<std::string> matched_terms;  // query terms found in the chunk
};

struct HybridHit {
  std::string document_id;
  uint64_t chunk_id = 0;
  float score = 0;                       // the fused score
  std::optional<float> vector_score;     // present for vector candidates
  std::optional<float> keyword_score;    // present for keyword candidates
  std::optional<uint64_t> vector_rank;   // 1-based position in the vector hits
  std::optional<uint64_t> keyword_rank;  // 1-based position in the keyword hits
  std::optional<float> normalized_vector_score;
  std::optional<float> normalized_keyword_score;
  std::vector<std::string> matched_terms;
};

// Sizes in bytes of the files of a saved index; a file not written counts 0.
struct IndexFileSizeReport {
  uint64_t manifest_bytes = 0;
  uint64_t vectors_bytes = 0;
  uint64_t chunks_bytes = 0;
  uint64_t records_bytes = 0;
  uint64_t bm25_bytes = 0;
  uint64_t tombstones_bytes = 0;

  friend bool operator==(const IndexFileSizeReport&, const IndexFileSizeReport&) = default;
};

// What compact() removed, in the order the Python dictionary lists it.
struct CompactionReport {
  uint64_t chunks_before = 0;
  uint64_t chunks_after = 0;
  uint64_t chunks_removed = 0;
  uint64_t estimated_bytes_before = 0;
  uint64_t estimated_bytes_after = 0;
  uint64_t estimated_bytes_reclaimed = 0;

  friend bool operator==(const CompactionReport&, const CompactionReport&) = default;
};

// A corpus's chunk rows split into live and tombstoned ones, with the bytes
// each side is estimated to hold, in the order the Python dictionary lists
// them.
struct ChunkStats {
  uint64_t records = 0;      // records in the corpus
  uint64_t live_chunks = 0;  // rows not deleted
  uint64_t dead_chunks = 0;  // tombstoned rows still held: what compaction drops
  uint64_t live_bytes = 0;
  uint64_t dead_bytes = 0;
  uint64_t generation = 0;  // the corpus generation

  friend bool operator==(const ChunkStats&, const ChunkStats&) = default;
};

}  // namespace orrimund

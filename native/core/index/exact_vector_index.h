// An in-memory exact vector index with keyword search: the record state (a
// CorpusIndex) and the search state derived from it (a RetrievalIndex), kept
// in step by record-level writes. Documents are records of type "Document"
// whose chunks are keyed "ordinal-0", "ordinal-1", ...
//
// Thread safety: const methods may run concurrently; writes need exclusive
// access. The index has no locks of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "core/index/retrieval_index.h"
#include "core/index/search_query.h"
#include "core/model/record.h"
#include "core/model/score_order.h"
#include "core/model/types.h"

namespace orrimund {

// One chunk offered with a record.
struct RecordChunkInput {
  ChunkKey chunk_key;
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;
};

// Byte estimates of everything an index holds, used by compaction reports.
struct IndexSizeEstimate {
  uint64_t vector_payload = 0;
  uint64_t chunk_ids = 0;
  uint64_t document_ids = 0;
  uint64_t texts = 0;
  uint64_t metadata = 0;
  uint64_t tombstones = 0;
  uint64_t versions = 0;
  uint64_t offsets = 0;
  uint64_t bm25 = 0;
  uint64_t metadata_index = 0;
  uint64_t record_store = 0;
  uint64_t chunk_identities = 0;

  // The sum, saturating at the largest value.
  uint64_t total() const;
};

class ExactVectorIndex {
 public:
  // An empty index in corpus "default" with the standard BM25 settings.
  // Fails with UnsupportedEncoding for BinaryQuantized.
  static Result<ExactVectorIndex> try_with_config(uint64_t dimension, VectorMetric metric,
                                                  VectorEncoding encoding);
  static Result<ExactVectorIndex> from_parts(uint64_t dimension, VectorMetric metric,
                                             VectorEncoding encoding, HybridConfiguration hybrid);
  static Result<ExactVectorIndex> try_with_retrieval_configuration_in_corpus(
      RetrievalConfiguration configuration, CorpusId corpus_id);
  // An index over state rebuilt elsewhere (a load).
  // REQUIRES: `retrieval` holds one vector row, metadata entry and keyword
  // entry per row of `corpus`, at the same offsets.
  static ExactVectorIndex from_state(CorpusIndex corpus, RetrievalIndex retrieval) {
    return ExactVectorIndex(std::move(corpus), std::move(retrieval));
  }

  // ---- Writes ----

  // Replaces the record and all its chunks; returns the new chunk IDs in
  // input order. Each row's metadata is `projected_metadata` with the
  // chunk's metadata inserted over it. Every check (record values, embedding
  // dimensions, distinct chunk keys) runs before anything changes, so a
  // failure leaves the index, its generation included, as it was.
  Result<std::vector<uint64_t>> upsert_record(Record record, const MetadataMap& projected_metadata,
                                              std::vector<RecordChunkInput> chunks);
  // Tombstones the live rows whose document ID is `document_id`, and with
  // `record_id` also removes that record and its chunk identities. Returns
  // the number of rows tombstoned. Never fails.
  uint64_t delete_record_by_id(std::string_view document_id, const RecordId* record_id);

  // A document becomes a record of type "Document" whose fields are its
  // metadata (keys must be field names) and whose content is its content;
  // its metadata is also projected onto each chunk, so that filters on
  // document metadata select the document's chunks.
  Result<std::vector<uint64_t>> upsert_document(const Document& document,
                                                std::vector<ChunkInput> chunks);
  // The number of chunks tombstoned; 0 for an unknown ID. Never fails.
  uint64_t delete_document(std::string_view document_id);

  // Rewrites the index without its tombstoned rows; chunk IDs, identities
  // and records are kept, row offsets change and the generation moves on
  // (unless nothing was deleted). A failure leaves the index unchanged.
  Result<CompactionReport> compact();

  // ---- Reads ----

  Status validate_record_state() const { return corpus_.validate(); }

  // The row of a chunk ID, deleted or not; nullptr when the ID maps to none.
  const StoredChunk* chunk(uint64_t chunk_id) const { return corpus_.chunk_row(chunk_id); }
  // The row of a chunk ID if it is live, else nullptr.
  const StoredChunk* live_chunk(uint64_t chunk_id) const;

  uint64_t dimension() const { return retrieval_.dimension(); }
  uint64_t total_chunk_count() const { return corpus_.chunks().size(); }
  uint64_t active_chunk_count() const { return corpus_.active_offsets().size(); }
  uint64_t tombstoned_chunk_count() const { return total_chunk_count() - active_chunk_count(); }
  IndexSizeEstimate size_estimate() const;
  // The corpus's chunk statistics, each row also charged its vector's
  // bytes in the store (row scale included).
  ChunkStats chunk_stats() const;

  // Writes the stored vector of each chunk of `chunk_ids`, in order and
  // decoded to f32 (see EncodedVectorStore::decode_row), into consecutive
  // runs of dimension() floats of `out`. Under Cosine these are the unit
  // vectors as stored. Returns the position in `chunk_ids` of the first ID
  // that names no live chunk, having written the rows before it; nothing
  // when every row was written.
  // REQUIRES: out.size() == chunk_ids.size() × dimension().
  std::optional<size_t> decode_chunk_embeddings(std::span<const uint64_t> chunk_ids,
                                                std::span<float> out) const;

  const CorpusIndex& corpus() const { return corpus_; }
  const RetrievalIndex& retrieval() const { return retrieval_; }

  // ---- Vector search ----

  Result<std::vector<SearchHit>> search(const SearchQuery& query) const;
  // Hits best first, at most `limit`. Fails with DimensionMismatch for an
  // embedding of another length (checked first), and with filter errors.
  Result<std::vector<SearchHit>> search_vector_candidates(std::span<const float> embedding,
                                                          uint64_t limit,
                                                          const Filter* filter) const;
  // The same among the members of a scope of this corpus's generation.
  Result<std::vector<SearchHit>> search_vector_in_candidates(const CandidateScope& scope,
                                                             std::span<const float> embedding,
                                                             uint64_t limit,
                                                             const Filter* filter) const;

  // One vector search per query of a batch, with one limit and filter:
  // result i is exactly what search_vector_candidates gives query i, scores
  // and order included, but the rows are read once for all queries. An
  // empty batch gives no results and no error; otherwise the batch fails
  // where the searches of its queries one by one would first fail.
  Result<std::vector<std::vector<SearchHit>>> search_vector_candidates_batch(
      const QueryBatch& queries, uint64_t limit, const Filter* filter) const;
  // The same as search_vector_in_candidates for each query.
  Result<std::vector<std::vector<SearchHit>>> search_vector_in_candidates_batch(
      const CandidateScope& scope, const QueryBatch& queries, uint64_t limit,
      const Filter* filter) const;

 private:
  ExactVectorIndex(CorpusIndex corpus, RetrievalIndex retrieval)
      : corpus_(std::move(corpus)), retrieval_(std::move(retrieval)) {}

  // Scales `vector` to unit length in place under Cosine (callers pass a
  // copy they own); the single path into the store.
  void push_embedding(std::span<float> vector);
  // The query normalised like stored vectors and encoded for the store.
  Result<EncodedQuery> encode_query_embedding(std::span<const float> embedding) const;
  // Tombstones the rows of one document ID in every structure.
  uint64_t tombstone_rows(std::string_view document_id);
  // Scores `rows` (ascending, possibly with deleted rows when filtered) and
  // keeps the best `limit`.
  Result<std::vector<SearchHit>> score_rows(std::span<const uint64_t> rows, bool rows_are_live,
                                            const EncodedQuery& query, uint64_t limit,
                                            const Filter* filter) const;
  // score_rows for every query of a batch, reading each block of rows once.
  Result<std::vector<std::vector<SearchHit>>> score_rows_batch(
      std::span<const uint64_t> rows, bool rows_are_live, std::span<const EncodedQuery> queries,
      uint64_t limit, const Filter* filter) const;
  // The batch's queries encoded as encode_query_embedding encodes one.
  Result<std::vector<EncodedQuery>> encode_query_batch(const QueryBatch& queries) const;
  // The rows of a scope's chunks, ascending, narrowed by the metadata
  // index's candidates for `filter` when it has them.
  Result<std::vector<uint64_t>> scope_rows(const CandidateScope& scope, const Filter* filter) const;
  // The kept candidates as hits, best first.
  std::vector<SearchHit> hits_of(ScoredCandidateTopK top) const;

  CorpusIndex corpus_;
  RetrievalIndex retrieval_;
};

// Scales `vector` to unit length in place: the squared norm accumulated in
// single precision, then every component times 1 / sqrt(norm). A zero
// vector is left unchanged.
void normalize_in_place(std::span<float> vector);

}  // namespace orrimund

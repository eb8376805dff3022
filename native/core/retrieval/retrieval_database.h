// A retrieval database: an exact vector index written at record level, so
// every chunk has a stable identity, and searched by vector or hybrid
// queries, optionally confined to a candidate scope. Its builder collects
// records until the first embedding fixes the vector dimension, then creates
// the index and sends every further record straight to it.
//
// Thread safety: const methods may run concurrently; everything else needs
// exclusive access. There are no locks here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/index/exact_vector_index.h"
#include "core/index/hybrid_search.h"
#include "core/model/identifiers.h"
#include "core/model/metadata.h"
#include "core/model/record.h"
#include "core/model/types.h"

namespace orrimund {

class RetrievalDatabase {
 public:
  explicit RetrievalDatabase(ExactVectorIndex index) : index_(std::move(index)) {}

  // Reads an index directory written by save(), record state included.
  static Result<RetrievalDatabase> load(const std::filesystem::path& root);

  // Publishes the database as an index directory (records payload included)
  // and returns the sizes of its files.
  Result<IndexFileSizeReport> save(const std::filesystem::path& root) const;

  // Vector search over live chunks, best first.
  Result<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const;
  // The same among the members of a scope of this database's generation.
  Result<std::vector<SearchHit>> semantic_search_in_candidates(const SearchQuery& query,
                                                               const CandidateScope& scope) const;
  // semantic_search for each query of a batch, the rows read once for all
  // (see ExactVectorIndex::search_vector_candidates_batch).
  Result<std::vector<std::vector<SearchHit>>> semantic_search_batch(
      const BatchSearchQuery& query) const;
  // semantic_search_in_candidates for each query of a batch.
  Result<std::vector<std::vector<SearchHit>>> semantic_search_batch_in_candidates(
      const BatchSearchQuery& query, const CandidateScope& scope) const;
  Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;
  Result<std::vector<HybridHit>> hybrid_search_in_candidates(const HybridQuery& query,
                                                             const CandidateScope& scope) const;

  // The row a chunk ID maps to, deleted or not (search hits only name live
  // ones); nullptr for an ID that maps to no row.
  const StoredChunk* chunk(uint64_t chunk_id) const { return index_.chunk(chunk_id); }

  uint64_t dimension() const { return index_.dimension(); }
  const ExactVectorIndex& index() const { return index_; }

 private:
  ExactVectorIndex index_;
};

class RetrievalDatabaseBuilder {
 public:
  // An empty builder: no index, no pending records. The encoding is checked
  // when the index is created, by the first record that has chunks.
  RetrievalDatabaseBuilder(CorpusId corpus_id, VectorMetric metric, VectorEncoding encoding);

  // Checks the record's identifiers (ID, type, field names, also those of
  // nested maps) and its chunks' keys against their rules (InvalidIdentity),
  // and validates the record, then:
  //  - without chunks and before any index exists, queues it (returns no IDs);
  //  - with an index, upserts it there (see ExactVectorIndex::upsert_record);
  //  - with chunks and no index yet, creates the index with the first chunk's
  //    length as dimension, replays the queued records in arrival order and
  //    upserts this one. All of that succeeds or none of it is kept: on
  //    failure the builder still has no index and all its queued records.
  // Returns the new chunk IDs in input order. A first chunk with an empty
  // embedding fails with MissingEmbedding, one of another length than the
  // index's with DimensionMismatch.
  Result<std::vector<uint64_t>> upsert_record(Record record, MetadataMap projected_metadata,
                                              std::vector<RecordChunkInput> chunks);

  // A record of type "Document" named by the document ID (which must be a
  // valid RecordId), with the text as content and one chunk keyed by the ID
  // that carries the text, the embedding and, projected, the metadata.
  Result<std::vector<uint64_t>> upsert_document(const Document& document,
                                                std::vector<float> embedding);

  // The database, or MissingEmbedding when no record with chunks was ever
  // accepted. Consumes the builder either way.
  Result<RetrievalDatabase> build() &&;

  // The index dimension, once an index exists.
  std::optional<uint64_t> dimension() const;

 private:
  // A record received before the first chunk; it has no chunks.
  struct PendingRecord {
    Record record;
    MetadataMap projected_metadata;
  };

  // Creates the index, replays the pending records and upserts this one;
  // keeps the index only if all of that succeeds.
  Result<std::vector<uint64_t>> create_index_with(Record record,
                                                  const MetadataMap& projected_metadata,
                                                  std::vector<RecordChunkInput> chunks,
                                                  uint64_t dimension);

  CorpusId corpus_id_;
  std::vector<PendingRecord> pending_;
  std::optional<ExactVectorIndex> index_;
  VectorMetric metric_;
  VectorEncoding encoding_;
};

}  // namespace orrimund

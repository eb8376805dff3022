/*
 * Implements the retrieval database and its builder. RetrievalDatabase forwards loading and saving
 * to index persistence, and searches to ExactVectorIndex or the hybrid search functions. The
 * builder checks and validates each record, then queues chunkless records in pending_ until a
 * record with chunks arrives. create_index_with then creates the index from that record's first
 * embedding length, replays the queue and upserts the record. build() moves the index out and
 * fails when none was ever created.
 */
#include "core/retrieval/retrieval_database.h"

#include <span>
#include <utility>
#include <vector>

#include "core/index/index_persistence.h"

namespace orrimund {
namespace {

// Records read from JSON keep their identifiers as written, so the builder
// holds every record to the identifier rules before it keeps any of it.
Status check_identifiers(const Record& record, std::span<const RecordChunkInput> chunks) {
  // The record's own identifiers are checked first, then each chunk key in order; the first
  // failure is returned.
  ORRIMUND_TRY(record.check_identifiers());
  for (const RecordChunkInput& chunk : chunks)
    ORRIMUND_TRY(identifier_rules::ChunkKey::check(chunk.chunk_key.as_str()));
  return {};
}

}  // namespace

Result<RetrievalDatabase> RetrievalDatabase::load(const std::filesystem::path& root) {
  ORRIMUND_ASSIGN_OR_RETURN(ExactVectorIndex index, load_index(root));
  return RetrievalDatabase(std::move(index));
}

Result<IndexFileSizeReport> RetrievalDatabase::save(const std::filesystem::path& root) const {
  return save_index(index_, root);
}

Result<std::vector<SearchHit>> RetrievalDatabase::semantic_search(const SearchQuery& query) const {
  return index_.search(query);
}

Result<std::vector<SearchHit>> RetrievalDatabase::semantic_search_in_candidates(
    const SearchQuery& query, const CandidateScope& scope) const {
  // The optional filter is passed as a pointer, nullptr when the query has none.
  return index_.search_vector_in_candidates(scope, query.embedding, query.limit,
                                            query.filter ? &*query.filter : nullptr);
}

Result<std::vector<std::vector<SearchHit>>> RetrievalDatabase::semantic_search_batch(
    const BatchSearchQuery& query) const {
  return index_.search_vector_candidates_batch(query.embeddings, query.limit,
                                               query.filter ? &*query.filter : nullptr);
}

Result<std::vector<std::vector<SearchHit>>> RetrievalDatabase::semantic_search_batch_in_candidates(
    const BatchSearchQuery& query, const CandidateScope& scope) const {
  return index_.search_vector_in_candidates_batch(scope, query.embeddings, query.limit,
                                                  query.filter ? &*query.filter : nullptr);
}

Result<std::vector<HybridHit>> RetrievalDatabase::hybrid_search(const HybridQuery& query) const {
  return orrimund::hybrid_search(index_, query);
}

Result<std::vector<HybridHit>> RetrievalDatabase::hybrid_search_in_candidates(
    const HybridQuery& query, const CandidateScope& scope) const {
  return orrimund::hybrid_search_in_candidates(index_, query, scope);
}

RetrievalDatabaseBuilder::RetrievalDatabaseBuilder(CorpusId corpus_id, VectorMetric metric,
                                                   VectorEncoding encoding)
    : corpus_id_(std::move(corpus_id)), metric_(metric), encoding_(encoding) {}

Result<std::vector<uint64_t>> RetrievalDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata, std::vector<RecordChunkInput> chunks) {
  ORRIMUND_TRY(check_identifiers(record, chunks));
  ORRIMUND_TRY(record.validate());
  // A chunkless record goes straight to an existing index, and is queued only before the index
  // exists.
  if (chunks.empty()) {
    if (index_)
      return index_->upsert_record(std::move(record), projected_metadata, {});
    pending_.push_back({std::move(record), std::move(projected_metadata)});
    return std::vector<uint64_t>{};
  }
  // The dimension comes from the first chunk only; e.g. a first chunk of 384 floats against an
  // index of 768 gives DimensionMismatch{768, 384}.
  const uint64_t dimension = chunks.front().embedding.size();
  if (dimension == 0) {
    return std::unexpected(error::MissingEmbedding{
        "embedding must contain at least one value; pass the vector produced by your embedding "
        "model"});
  }
  if (!index_) {
    return create_index_with(std::move(record), projected_metadata, std::move(chunks), dimension);
  }
  // The index checks the other chunks' lengths; this names the first one's.
  if (dimension != index_->dimension())
    return std::unexpected(error::DimensionMismatch{index_->dimension(), dimension});
  return index_->upsert_record(std::move(record), projected_metadata, std::move(chunks));
}

Result<std::vector<uint64_t>> RetrievalDatabaseBuilder::create_index_with(
    Record record, const MetadataMap& projected_metadata, std::vector<RecordChunkInput> chunks,
    uint64_t dimension) {
  // Hybrid settings take their defaults; the dimension comes from the first chunk, and the
  // encoding and metric from the builder.
  RetrievalConfiguration configuration{HybridConfiguration{}, dimension, encoding_, metric_};
  ORRIMUND_ASSIGN_OR_RETURN(ExactVectorIndex index,
                            ExactVectorIndex::try_with_retrieval_configuration_in_corpus(
                                std::move(configuration), corpus_id_));
  // The queued records are copied, not moved: a failure below must leave
  // them queued.
  for (const PendingRecord& pending : pending_)
    ORRIMUND_TRY(index.upsert_record(pending.record, pending.projected_metadata, {}));
  // This record is upserted after all queued ones; if it fails, the local index is dropped and
  // pending_ stays intact.
  ORRIMUND_ASSIGN_OR_RETURN(
      std::vector<uint64_t> ids,
      index.upsert_record(std::move(record), projected_metadata, std::move(chunks)));
  // The index is kept only now, after the replay and the upsert have both succeeded.
  index_.emplace(std::move(index));
  pending_.clear();
  // Once the index exists nothing is queued again, so the queue's storage is released.
  pending_.shrink_to_fit();
  return ids;
}

Result<std::vector<uint64_t>> RetrievalDatabaseBuilder::upsert_document(
    const Document& document, std::vector<float> embedding) {
  // The document ID must satisfy both the RecordId and the ChunkKey rules, since it serves as
  // both.
  ORRIMUND_ASSIGN_OR_RETURN(RecordId record_id, RecordId::create(std::string_view(document.id)));
  ORRIMUND_ASSIGN_OR_RETURN(ChunkKey chunk_key, ChunkKey::create(std::string_view(document.id)));
  // The record has no fields; its content is the document text, which the single chunk also
  // carries, and the document metadata is passed as projected metadata.
  Record record{std::move(record_id), RecordType::unchecked("Document"), {}, document.content};
  std::vector<RecordChunkInput> chunks;
  chunks.push_back({std::move(chunk_key), document.content, std::move(embedding), {}});
  return upsert_record(std::move(record), document.metadata, std::move(chunks));
}

Result<RetrievalDatabase> RetrievalDatabaseBuilder::build() && {
  // Moving from the optional leaves it engaged with a moved-from index, hence the reset; queued
  // records without an index are dropped.
  std::optional<ExactVectorIndex> index = std::move(index_);
  index_.reset();
  pending_ = {};
  // E.g. a builder that only ever received chunkless records ends here.
  if (!index) {
    return std::unexpected(error::MissingEmbedding{
        "at least one searchable document is required before building a retrieval database"});
  }
  return RetrievalDatabase(std::move(*index));
}

std::optional<uint64_t> RetrievalDatabaseBuilder::dimension() const {
  if (!index_)
    return std::nullopt;
  return index_->dimension();
}

}  // namespace orrimund

/*
 * These tests cover compaction of the shared fixture index. Removing tombstoned chunk rows must
 * keep every search answer, chunk ID and record mapping unchanged. The generation must rise by one
 * only when rows are removed, and the size estimates must match the report. Scopes taken before
 * compaction must become stale. A second group follows chunk_stats through a record being
 * superseded and then compacted, for each vector encoding.
 */
#include <gtest/gtest.h>

#include "core/index/exact_vector_index.h"
#include "core/index_fixture.h"

namespace orrimund {
namespace {

using test_support::sample_index;
using test_support::search_fingerprint;

TEST(IndexCompactionTest, KeepsEveryAnswerAndChunkIdentity) {
  ExactVectorIndex index = sample_index();
  const std::string before = search_fingerprint(index);
  const uint64_t tombstoned = index.tombstoned_chunk_count();
  // The fixture must hold tombstones, or the test could not show that anything was removed.
  ASSERT_GT(tombstoned, 0u);
  const auto identities = index.corpus().chunk_identities();
  // The next ID is captured before compacting to show later that IDs are not reused.
  const uint64_t next_id = index.corpus().next_chunk_id();
  const uint64_t generation = index.corpus().generation();
  const uint64_t estimate_before = index.size_estimate().total();

  const CompactionReport report = index.compact().value();
  // The fixture holds 19 chunk rows, live and tombstoned together.
  EXPECT_EQ(report.chunks_before, 19u);
  EXPECT_EQ(report.chunks_removed, tombstoned);
  EXPECT_EQ(report.chunks_after, report.chunks_before - tombstoned);
  EXPECT_EQ(report.estimated_bytes_before, estimate_before);
  EXPECT_EQ(report.estimated_bytes_after, index.size_estimate().total());
  EXPECT_EQ(report.estimated_bytes_reclaimed,
            report.estimated_bytes_before - report.estimated_bytes_after);
  EXPECT_GT(report.estimated_bytes_reclaimed, 0u);

  EXPECT_EQ(index.tombstoned_chunk_count(), 0u);
  EXPECT_EQ(search_fingerprint(index), before);
  EXPECT_EQ(index.corpus().chunk_identities(), identities);
  // Removing rows bumps the generation by exactly one.
  EXPECT_EQ(index.corpus().generation(), generation + 1);
  EXPECT_TRUE(index.validate_record_state().has_value());
  // Every chunk ID must still resolve to a live chunk of the same record.
  for (const auto& [identity, chunk_id] : identities) {
    ASSERT_NE(index.live_chunk(chunk_id), nullptr);
    EXPECT_EQ(index.live_chunk(chunk_id)->document_id, identity.record_id.as_str());
  }
  // The largest remaining ID bounds the table; new IDs continue past every
  // ID ever issued.
  EXPECT_EQ(index.corpus().chunk_id_universe(), next_id);
  Record record{RecordId::create("new").value(), RecordType::create("Note").value(), {}, {}};
  std::vector<RecordChunkInput> chunks;
  // The vector has four dimensions to match the fixture index.
  chunks.push_back({ChunkKey::create("a").value(), "fresh", {0, 0, 1, 0}, {}});
  // The new chunk takes next_id, so IDs freed by compaction are never handed out again.
  EXPECT_EQ(index.upsert_record(std::move(record), {}, std::move(chunks)).value(),
            std::vector<uint64_t>{next_id});
}

TEST(IndexCompactionTest, WithoutTombstonesChangesNothing) {
  ExactVectorIndex index = sample_index();
  // The first compaction clears the tombstones, so the second has nothing to remove.
  index.compact().value();
  const uint64_t generation = index.corpus().generation();
  const CompactionReport report = index.compact().value();
  EXPECT_EQ(report.chunks_before, report.chunks_after);
  EXPECT_EQ(report.chunks_removed, 0u);
  EXPECT_EQ(report.estimated_bytes_before, report.estimated_bytes_after);
  EXPECT_EQ(report.estimated_bytes_reclaimed, 0u);
  // The generation stays the same when no rows are removed, so scopes taken earlier keep working.
  EXPECT_EQ(index.corpus().generation(), generation);
}

TEST(IndexCompactionTest, AllDeletedLeavesAnEmptyIndex) {
  ExactVectorIndex index = sample_index();
  while (!index.corpus().record_store().records().empty()) {
    // The ID is copied before deleting because its map entry goes away with the record.
    const RecordId id = index.corpus().record_store().records().begin()->first;
    index.delete_record_by_id(id.as_str(), &id);
  }
  const uint64_t total = index.total_chunk_count();
  const CompactionReport report = index.compact().value();
  EXPECT_EQ(report.chunks_removed, total);
  EXPECT_EQ(index.total_chunk_count(), 0u);
  // Once every row is gone the ID table bound falls to 0, and the BM25 terms are cleared too.
  EXPECT_EQ(index.corpus().chunk_id_universe(), 0u);
  EXPECT_EQ(index.retrieval().bm25()->term_count(), 0u);
  EXPECT_EQ(index.retrieval().bm25()->active_chunk_count(), 0u);
  EXPECT_TRUE(index.search_vector_candidates(std::vector<float>{1, 0, 0, 0}, 5, nullptr)->empty());
}

TEST(IndexCompactionTest, ScopesFromBeforeAreStale) {
  ExactVectorIndex index = sample_index();
  // The first active offset gives a chunk ID that is live before compaction.
  const uint64_t live = index.corpus().chunks()[index.corpus().active_offsets()[0]].chunk_id;
  const CandidateScope scope = index.corpus().candidate_scope(std::vector<uint64_t>{live}).value();
  // Compaction bumps the generation, so the old scope is rejected instead of being searched.
  index.compact().value();
  const auto hits =
      index.search_vector_in_candidates(scope, std::vector<float>{1, 0, 0, 0}, 5, nullptr);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), ErrorKind::StaleCandidateScope);
}

// The parts of the size estimate that belong to chunk rows, vectors included.
uint64_t row_parts(const IndexSizeEstimate& estimate) {
  // Any estimate field outside these seven is left out, so the sum can be compared with live plus
  // dead chunk bytes.
  return estimate.vector_payload + estimate.chunk_ids + estimate.document_ids + estimate.texts +
         estimate.metadata + estimate.tombstones + estimate.versions;
}

TEST(IndexChunkStatsTest, FollowSupersedingAndCompaction) {
  for (VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                                  VectorEncoding::I8ScalarQuantized}) {
    SCOPED_TRACE(vector_encoding_name(encoding));
    // The same checks run for each of the four encodings, since each one changes vector payload
    // bytes.
    ExactVectorIndex index = sample_index(encoding);
    const ChunkStats before = index.chunk_stats();
    // The fixture holds five records.
    EXPECT_EQ(before.records, 5u);
    EXPECT_EQ(before.live_chunks, index.active_chunk_count());
    EXPECT_EQ(before.dead_chunks, index.tombstoned_chunk_count());
    EXPECT_EQ(before.generation, index.corpus().generation());
    EXPECT_EQ(before.live_bytes + before.dead_bytes, row_parts(index.size_estimate()));

    // rec-0's three chunks give way to one.
    Record record{RecordId::create("rec-0").value(), RecordType::create("Note").value(), {}, {}};
    // Replacing three chunks with one changes the live count by -2 and the dead count by +3, and
    // bumps the generation by one.
    std::vector<RecordChunkInput> chunks;
    chunks.push_back({ChunkKey::create("k").value(), "again", {0, 1, 0, 0}, {}});
    index.upsert_record(std::move(record), {}, std::move(chunks)).value();
    const ChunkStats superseded = index.chunk_stats();
    EXPECT_EQ(superseded.records, before.records);
    EXPECT_EQ(superseded.live_chunks, before.live_chunks - 2);
    EXPECT_EQ(superseded.live_chunks, index.active_chunk_count());
    EXPECT_EQ(superseded.dead_chunks, before.dead_chunks + 3);
    EXPECT_GT(superseded.dead_bytes, before.dead_bytes);
    EXPECT_LT(superseded.live_bytes, before.live_bytes);
    EXPECT_EQ(superseded.live_bytes + superseded.dead_bytes, row_parts(index.size_estimate()));
    EXPECT_EQ(superseded.generation, before.generation + 1);

    index.compact().value();
    const ChunkStats compacted = index.chunk_stats();
    EXPECT_EQ(compacted.dead_chunks, 0u);
    EXPECT_EQ(compacted.dead_bytes, 0u);
    EXPECT_EQ(compacted.live_chunks, superseded.live_chunks);
    EXPECT_EQ(compacted.live_bytes, superseded.live_bytes);
    // With no dead bytes left, the live bytes alone make up the row parts and are unchanged by
    // compaction.
    EXPECT_EQ(compacted.live_bytes, row_parts(index.size_estimate()));
    EXPECT_EQ(compacted.records, superseded.records);
    EXPECT_EQ(compacted.generation, superseded.generation + 1);
  }
}

}  // namespace
}  // namespace orrimund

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
  ASSERT_GT(tombstoned, 0u);
  const auto identities = index.corpus().chunk_identities();
  const uint64_t next_id = index.corpus().next_chunk_id();
  const uint64_t generation = index.corpus().generation();
  const uint64_t estimate_before = index.size_estimate().total();

  const CompactionReport report = index.compact().value();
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
  EXPECT_EQ(index.corpus().generation(), generation + 1);
  EXPECT_TRUE(index.validate_record_state().has_value());
  for (const auto& [identity, chunk_id] : identities) {
    ASSERT_NE(index.live_chunk(chunk_id), nullptr);
    EXPECT_EQ(index.live_chunk(chunk_id)->document_id, identity.record_id.as_str());
  }
  // The largest remaining ID bounds the table; new IDs continue past every
  // ID ever issued.
  EXPECT_EQ(index.corpus().chunk_id_universe(), next_id);
  Record record{RecordId::create("new").value(), RecordType::create("Note").value(), {}, {}};
  std::vector<RecordChunkInput> chunks;
  chunks.push_back({ChunkKey::create("a").value(), "fresh", {0, 0, 1, 0}, {}});
  EXPECT_EQ(index.upsert_record(std::move(record), {}, std::move(chunks)).value(),
            std::vector<uint64_t>{next_id});
}

TEST(IndexCompactionTest, WithoutTombstonesChangesNothing) {
  ExactVectorIndex index = sample_index();
  index.compact().value();
  const uint64_t generation = index.corpus().generation();
  const CompactionReport report = index.compact().value();
  EXPECT_EQ(report.chunks_before, report.chunks_after);
  EXPECT_EQ(report.chunks_removed, 0u);
  EXPECT_EQ(report.estimated_bytes_before, report.estimated_bytes_after);
  EXPECT_EQ(report.estimated_bytes_reclaimed, 0u);
  EXPECT_EQ(index.corpus().generation(), generation);
}

TEST(IndexCompactionTest, AllDeletedLeavesAnEmptyIndex) {
  ExactVectorIndex index = sample_index();
  while (!index.corpus().record_store().records().empty()) {
    const RecordId id = index.corpus().record_store().records().begin()->first;
    index.delete_record_by_id(id.as_str(), &id);
  }
  const uint64_t total = index.total_chunk_count();
  const CompactionReport report = index.compact().value();
  EXPECT_EQ(report.chunks_removed, total);
  EXPECT_EQ(index.total_chunk_count(), 0u);
  EXPECT_EQ(index.corpus().chunk_id_universe(), 0u);
  EXPECT_EQ(index.retrieval().bm25()->term_count(), 0u);
  EXPECT_EQ(index.retrieval().bm25()->active_chunk_count(), 0u);
  EXPECT_TRUE(index.search_vector_candidates(std::vector<float>{1, 0, 0, 0}, 5, nullptr)->empty());
}

TEST(IndexCompactionTest, ScopesFromBeforeAreStale) {
  ExactVectorIndex index = sample_index();
  const uint64_t live = index.corpus().chunks()[index.corpus().active_offsets()[0]].chunk_id;
  const CandidateScope scope = index.corpus().candidate_scope(std::vector<uint64_t>{live}).value();
  index.compact().value();
  const auto hits =
      index.search_vector_in_candidates(scope, std::vector<float>{1, 0, 0, 0}, 5, nullptr);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), ErrorKind::StaleCandidateScope);
}

}  // namespace
}  // namespace orrimund

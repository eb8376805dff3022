/*
 * These tests cover hybrid search over an exact vector index. They check that alpha and fusion
 * weights are validated, that one-sided queries skip the other side, that scores are normalised
 * and fused, that filters apply to both sides and that candidate scopes hold. Each test builds a
 * fresh three-chunk cosine index with sample_index and builds its queries with query(), so no
 * state is shared between tests. The assertions rely on chunks getting IDs 0, 1 and 2 in insertion
 * order.
 */
#include "core/index/hybrid_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/index/exact_vector_index.h"

namespace orrimund {
namespace {

// NaN serves both as an invalid alpha or weight and as a range bound that the metadata index
// cannot use to narrow candidates.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Three chunks: 0 "red apple" near (1, 0); 1 "green apple" near (0, 1); 2
// "blue sky" at (1, 1). Chunk 1 carries lang=de, the others lang=en.
ExactVectorIndex sample_index() {
  ExactVectorIndex index =
      ExactVectorIndex::try_with_config(2, VectorMetric::Cosine, VectorEncoding::F32).value();
  // Each call adds one record holding a single chunk keyed "c", tagged with the given lang value.
  auto add = [&](const char* id, const char* text, std::vector<float> v, const char* lang) {
    MetadataMap metadata;
    metadata.insert_or_assign("lang", MetadataValue::string(lang));
    std::vector<RecordChunkInput> chunks;
    chunks.push_back({ChunkKey::create("c").value(), text, std::move(v), std::move(metadata)});
    Record record{
        RecordId::create(id).value(), RecordType::create("Doc").value(), {}, std::nullopt};
    EXPECT_TRUE(index.upsert_record(std::move(record), {}, std::move(chunks)).has_value());
  };
  add("a", "red apple", {1, 0.1f}, "en");
  add("b", "green apple", {0.1f, 1}, "de");
  add("c", "blue sky", {1, 1}, "en");
  return index;
}

HybridQuery query(const char* text, std::vector<float> embedding, float alpha) {
  HybridQuery q;
  q.text = text;
  q.embedding = std::move(embedding);
  // The query must be an rvalue for try_with_alpha, and value() assumes the alpha is acceptable.
  return std::move(q).try_with_alpha(alpha).value();
}

TEST(HybridSearchTest, AlphaMustBeAFraction) {
  // Values above 1, negative values, NaN and infinity all fail with the same message.
  for (float alpha : {1.5f, -0.1f, kNaN, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(HybridQuery{}.try_with_alpha(alpha).error().display(),
              "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 "
              "for vector-only or 0 for BM25-only");
  }
  // An alpha of 0.25 sets the vector weight to 0.25 and the keyword weight to 1 - 0.25 = 0.75.
  const HybridQuery q = HybridQuery{}.try_with_alpha(0.25f).value();
  EXPECT_EQ(q.fusion.vector_weight, 0.25f);
  EXPECT_EQ(q.fusion.keyword_weight, 0.75f);
}

TEST(HybridSearchTest, FusionWeightsAreValidated) {
  // Each fusion is given as {vector_weight, keyword_weight}. In the last case, -0.0 passes the
  // non-negative check, but both weights still count as zero.
  const std::pair<HybridFusion, const char*> cases[] = {
      {{-1.0f, 1.0f}, "vector_weight must be finite and non-negative"},
      {{kNaN, 1.0f}, "vector_weight must be finite and non-negative"},
      {{1.0f, std::numeric_limits<float>::infinity()},
       "keyword_weight must be finite and non-negative"},
      {{0.0f, -0.0f}, "at least one hybrid fusion weight must be greater than zero"},
  };
  for (const auto& [fusion, message] : cases) {
    EXPECT_EQ(validate_hybrid_fusion(fusion).error().display(),
              std::string("invalid index format: ") + message);
  }
  // A zero weight on one side is accepted as long as the other side is positive.
  EXPECT_TRUE(validate_hybrid_fusion({0.0f, 0.5f}).has_value());
}

TEST(HybridSearchTest, OneSidedQueries) {
  const ExactVectorIndex index = sample_index();
  // alpha 1: keyword side not run.
  const auto vector_only = hybrid_search(index, query("apple", {1, 0}, 1.0f)).value();
  // The vector side scores every chunk, so all three come back and no hit has keyword data.
  ASSERT_EQ(vector_only.size(), 3u);
  for (const HybridHit& hit : vector_only) {
    EXPECT_FALSE(hit.keyword_score.has_value());
    EXPECT_FALSE(hit.keyword_rank.has_value());
    EXPECT_TRUE(hit.matched_terms.empty());
  }
  // alpha 0: vector side skipped, so a wrong-length embedding is fine.
  const auto keyword_only = hybrid_search(index, query("apple", {1, 2, 3}, 0.0f)).value();
  // Only chunks 0 and 1 contain "apple", so only they come back.
  ASSERT_EQ(keyword_only.size(), 2u);
  EXPECT_FALSE(keyword_only[0].vector_rank.has_value());
  EXPECT_EQ(keyword_only[0].matched_terms, std::vector<std::string>{"apple"});
  // The vector side checks the dimension even for limit 0.
  HybridQuery zero = query("apple", {1, 2, 3}, 0.5f);
  // With limit 0 a wrong dimension is still rejected, and a correct one gives an empty result.
  zero.limit = 0;
  EXPECT_EQ(hybrid_search(index, zero).error().kind(), ErrorKind::DimensionMismatch);
  zero.embedding = {1, 0};
  EXPECT_TRUE(hybrid_search(index, zero).value().empty());
}

TEST(HybridSearchTest, NormalisesFusesAndOrders) {
  const ExactVectorIndex index = sample_index();
  // Uses embedding (1, 0) with equal weights, so chunk 0 at (1, 0.1) is the nearest.
  const auto hits = hybrid_search(index, query("apple", {1, 0}, 0.5f)).value();
  ASSERT_EQ(hits.size(), 3u);
  // Chunk 0 is best on both sides: both normalised scores are 1.
  EXPECT_EQ(hits[0].chunk_id, 0u);
  EXPECT_EQ(hits[0].normalized_vector_score, 1.0f);
  EXPECT_EQ(hits[0].normalized_keyword_score, 1.0f);
  // 0.5 * 1 + 0.5 * 1 = 1.
  EXPECT_EQ(hits[0].score, 1.0f);
  // Every hit's score is the weighted sum of its normalised scores.
  for (const HybridHit& hit : hits) {
    // value_or(0) means a side that did not find the chunk adds nothing to its score.
    const float expected = 0.5f * hit.normalized_vector_score.value_or(0.0f) +
                           0.5f * hit.normalized_keyword_score.value_or(0.0f);
    EXPECT_EQ(hit.score, expected);
    EXPECT_EQ(hit.vector_rank.has_value(), hit.vector_score.has_value());
  }
  // Chunk 2 has no keyword match.
  for (const HybridHit& hit : hits) {
    // Chunk 2, "blue sky", is found only by the vector side.
    EXPECT_EQ(hit.keyword_rank.has_value(), hit.chunk_id != 2) << hit.chunk_id;
  }
}

TEST(HybridSearchTest, EqualScoresNormaliseToOne) {
  ExactVectorIndex twins =
      ExactVectorIndex::try_with_config(2, VectorMetric::Cosine, VectorEncoding::F32).value();
  std::vector<RecordChunkInput> chunks;
  // Both chunks have the same vector and empty text, so their cosine against (1, 0) is equal.
  // Identical scores normalise to 1, not to a division by zero.
  chunks.push_back({ChunkKey::create("x").value(), "", {3, 4}, {}});
  chunks.push_back({ChunkKey::create("y").value(), "", {3, 4}, {}});
  ASSERT_TRUE(
      twins
          .upsert_record(
              {RecordId::create("t").value(), RecordType::create("T").value(), {}, std::nullopt},
              {}, std::move(chunks))
          .has_value());
  const auto equal = hybrid_search(twins, query("", {1, 0}, 1.0f)).value();
  ASSERT_EQ(equal.size(), 2u);
  for (const HybridHit& hit : equal)
    EXPECT_EQ(hit.normalized_vector_score, 1.0f);
  EXPECT_EQ(equal[0].chunk_id, 0u);  // equal fused scores: vector rank decides

  const ExactVectorIndex index = sample_index();
  // A single candidate is at 1 on each side it was found on.
  HybridQuery q = query("sky", {1, 1}, 0.6f);
  // Only one vector candidate is kept, and (1, 1) is closest to chunk 2. "sky" also matches only
  // chunk 2, so the score is 0.6 + 0.4 = 1.
  q.vector_candidates = 1;
  const auto hits = hybrid_search(index, q).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, 2u);
  EXPECT_EQ(hits[0].score, 0.6f * 1.0f + 0.4f * 1.0f);
}

TEST(HybridSearchTest, FiltersApplyToBothSides) {
  const ExactVectorIndex index = sample_index();
  HybridQuery q = query("apple", {1, 0}, 0.5f);
  // Only chunk 1 has lang=de, and it is also found by both the vector and keyword sides.
  q.filter = filter::Equals{"lang", MetadataValue::string("de")};
  const auto hits = hybrid_search(index, q).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, 1u);

  // A filter the metadata index cannot narrow still yields matching hits only.
  const Filter unbounded =
      filter::Or{{filter::Equals{"lang", MetadataValue::string("en")},
                  filter::Range{"lang", std::nullopt, MetadataValue::floating(kNaN)}}};
  // Both "apple" and "sky" would match chunk 1, and the limit is 1. The single hit must still be
  // an en chunk.
  const auto keyword = keyword_search(index, "apple sky", 1, &unbounded).value();
  ASSERT_EQ(keyword.size(), 1u);
  EXPECT_NE(keyword[0].chunk_id, 1u);
}

TEST(HybridSearchTest, ScopedSearchesStayInsideTheScope) {
  const ExactVectorIndex index = sample_index();
  // The scope holds chunks 1 and 2 and leaves out chunk 0, the best match.
  const uint64_t members[] = {1, 2};
  const CandidateScope scope = index.corpus().candidate_scope(members).value();
  const auto hits = hybrid_search_in_candidates(index, query("apple", {1, 0}, 0.5f), scope).value();
  for (const HybridHit& hit : hits)
    EXPECT_NE(hit.chunk_id, 0u);
  // Both scope members come back because the vector side scores each of them.
  EXPECT_EQ(hits.size(), 2u);
  // The call passes no filter. Only chunk 1 in the scope contains "apple".
  const auto keyword = keyword_search_in_candidates(index, scope, "apple", 10, nullptr).value();
  ASSERT_EQ(keyword.size(), 1u);
  EXPECT_EQ(keyword[0].chunk_id, 1u);
}

}  // namespace
}  // namespace orrimund

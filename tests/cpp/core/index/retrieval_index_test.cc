/*
 * Tests that a RetrievalIndex is created in hybrid mode with default BM25 settings and refuses
 * binary quantization, that a missing keyword state gives its own error, that mode names round
 * trip, and that replacing the hybrid configuration keeps the other settings.
 */
#include "core/index/retrieval_index.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

TEST(RetrievalIndexTest, CreatesEmptyHybridState) {
  RetrievalConfiguration configuration;
  configuration.dimension = 3;
  configuration.encoding = VectorEncoding::BF16;
  configuration.metric = VectorMetric::DotProduct;
  // A new index has an empty vector store and a BM25 index with k1 1.2, b 0.75 and no stop words.
  const RetrievalIndex index = RetrievalIndex::create(std::move(configuration)).value();
  EXPECT_EQ(index.mode(), RetrievalMode::Hybrid);
  EXPECT_EQ(index.store().encoding(), VectorEncoding::BF16);
  EXPECT_EQ(index.store().estimated_payload_bytes(), 0u);
  const Bm25Index* bm25 = index.require_bm25().value();
  EXPECT_EQ(bm25->configuration().k1, 1.2f);
  EXPECT_EQ(bm25->configuration().b, 0.75f);
  EXPECT_TRUE(bm25->configuration().stop_words.empty());
}

TEST(RetrievalIndexTest, RefusesBinaryQuantizedAndReportsMissingKeywordState) {
  RetrievalConfiguration binary;
  binary.encoding = VectorEncoding::BinaryQuantized;
  // The encoding is refused when the index is created, not later.
  EXPECT_EQ(RetrievalIndex::create(std::move(binary)).error().display(),
            "unsupported vector encoding 'BinaryQuantized'");

  RetrievalIndex index = RetrievalIndex::create(RetrievalConfiguration{}).value();
  // Clearing the BM25 state makes require_bm25 fail with advice to rebuild or reload.
  index.bm25().reset();
  EXPECT_EQ(index.require_bm25().error().display(),
            "hybrid retrieval state is unavailable; rebuild or reload the database from its "
            "canonical corpus");
}

TEST(RetrievalIndexTest, ModeNamesRoundTrip) {
  for (RetrievalMode mode : {RetrievalMode::Semantic, RetrievalMode::Hybrid}) {
    EXPECT_EQ(retrieval_mode_from_name(retrieval_mode_name(mode)), mode);
  }
  // The lowercase spelling is not accepted as a mode name.
  EXPECT_FALSE(retrieval_mode_from_name("hybrid").has_value());
}

TEST(RetrievalIndexTest, WithHybridConfigurationReplacesOnlyTheBm25Settings) {
  RetrievalConfiguration configuration;
  configuration.dimension = 8;
  configuration.hybrid.stop_words = {"the"};
  HybridConfiguration replacement;
  replacement.k1 = 2.0f;
  const RetrievalConfiguration replaced =
      std::move(configuration).with_hybrid_configuration(std::move(replacement));
  EXPECT_EQ(replaced.dimension, 8u);
  EXPECT_EQ(replaced.hybrid.k1, 2.0f);
  EXPECT_TRUE(replaced.hybrid.stop_words.empty());
}

}  // namespace
}  // namespace orrimund

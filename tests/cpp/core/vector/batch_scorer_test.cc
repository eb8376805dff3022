#include "core/vector/batch_scorer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/vector/int8_dot.h"

namespace orrimund {
namespace {

constexpr VectorEncoding kEncodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                         VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized};

std::vector<float> random_vector(std::mt19937& random, uint64_t dimension, float spread) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> values(dimension);
  for (float& value : values)
    value = normal(random);
  return values;
}

// Every score of the batch kernels, for every (query, row) pair of blocks
// that are whole, partial, scattered and single, against the store's
// one-row scoring, compared bit for bit.
void expect_scores_match(const EncodedVectorStore& store, uint64_t dimension,
                         const std::vector<EncodedQuery>& queries, BatchScorer::Kernel kernel,
                         const std::string& label) {
  BatchScorer scorer(store, dimension, queries, kernel);
  const uint64_t rows = scorer.stored_rows();
  std::vector<std::vector<uint64_t>> blocks;
  for (uint64_t first = 0; first < rows; first += BatchScorer::kBlockRows) {
    std::vector<uint64_t> block;
    for (uint64_t row = first; row < rows && block.size() < BatchScorer::kBlockRows; ++row)
      block.push_back(row);
    blocks.push_back(std::move(block));
  }
  std::vector<uint64_t> scattered;
  for (uint64_t row = rows; row-- > 0;) {
    if (row % 3 != 1)
      scattered.push_back(row);
    if (scattered.size() == 37)
      break;
  }
  blocks.push_back(scattered);
  blocks.push_back({rows / 2});

  for (const std::vector<uint64_t>& block : blocks) {
    scorer.load_block(block);
    // Query ranges that start anywhere, not only at kernel boundaries.
    for (size_t first = 0; first < queries.size(); first += 5) {
      const size_t count = std::min<size_t>(7, queries.size() - first);
      std::vector<float> out(count * block.size());
      scorer.score(first, count, out.data());
      for (size_t q = 0; q < count; ++q) {
        for (size_t j = 0; j < block.size(); ++j) {
          const float expected =
              store.score_at(VectorMetric::DotProduct, queries[first + q], block[j], dimension)
                  .value();
          ASSERT_EQ(std::bit_cast<uint32_t>(out[q * block.size() + j]),
                    std::bit_cast<uint32_t>(expected))
              << label << " kernel " << scorer.kernel_name() << " query " << first + q << " row "
              << block[j] << ": " << out[q * block.size() + j] << " vs " << expected;
        }
      }
    }
  }
}

TEST(BatchScorerTest, EveryKernelScoresEveryPairAsTheStoreDoes) {
  std::mt19937 random(11);
  // Dimensions around the kernels' steps (4 int8 components, 16 floats).
  for (uint64_t dimension : {1u, 3u, 4u, 15u, 16u, 17u, 33u, 100u, 384u}) {
    for (VectorEncoding encoding : kEncodings) {
      EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
      const uint64_t rows = 2 * BatchScorer::kBlockRows + 21;
      for (uint64_t row = 0; row < rows; ++row) {
        // Zero rows and rows of very different magnitudes among the rest.
        const float spread = row % 17 == 0 ? 0.0f : (row % 5 == 0 ? 1e3f : 1.0f);
        store.push(random_vector(random, dimension, spread));
      }
      std::vector<EncodedQuery> queries;
      for (size_t q = 0; q < 19; ++q) {
        queries.push_back(
            encode_query_owned(encoding, random_vector(random, dimension, q == 3 ? 0.0f : 1.0f))
                .value());
      }
      const std::string label = "encoding " + std::to_string(static_cast<int>(encoding)) +
                                " dimension " + std::to_string(dimension);
      expect_scores_match(store, dimension, queries, BatchScorer::Kernel::Automatic, label);
      expect_scores_match(store, dimension, queries, BatchScorer::Kernel::PerPair, label);
      // Where the processor has the int8 kernel's instructions, the
      // automatic choice must be that kernel, or the test above proves
      // nothing about it.
      if (encoding == VectorEncoding::I8ScalarQuantized &&
          int8_dot_kernel_available(Int8DotKernel::Avx512Vnni)) {
        EXPECT_STREQ(BatchScorer(store, dimension, queries).kernel_name(), "i8-avx512-vnni");
      }
    }
  }
}

TEST(BatchScorerTest, ScoresThatAreNotFiniteAreRecomputedAsTheStoreDoes) {
  // f32 sums that overflow or meet infinities and NaN: the store recomputes
  // them with a plain loop, whose result the batch must give too.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const uint64_t dimension = 20;
  EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::F32).value();
  std::vector<float> huge(dimension, 3e38f);
  std::vector<float> mixed(dimension, 1.0f);
  mixed[2] = inf;
  mixed[18] = -inf;
  std::vector<float> with_nan(dimension, 1.0f);
  with_nan[17] = nan;
  for (int copy = 0; copy < 3; ++copy) {
    store.push(huge);
    store.push(mixed);
    store.push(with_nan);
    store.push(std::vector<float>(dimension, -0.0f));
  }
  std::vector<EncodedQuery> queries;
  for (float value : {1.0f, -1.0f, 0.0f, 2.0f, -0.0f})
    queries.push_back(
        encode_query_owned(VectorEncoding::F32, std::vector<float>(dimension, value)).value());
  expect_scores_match(store, dimension, queries, BatchScorer::Kernel::Automatic, "f32 extremes");
}

}  // namespace
}  // namespace orrimund

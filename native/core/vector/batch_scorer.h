// Scores blocks of stored rows against many queries at once, so that a scan
// for a batch of queries reads each row from memory once instead of once per
// query. Every score equals, bit for bit, what the store's one-row scoring
// gives the same (query, row) pair: the kernels only reorder the loops over
// pairs, never the arithmetic of one pair.
//
// - int8 with AVX-512 VNNI: a block's rows are repacked so that one register
//   holds four components of sixteen rows, and each query's codes multiply
//   all sixteen at once. Integer sums are exact in any order, so the dot
//   products equal the one-row kernel's; the score formula is applied to
//   them in the same order of operations.
// - f32 where SimSIMD runs its AVX-512 kernel: each (query, row) pair keeps
//   its own sixteen-lane accumulator fed in component order, as that kernel
//   does, and the lanes are summed by the kernel's own reduction tree, for
//   sixteen pairs at a time.
// - everything else: the store's one-row scoring functions per pair, with
//   the block of rows held in cache while every query visits it.
//
// Thread safety: none; one scorer per scan. The store must not change while
// a scorer refers to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/vector/encoded_vector_store.h"

namespace orrimund {

class BatchScorer {
 public:
  enum class Kernel : uint8_t {
    Automatic,  // the fastest kernel whose scores match the store's here
    PerPair,    // the store's one-row scoring, per pair
  };

  // The most rows load_block() takes.
  static constexpr size_t kBlockRows = 192;

  // REQUIRES: every query has the store's encoding and `dimension`
  // components (codes for int8); `queries` outlives the scorer.
  BatchScorer(const EncodedVectorStore& store, uint64_t dimension,
              std::span<const EncodedQuery> queries, Kernel kernel = Kernel::Automatic);

  // Rows below this are held in full by the store and can be scored.
  uint64_t stored_rows() const { return stored_rows_; }
  // How many queries one score() call should cover.
  size_t query_block() const { return query_block_; }
  // Which kernel runs, for tests and reports: "per-pair", "i8-avx512-vnni"
  // or "f32-avx512".
  const char* kernel_name() const;

  // Makes `rows` the block that score() scores.
  // REQUIRES: rows.size() <= kBlockRows, every row < stored_rows().
  void load_block(std::span<const uint64_t> rows);

  // Writes the score of the block's row j against query first_query + q to
  // out[q * block size + j], for q < query_count.
  // REQUIRES: first_query + query_count <= the number of queries;
  // out holds query_count × block size values.
  void score(size_t first_query, size_t query_count, float* out);

 private:
  enum class Path : uint8_t { PerPair, I8Vnni, F32Avx512 };

  void score_per_pair(size_t first_query, size_t query_count, float* out) const;
  void pack_i8_block();
  void score_i8_vnni(size_t first_query, size_t query_count, float* out);
  void score_f32_avx512(size_t first_query, size_t query_count, float* out);
  // packed_'s first 64-byte boundary.
  int8_t* aligned_packed() {
    const auto address = reinterpret_cast<uintptr_t>(packed_.data());
    return packed_.data() + ((64 - address % 64) % 64);
  }

  const EncodedVectorStore& store_;
  uint64_t dimension_;
  std::span<const EncodedQuery> queries_;
  uint64_t stored_rows_ = 0;
  size_t query_block_ = 1;
  Path path_ = Path::PerPair;
  std::vector<uint64_t> rows_;

  // int8: each query's codes with the sign bit flipped (code + 128 as an
  // unsigned byte), padded to whole groups of four components, and its scale.
  size_t quads_ = 0;  // groups of four components per row
  std::vector<uint8_t> biased_queries_;
  std::vector<float> query_scales_;
  // The loaded block in groups of sixteen rows: for each group and each
  // quad, sixteen rows' four codes; then per row 128 × the sum of its codes,
  // which the biased queries add to every dot product, and its scale.
  std::vector<int8_t> packed_;  // 64 bytes more, for alignment
  std::vector<int32_t> bias_;
  std::vector<float> block_scales_;

  // f32: a zero row and zero query standing in for the missing members of
  // the last group of four.
  std::vector<float> zeros_;
  std::vector<const float*> row_pointers_;
};

}  // namespace orrimund

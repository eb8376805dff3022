#include "core/vector/batch_scorer.h"

#include <simsimd/simsimd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "core/vector/int8_dot.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics initialise placeholder registers from
// themselves, which -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace orrimund {
namespace {

// Queries per score() call: enough to share each loaded row among many
// queries, few enough that their scores of a block stay in L1.
constexpr size_t kQueryBlock = 16;

#if defined(__x86_64__)

// ---- int8: sixteen rows per register ----

constexpr size_t kI8Queries = 8;  // queries per kernel pass
constexpr size_t kGroupRows = 16;

#define ORRIMUND_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

// Scores G groups of sixteen packed rows against eight biased queries. Each
// accumulator lane gathers one (row, query) dot product of the biased codes;
// subtracting the row's bias leaves the exact dot product of the codes,
// which then goes through the store's score formula:
// row scale × (dot × query scale).
template <int G>
ORRIMUND_VNNI void i8_groups(const int8_t* packed, size_t quads, const uint8_t* queries,
                             const float* query_scales, const int32_t* bias,
                             const float* row_scales, float* out, size_t out_stride,
                             size_t query_count) {
  static_assert(G >= 1 && G <= 3 && kI8Queries == 8);
  // The accumulators are named one by one: GCC keeps an array of vectors in
  // memory, which costs a store and a load per multiply-add.
#define ORRIMUND_ZERO(q) __m512i a0##q = _mm512_setzero_si512(), a1##q = a0##q, a2##q = a0##q
  ORRIMUND_ZERO(0);
  ORRIMUND_ZERO(1);
  ORRIMUND_ZERO(2);
  ORRIMUND_ZERO(3);
  ORRIMUND_ZERO(4);
  ORRIMUND_ZERO(5);
  ORRIMUND_ZERO(6);
  ORRIMUND_ZERO(7);
#undef ORRIMUND_ZERO
  const size_t query_stride = 4 * quads;
  const size_t group_stride = 64 * quads;
  for (size_t k = 0; k < quads; ++k) {
    const __m512i r0 = _mm512_load_si512(packed + 64 * k);
    const __m512i r1 = G > 1 ? _mm512_load_si512(packed + group_stride + 64 * k) : r0;
    const __m512i r2 = G > 2 ? _mm512_load_si512(packed + 2 * group_stride + 64 * k) : r0;
#define ORRIMUND_STEP(q)                                                    \
  {                                                                         \
    int32_t four;                                                           \
    std::memcpy(&four, queries + (q) * query_stride + 4 * k, sizeof(four)); \
    const __m512i b = _mm512_set1_epi32(four);                              \
    a0##q = _mm512_dpbusd_epi32(a0##q, b, r0);                              \
    if constexpr (G > 1)                                                    \
      a1##q = _mm512_dpbusd_epi32(a1##q, b, r1);                            \
    if constexpr (G > 2)                                                    \
      a2##q = _mm512_dpbusd_epi32(a2##q, b, r2);                            \
  }
    ORRIMUND_STEP(0);
    ORRIMUND_STEP(1);
    ORRIMUND_STEP(2);
    ORRIMUND_STEP(3);
    ORRIMUND_STEP(4);
    ORRIMUND_STEP(5);
    ORRIMUND_STEP(6);
    ORRIMUND_STEP(7);
#undef ORRIMUND_STEP
  }
  // Scores of group g and query q from their accumulator, as
  // row scale × (dot × query scale).
#define ORRIMUND_SCORES(g, q, acc)                                                  \
  if ((q) < query_count) {                                                          \
    const __m512i row_bias = _mm512_loadu_si512(bias + kGroupRows * (g));           \
    const __m512 scales = _mm512_loadu_ps(row_scales + kGroupRows * (g));           \
    const __m512 dot = _mm512_cvtepi32_ps(_mm512_sub_epi32(acc, row_bias));         \
    const __m512 score =                                                            \
        _mm512_mul_ps(scales, _mm512_mul_ps(dot, _mm512_set1_ps(query_scales[q]))); \
    _mm512_storeu_ps(out + (q) * out_stride + kGroupRows * (g), score);             \
  }
#define ORRIMUND_EMIT(q)         \
  ORRIMUND_SCORES(0, q, a0##q)   \
  if constexpr (G > 1) {         \
    ORRIMUND_SCORES(1, q, a1##q) \
  }                              \
  if constexpr (G > 2) {         \
    ORRIMUND_SCORES(2, q, a2##q) \
  }
  ORRIMUND_EMIT(0);
  ORRIMUND_EMIT(1);
  ORRIMUND_EMIT(2);
  ORRIMUND_EMIT(3);
  ORRIMUND_EMIT(4);
  ORRIMUND_EMIT(5);
  ORRIMUND_EMIT(6);
  ORRIMUND_EMIT(7);
#undef ORRIMUND_EMIT
#undef ORRIMUND_SCORES
}

// Writes `rows` (up to sixteen rows of `dimension` codes; missing rows count
// as zeros) in the packed layout: for each quad k < quads, sixteen rows' four
// codes at packed + 64 × k. Sixty-four bytes of each row at a time are
// loaded (the last ones masked) and transposed as a 16 × 16 matrix of
// four-byte quads.
ORRIMUND_VNNI void i8_pack_group(const int8_t* const* rows, size_t count, uint64_t dimension,
                                 size_t quads, int8_t* packed) {
  for (uint64_t chunk = 0; 64 * chunk < dimension; ++chunk) {
    const uint64_t left = dimension - 64 * chunk;
    const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    __m512i r[16];
    for (size_t i = 0; i < 16; ++i) {
      r[i] =
          i < count ? _mm512_maskz_loadu_epi8(mask, rows[i] + 64 * chunk) : _mm512_setzero_si512();
    }
    __m512i t[16];
    for (size_t m = 0; m < 8; ++m) {
      t[2 * m] = _mm512_unpacklo_epi32(r[2 * m], r[2 * m + 1]);
      t[2 * m + 1] = _mm512_unpackhi_epi32(r[2 * m], r[2 * m + 1]);
    }
    // u[4R + x], 128-bit lane L: quad 4L + x of rows 4R .. 4R + 3.
    __m512i u[16];
    for (size_t q = 0; q < 4; ++q) {
      u[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
      u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
      u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
      u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
    for (size_t x = 0; x < 4; ++x) {
      const __m512i v0 = _mm512_shuffle_i32x4(u[x], u[4 + x], _MM_SHUFFLE(1, 0, 1, 0));
      const __m512i v1 = _mm512_shuffle_i32x4(u[x], u[4 + x], _MM_SHUFFLE(3, 2, 3, 2));
      const __m512i v2 = _mm512_shuffle_i32x4(u[8 + x], u[12 + x], _MM_SHUFFLE(1, 0, 1, 0));
      const __m512i v3 = _mm512_shuffle_i32x4(u[8 + x], u[12 + x], _MM_SHUFFLE(3, 2, 3, 2));
      const __m512i quad[4] = {_mm512_shuffle_i32x4(v0, v2, _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm512_shuffle_i32x4(v0, v2, _MM_SHUFFLE(3, 1, 3, 1)),
                               _mm512_shuffle_i32x4(v1, v3, _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm512_shuffle_i32x4(v1, v3, _MM_SHUFFLE(3, 1, 3, 1))};
      for (size_t lane = 0; lane < 4; ++lane) {
        const uint64_t k = 16 * chunk + 4 * lane + x;
        if (k < quads)
          _mm512_store_si512(packed + 64 * k, quad[lane]);
      }
    }
  }
}

// Sums the codes of the block's rows four components at a time into one
// register per group: `packed` is already in place, so the row sums come
// from one multiply-add by ones per quad.
ORRIMUND_VNNI void i8_group_sums(const int8_t* packed, size_t quads, int32_t* bias) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i sums = _mm512_setzero_si512();
  for (size_t k = 0; k < quads; ++k)
    sums = _mm512_dpbusd_epi32(sums, ones, _mm512_load_si512(packed + 64 * k));
  _mm512_storeu_si512(bias, _mm512_slli_epi32(sums, 7));
}

// ---- f32: SimSIMD's AVX-512 dot product, sixteen pairs at a time ----

#define ORRIMUND_AVX512 __attribute__((target("avx512f,avx512dq,bmi2")))

// The dot products of four rows with four queries, each pair accumulated as
// simsimd_dot_f32_skylake accumulates it: sixteen lanes, one fused
// multiply-add per sixteen components in component order, a last partial
// step with the missing components loaded as zeros. Then the same
// reduction for all sixteen pairs at once: per lane, (a[i] + a[8+i]) +
// (a[4+i] + a[12+i]) for i < 4, then (r0 + r1) + (r2 + r3). Where a score
// comes out finite every partial sum was finite, so adding the operands of
// each step in either order gives the same bits. out[4 * row + query].
ORRIMUND_AVX512 void f32_four_by_four(const float* const* rows, const float* const* queries,
                                      uint64_t dimension, float* out) {
  // Named one by one: GCC keeps an array of vectors in memory.
#define ORRIMUND_ZERO(i) \
  __m512 a##i##0 = _mm512_setzero_ps(), a##i##1 = a##i##0, a##i##2 = a##i##0, a##i##3 = a##i##0
  ORRIMUND_ZERO(0);
  ORRIMUND_ZERO(1);
  ORRIMUND_ZERO(2);
  ORRIMUND_ZERO(3);
#undef ORRIMUND_ZERO
  const float* const q0 = queries[0];
  const float* const q1 = queries[1];
  const float* const q2 = queries[2];
  const float* const q3 = queries[3];
#define ORRIMUND_ROW(i, mask, k)                                                  \
  {                                                                               \
    const __m512 r = _mm512_maskz_loadu_ps(mask, rows[i] + (k));                  \
    a##i##0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, q0 + (k)), r, a##i##0); \
    a##i##1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, q1 + (k)), r, a##i##1); \
    a##i##2 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, q2 + (k)), r, a##i##2); \
    a##i##3 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, q3 + (k)), r, a##i##3); \
  }
  uint64_t k = 0;
  for (; k + 16 <= dimension; k += 16) {
    ORRIMUND_ROW(0, 0xFFFF, k);
    ORRIMUND_ROW(1, 0xFFFF, k);
    ORRIMUND_ROW(2, 0xFFFF, k);
    ORRIMUND_ROW(3, 0xFFFF, k);
  }
  if (k < dimension || dimension == 0) {
    const auto mask =
        static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<uint32_t>(dimension - k)));
    ORRIMUND_ROW(0, mask, k);
    ORRIMUND_ROW(1, mask, k);
    ORRIMUND_ROW(2, mask, k);
    ORRIMUND_ROW(3, mask, k);
  }
#undef ORRIMUND_ROW
  // Pair 4 × row + query.
  const __m512 acc[16] = {a00, a01, a02, a03, a10, a11, a12, a13,
                          a20, a21, a22, a23, a30, a31, a32, a33};

  // Lanes of 128 bits: s[m] = [A0+A2, A1+A3, B0+B2, B1+B3] for A, B =
  // acc[2m], acc[2m+1].
  __m512 s[8];
  for (int m = 0; m < 8; ++m) {
    s[m] = _mm512_add_ps(_mm512_shuffle_f32x4(acc[2 * m], acc[2 * m + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_f32x4(acc[2 * m], acc[2 * m + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // t[m]: lane L holds (a0+a2) + (a1+a3) of pair 4m + L, four values r0..r3.
  __m512 t[4];
  for (int m = 0; m < 4; ++m) {
    t[m] = _mm512_add_ps(_mm512_shuffle_f32x4(s[2 * m], s[2 * m + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(s[2 * m], s[2 * m + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Within each lane: [r0+r1, r2+r3] of two t's, then their sums.
  const __m512 u = _mm512_add_ps(_mm512_shuffle_ps(t[0], t[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(t[0], t[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 v = _mm512_add_ps(_mm512_shuffle_ps(t[2], t[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(t[2], t[3], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512 w = _mm512_add_ps(_mm512_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1)));
  // w[4L + m] is pair 4m + L.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm512_storeu_ps(out, _mm512_permutexvar_ps(order, w));
}

bool simsimd_f32_dot_is_avx512() {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(simsimd_metric_dot_k, simsimd_datatype_f32_k, simsimd_capabilities(),
                             simsimd_cap_any_k, &kernel, &used);
  return kernel != nullptr && used == simsimd_cap_skylake_k;
}

#endif  // __x86_64__

uint64_t stored_rows_of(const EncodedVectorStore& store, uint64_t dimension) {
  auto rows_of = [dimension](uint64_t components) {
    return dimension == 0 ? UINT64_MAX : components / dimension;
  };
  return std::visit(
      [&](const auto& rows) -> uint64_t {
        using T = std::decay_t<decltype(rows)>;
        if constexpr (std::is_same_v<T, RowVector<float>>) {
          return rows_of(rows.size());
        } else if constexpr (std::is_same_v<T, EncodedVectorStore::I8Rows>) {
          return std::min<uint64_t>(rows_of(rows.codes.size()), rows.scales.size());
        } else {
          return rows_of(rows.bits.size());
        }
      },
      store.rows());
}

}  // namespace

BatchScorer::BatchScorer(const EncodedVectorStore& store, uint64_t dimension,
                         std::span<const EncodedQuery> queries, Kernel kernel)
    : store_(store),
      dimension_(dimension),
      queries_(queries),
      stored_rows_(stored_rows_of(store, dimension)),
      query_block_(kQueryBlock) {
  rows_.reserve(kBlockRows);
  if (kernel != Kernel::Automatic || dimension == 0)
    return;
#if defined(__x86_64__)
  if (store.encoding() == VectorEncoding::I8ScalarQuantized &&
      int8_dot_kernel_available(Int8DotKernel::Avx512Vnni)) {
    path_ = Path::I8Vnni;
    quads_ = (dimension + 3) / 4;
    // Room for a whole kernel pass of queries beyond the last.
    const size_t padded_queries = queries.size() + kI8Queries;
    biased_queries_.assign(padded_queries * 4 * quads_, 0x80);
    query_scales_.assign(padded_queries, 0.0f);
    for (size_t q = 0; q < queries.size(); ++q) {
      const auto& i8 = std::get<EncodedQuery::I8>(queries[q].value());
      uint8_t* biased = biased_queries_.data() + q * 4 * quads_;
      for (uint64_t i = 0; i < dimension; ++i)
        biased[i] = static_cast<uint8_t>(static_cast<uint8_t>(i8.codes[i]) ^ 0x80u);
      query_scales_[q] = i8.scale;
    }
    const size_t groups = (kBlockRows + kGroupRows - 1) / kGroupRows;
    packed_.resize(groups * 64 * quads_ + 64);
    bias_.assign(groups * kGroupRows, 0);
    block_scales_.assign(groups * kGroupRows, 0.0f);
  } else if (store.encoding() == VectorEncoding::F32 && simsimd_f32_dot_is_avx512()) {
    path_ = Path::F32Avx512;
    zeros_.assign(dimension, 0.0f);
    row_pointers_.reserve(kBlockRows + 4);
  }
#endif
}

const char* BatchScorer::kernel_name() const {
  switch (path_) {
    case Path::I8Vnni:
      return "i8-avx512-vnni";
    case Path::F32Avx512:
      return "f32-avx512";
    case Path::PerPair:
      break;
  }
  return "per-pair";
}

void BatchScorer::load_block(std::span<const uint64_t> rows) {
  rows_.assign(rows.begin(), rows.end());
#if defined(__x86_64__)
  if (path_ == Path::I8Vnni) {
    pack_i8_block();
  } else if (path_ == Path::F32Avx512) {
    const float* data = std::get<RowVector<float>>(store_.rows()).data();
    row_pointers_.clear();
    for (uint64_t row : rows_)
      row_pointers_.push_back(data + row * dimension_);
    while (row_pointers_.size() % 4 != 0)
      row_pointers_.push_back(zeros_.data());
  }
#endif
}

void BatchScorer::score(size_t first_query, size_t query_count, float* out) {
  switch (path_) {
    case Path::I8Vnni:
      score_i8_vnni(first_query, query_count, out);
      return;
    case Path::F32Avx512:
      score_f32_avx512(first_query, query_count, out);
      return;
    case Path::PerPair:
      break;
  }
  score_per_pair(first_query, query_count, out);
}

void BatchScorer::score_per_pair(size_t first_query, size_t query_count, float* out) const {
  const size_t count = rows_.size();
  const uint64_t dimension = dimension_;
  std::visit(
      [&](const auto& stored) {
        using T = std::decay_t<decltype(stored)>;
        for (size_t q = 0; q < query_count; ++q) {
          const EncodedQuery::Variant& query = queries_[first_query + q].value();
          float* scores = out + q * count;
          for (size_t j = 0; j < count; ++j) {
            const uint64_t start = rows_[j] * dimension;
            if constexpr (std::is_same_v<T, RowVector<float>>) {
              scores[j] =
                  score_f32(std::get<std::vector<float>>(query), stored.data() + start, dimension);
            } else if constexpr (std::is_same_v<T, EncodedVectorStore::F16Rows>) {
              scores[j] = score_f16(std::get<EncodedQuery::F16>(query).bits,
                                    stored.bits.data() + start, dimension);
            } else if constexpr (std::is_same_v<T, EncodedVectorStore::BF16Rows>) {
              scores[j] = score_bf16(std::get<EncodedQuery::BF16>(query).bits,
                                     stored.bits.data() + start, dimension);
            } else {
              scores[j] = score_i8(std::get<EncodedQuery::I8>(query), stored.codes.data() + start,
                                   stored.scales[rows_[j]], dimension);
            }
          }
        }
      },
      store_.rows());
}

void BatchScorer::pack_i8_block() {
#if defined(__x86_64__)
  const auto& stored = std::get<EncodedVectorStore::I8Rows>(store_.rows());
  const size_t count = rows_.size();
  const size_t group_bytes = 64 * quads_;
  int8_t* packed = aligned_packed();
  const int8_t* group_rows[kGroupRows];
  for (size_t first = 0; first < count; first += kGroupRows) {
    const size_t rows = std::min(kGroupRows, count - first);
    for (size_t i = 0; i < rows; ++i) {
      group_rows[i] = stored.codes.data() + rows_[first + i] * dimension_;
      block_scales_[first + i] = stored.scales[rows_[first + i]];
    }
    int8_t* group = packed + (first / kGroupRows) * group_bytes;
    i8_pack_group(group_rows, rows, dimension_, quads_, group);
    i8_group_sums(group, quads_, bias_.data() + first);
  }
#endif
}

void BatchScorer::score_i8_vnni(size_t first_query, size_t query_count, float* out) {
#if defined(__x86_64__)
  const size_t stride = rows_.size();
  const size_t groups = (stride + kGroupRows - 1) / kGroupRows;
  const size_t group_bytes = 64 * quads_;
  const int8_t* packed = aligned_packed();
  // Scores of whole groups go to a scratch row first when the block's last
  // group is partial, so that nothing is written beyond a query's scores.
  alignas(64) float tail[kI8Queries][kGroupRows];
  for (size_t q0 = 0; q0 < query_count; q0 += kI8Queries) {
    const size_t queries = std::min(kI8Queries, query_count - q0);
    const uint8_t* biased = biased_queries_.data() + (first_query + q0) * 4 * quads_;
    const float* scales = query_scales_.data() + first_query + q0;
    float* scores = out + q0 * stride;
    size_t g = 0;
    for (; g + 3 <= groups && (g + 3) * kGroupRows <= stride; g += 3) {
      i8_groups<3>(packed + g * group_bytes, quads_, biased, scales, bias_.data() + g * kGroupRows,
                   block_scales_.data() + g * kGroupRows, scores + g * kGroupRows, stride, queries);
    }
    for (; g < groups; ++g) {
      const size_t first_row = g * kGroupRows;
      const size_t rows = std::min(kGroupRows, stride - first_row);
      if (rows == kGroupRows) {
        i8_groups<1>(packed + g * group_bytes, quads_, biased, scales, bias_.data() + first_row,
                     block_scales_.data() + first_row, scores + first_row, stride, queries);
        continue;
      }
      i8_groups<1>(packed + g * group_bytes, quads_, biased, scales, bias_.data() + first_row,
                   block_scales_.data() + first_row, &tail[0][0], kGroupRows, queries);
      for (size_t q = 0; q < queries; ++q)
        std::memcpy(scores + q * stride + first_row, tail[q], rows * sizeof(float));
    }
  }
#else
  score_per_pair(first_query, query_count, out);
#endif
}

void BatchScorer::score_f32_avx512(size_t first_query, size_t query_count, float* out) {
#if defined(__x86_64__)
  const size_t stride = rows_.size();
  const size_t row_quads = row_pointers_.size() / 4;
  for (size_t q0 = 0; q0 < query_count; q0 += 4) {
    const size_t queries = std::min<size_t>(4, query_count - q0);
    const float* query_rows[4];
    for (size_t j = 0; j < 4; ++j) {
      query_rows[j] =
          j < queries ? std::get<std::vector<float>>(queries_[first_query + q0 + j].value()).data()
                      : zeros_.data();
    }
    for (size_t r = 0; r < row_quads; ++r) {
      alignas(64) float pairs[16];
      f32_four_by_four(row_pointers_.data() + 4 * r, query_rows, dimension_, pairs);
      for (size_t i = 0; i < 4 && 4 * r + i < stride; ++i) {
        for (size_t j = 0; j < queries; ++j) {
          float value = pairs[4 * i + j];
          // The one-row scoring recomputes a score that is not finite with
          // a plain loop; so does this, through the same function.
          if (!std::isfinite(value)) {
            const auto& query =
                std::get<std::vector<float>>(queries_[first_query + q0 + j].value());
            value = score_f32(query, row_pointers_[4 * r + i], dimension_);
          }
          out[(q0 + j) * stride + 4 * r + i] = value;
        }
      }
    }
  }
#else
  score_per_pair(first_query, query_count, out);
#endif
}

}  // namespace orrimund

// GCC 12's AVX-512 intrinsics trip -Wuninitialized on their own placeholders.
#pragma GCC diagnostic ignored "-Wuninitialized"

// Scoring kernels against the machine's single-core memory read bandwidth,
// measured in the same run: GB/s of stored vectors scored per core for each
// encoding, over sets far larger than the caches.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/vector/encoded_vector_store.h"
#include "core/vector/int8_dot.h"

namespace {

using orrimund::EncodedQuery;
using orrimund::EncodedVectorStore;
using orrimund::VectorEncoding;
using Clock = std::chrono::steady_clock;

// Each run reads 536,870,912 bytes; each measurement keeps the best of kRepeats runs.
constexpr size_t kSetBytes = size_t{1} << 29;  // 512 MiB of stored vectors per run
constexpr int kRepeats = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A streaming read with the widest loads the processor offers: the reference
// the scans are measured against.
__attribute__((target("avx512f"))) uint64_t sum_avx512(const uint64_t* data, size_t n) {
  // Four independent accumulators, each fed by one 64-byte load, consume 256 bytes per iteration;
  // any tail under 32 elements is skipped, and here the 67,108,864 elements divide by 32 so none
  // is.
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm512_add_epi64(a, _mm512_loadu_si512(data + i));
    b = _mm512_add_epi64(b, _mm512_loadu_si512(data + i + 8));
    c = _mm512_add_epi64(c, _mm512_loadu_si512(data + i + 16));
    d = _mm512_add_epi64(d, _mm512_loadu_si512(data + i + 24));
  }
  // The four sums are folded into one so every load stays live.
  return _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
}

uint64_t sum_portable(const uint64_t* data, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += data[i];
  return sum;
}

double read_bandwidth() {
  std::vector<uint64_t> buffer(kSetBytes / 8);
  for (size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = i;
  // The AVX-512 path is picked at run time; the target attribute lets it compile without enabling
  // AVX-512 for the rest of the file.
  const bool wide = __builtin_cpu_supports("avx512f");
  double best = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    const uint64_t sum = wide ? sum_avx512(buffer.data(), buffer.size())
                              : sum_portable(buffer.data(), buffer.size());
    const double elapsed = seconds_since(start);
    // Comparing the sum keeps it used, so the compiler cannot drop the loop; the print itself
    // means nothing.
    if (sum == 42)
      std::puts("");
    // Rate in decimal GB per second; the best of the repeats is kept.
    best = std::max(best, kSetBytes / elapsed / 1e9);
  }
  return best;
}

// Scores every row once per repeat, the way a search scans; returns GB/s.
template <typename Score>
double scan(size_t rows, size_t row_bytes, Score&& score) {
  double best = 0;
  float sink = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (size_t row = 0; row < rows; ++row)
      sink += score(row);
    const double elapsed = seconds_since(start);
    // Throughput counts stored bytes per row, not query bytes, so encodings compare by how much of
    // the set they read per second.
    best = std::max(best, rows * row_bytes / elapsed / 1e9);
  }
  // sink is tested for the same reason as the sum in read_bandwidth: it keeps each score used.
  if (sink == 42.0f)
    std::puts("");
  return best;
}

double measure(VectorEncoding encoding, size_t dimension) {
  // Stored bytes per row: 4 per component for f32, one per component plus 4 for int8, 2 for the
  // 16-bit encodings; at dimension 384 that is 1,536, 388 and 768.
  const size_t row_bytes = encoding == VectorEncoding::F32                 ? 4 * dimension
                           : encoding == VectorEncoding::I8ScalarQuantized ? dimension + 4
                                                                           : 2 * dimension;
  // Rows fill 512 MiB, e.g. 349,525 f32 rows at dimension 384.
  const size_t rows = kSetBytes / row_bytes;
  std::mt19937 random(1);
  std::normal_distribution<float> normal;
  std::vector<float> vector(dimension);
  EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
  store.reserve_rows(rows, dimension);
  // Each row is the previous one with up to four components replaced; the first rows are mostly
  // zeros.
  for (size_t row = 0; row < rows; ++row) {
    // Vary a few components per row; generating every component would
    // dominate the set-up time.
    for (size_t i = 0; i < 4; ++i)
      vector[random() % dimension] = normal(random);
    store.push(vector);
  }
  // The query gets every component drawn, independent of the rows.
  for (float& x : vector)
    x = normal(random);
  const EncodedQuery query = orrimund::encode_query_owned(encoding, vector).value();
  const auto& data = store.rows();
  // Each case reads the stored rows through the variant alternative of its encoding, then finds a
  // row at offset row * dimension.
  switch (encoding) {
    case VectorEncoding::F32: {
      const float* base = std::get<0>(data).data();
      const auto& q = std::get<0>(query.value());
      return scan(rows, row_bytes, [&](size_t row) {
        return orrimund::score_f32(q, base + row * dimension, dimension);
      });
    }
    case VectorEncoding::F16: {
      const uint16_t* base = std::get<1>(data).bits.data();
      const auto& q = std::get<EncodedQuery::F16>(query.value()).bits;
      return scan(rows, row_bytes, [&](size_t row) {
        return orrimund::score_f16(q, base + row * dimension, dimension);
      });
    }
    case VectorEncoding::BF16: {
      const uint16_t* base = std::get<2>(data).bits.data();
      const auto& q = std::get<EncodedQuery::BF16>(query.value()).bits;
      return scan(rows, row_bytes, [&](size_t row) {
        return orrimund::score_bf16(q, base + row * dimension, dimension);
      });
    }
    default: {
      const auto& i8 = std::get<3>(data);
      const auto& q = std::get<EncodedQuery::I8>(query.value());
      return scan(rows, row_bytes, [&](size_t row) {
        // int8 rows pass their own entry of scales alongside the codes.
        return orrimund::score_i8(q, i8.codes.data() + row * dimension, i8.scales[row], dimension);
      });
    }
  }
}

}  // namespace

int main() {
  std::printf("int8 kernel: %s\n",
              orrimund::int8_dot_kernel_name(orrimund::selected_int8_dot_kernel()));
  const double bandwidth = read_bandwidth();
  std::printf("single-core streaming read: %.2f GB/s\n\n", bandwidth);
  std::printf("%-6s %5s %12s %14s\n", "enc", "dim", "scan GB/s", "of bandwidth");
  const std::pair<VectorEncoding, const char*> encodings[] = {
      {VectorEncoding::F32, "f32"},
      {VectorEncoding::F16, "f16"},
      {VectorEncoding::BF16, "bf16"},
      {VectorEncoding::I8ScalarQuantized, "i8"}};
  // Two dimensions, each with all four encodings, each measured against the one bandwidth figure.
  for (size_t dimension : {384, 768}) {
    for (const auto& [encoding, name] : encodings) {
      const double rate = measure(encoding, dimension);
      std::printf("%-6s %5zu %12.2f %13.0f%%\n", name, dimension, rate, 100 * rate / bandwidth);
    }
  }
  std::printf("\ntarget: int8, f16 and f32 scans at >= 70%% of the streaming read\n");
}

// The vectors of an index's rows in one encoding (f32, f16, bf16 or int8 with
// one scale per row), stored back to back row-major, plus the query encoding
// and the scoring of one row. Scores are always inner products; cosine is
// realised by the caller normalising vectors and queries first. The dimension
// is not stored: every call passes it.
//
// Thread safety: const methods may run concurrently; mutation needs exclusive
// access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/model/types.h"

namespace orrimund {

// A query in a store's encoding.
class EncodedQuery {
 public:
  struct I8 {
    std::vector<int8_t> codes;
    float scale = 0;
  };
  struct F16 {
    std::vector<uint16_t> bits;
  };
  struct BF16 {
    std::vector<uint16_t> bits;
  };
  using Variant = std::variant<std::vector<float>, F16, BF16, I8>;

  explicit EncodedQuery(Variant value) : value_(std::move(value)) {}

  VectorEncoding encoding() const { return static_cast<VectorEncoding>(value_.index()); }
  const Variant& value() const { return value_; }

 private:
  Variant value_;
};

// Encodes `query` (already scaled for the metric) exactly as rows are
// encoded. Fails with UnsupportedEncoding for BinaryQuantized.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::span<const float> query);

// Quantises `vector` to int8 codes with one scale: scale = max|x| / 127,
// codes = round(x / scale) half away from zero, clamped; NaN components give
// code 0 and do not affect the scale. REQUIRES: codes.size() == vector.size().
float quantize_i8(std::span<const float> vector, std::span<int8_t> codes);

// The allocator of stored rows. Buffers of at least kHugeRowBufferBytes are
// placed on 2 MiB boundaries and the kernel is asked to back them with
// transparent huge pages: an exact scan streams through every row, and with
// 4 KiB pages a good share of its time goes to TLB misses. Smaller buffers
// come from the global operator new. Stateless; all instances are equal.
inline constexpr size_t kHugeRowBufferBytes = size_t{4} << 20;
void* allocate_row_buffer(size_t bytes);
void deallocate_row_buffer(void* buffer, size_t bytes) noexcept;

template <typename T>
struct RowAllocator {
  using value_type = T;

  RowAllocator() = default;
  template <typename U>
  RowAllocator(const RowAllocator<U>&) noexcept {}

  // Vectors never ask for more than max_size(), so the product cannot wrap.
  T* allocate(size_t count) { return static_cast<T*>(allocate_row_buffer(count * sizeof(T))); }
  void deallocate(T* buffer, size_t count) noexcept {
    deallocate_row_buffer(buffer, count * sizeof(T));
  }

  // Default-initialises, so that sizing a vector of plain numbers leaves
  // them for the caller to fill instead of clearing them first.
  template <typename U>
  void construct(U* where) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(where)) U;
  }
  template <typename U, typename... Args>
  void construct(U* where, Args&&... args) {
    ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const RowAllocator&, const RowAllocator&) { return true; }
};

template <typename T>
using RowVector = std::vector<T, RowAllocator<T>>;

class EncodedVectorStore {
 public:
  // Fails with UnsupportedEncoding for BinaryQuantized.
  static Result<EncodedVectorStore> create(VectorEncoding encoding);

  // Rebuilds a store from `count` rows of `dimension` components in the
  // payload layout (see to_payload_bytes). Fails with InvalidFormat when
  // count × dimension overflows or the byte length does not match.
  static Result<EncodedVectorStore> from_payload_bytes(VectorEncoding encoding, uint64_t count,
                                                       uint64_t dimension,
                                                       std::span<const uint8_t> bytes);
  // The same, with the payload written in place by `fill` into the parts of
  // payload_parts() (uninitialised until then), so a file can be read
  // straight into the rows. `payload_bytes` is the payload's length; fill's
  // error is returned as is.
  using PayloadFiller = std::function<Status(std::span<const std::span<char>> parts)>;
  static Result<EncodedVectorStore> from_payload(VectorEncoding encoding, uint64_t count,
                                                 uint64_t dimension, uint64_t payload_bytes,
                                                 const PayloadFiller& fill);

  VectorEncoding encoding() const { return static_cast<VectorEncoding>(rows_.index()); }

  // Appends one row. Never fails.
  void push(std::span<const float> vector);

  // The score of `row` against `query`, or nothing when the query's encoding
  // differs from the store's, row arithmetic overflows, or the row does not
  // exist. The metric is accepted for symmetry and not used.
  std::optional<float> score_at(VectorMetric metric, const EncodedQuery& query, uint64_t row,
                                uint64_t dimension) const;

  // A new store of the given rows in the given order. Fails with
  // InvalidFormat naming the first row that does not exist.
  Result<EncodedVectorStore> select_rows(std::span<const uint64_t> rows, uint64_t dimension) const;

  void reserve_rows(uint64_t count, uint64_t dimension);

  // Equal to the payload length.
  uint64_t estimated_payload_bytes() const;
  // What estimated_payload_bytes() counts for one row of `dimension`
  // components: 4 per component for f32, 2 for f16 and bf16, 1 plus the
  // 4-byte row scale for int8. Saturates at the largest value.
  uint64_t estimated_row_bytes(uint64_t dimension) const;

  // Writes row `row` decoded to f32 into `out`: f32 as stored, f16 and bf16
  // widened exactly, int8 codes times the row's scale. Returns false,
  // writing nothing, when the store holds no such row.
  // REQUIRES: out.size() == dimension.
  bool decode_row(uint64_t row, uint64_t dimension, std::span<float> out) const;

  // Little-endian components in row order; for int8 all codes first, then
  // all row scales.
  std::string to_payload_bytes() const;
  // The same bytes as views of the rows themselves, without a copy: one part,
  // or two for int8 (codes, then scales). Valid until the store changes.
  std::vector<std::string_view> payload_parts() const;

  // Raw row storage for scan loops.
  struct I8Rows {
    RowVector<int8_t> codes;
    RowVector<float> scales;
  };
  struct F16Rows {
    RowVector<uint16_t> bits;
  };
  struct BF16Rows {
    RowVector<uint16_t> bits;
  };
  using Rows = std::variant<RowVector<float>, F16Rows, BF16Rows, I8Rows>;
  const Rows& rows() const { return rows_; }

 private:
  explicit EncodedVectorStore(Rows rows) : rows_(std::move(rows)) {}

  Rows rows_;
};

// Inner products as the store computes them, for scan loops that score rows
// directly. The f32/f16/bf16 forms use SimSIMD's run-time kernels.
float score_f32(std::span<const float> query, const float* row, uint64_t dimension);
float score_f16(std::span<const uint16_t> query, const uint16_t* row, uint64_t dimension);
float score_bf16(std::span<const uint16_t> query, const uint16_t* row, uint64_t dimension);
float score_i8(const EncodedQuery::I8& query, const int8_t* codes, float scale, uint64_t dimension);

}  // namespace orrimund

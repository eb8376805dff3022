/*
 * Holds fixed-dimension vectors in one flat buffer per encoding: f32, f16, bf16, or int8 codes
 * with one scale per row, kept in a variant. It also scores encoded queries against single rows.
 * The dimension is not stored, so every call that reads rows is given it, and row_start guards
 * each row access against overflow and out-of-range rows. Queries are encoded by the same
 * conversions that push applies to rows, and score_at refuses a query whose variant index differs
 * from the store's. Stores serialise to raw little-endian parts, int8 codes then scales, and
 * from_payload rebuilds them after checking the byte count. BinaryQuantized is refused wherever an
 * encoding is chosen.
 */
#include "core/vector/encoded_vector_store.h"

#include <simsimd/simsimd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "core/base/memory.h"
#include "core/base/saturating.h"
#include "core/vector/half_float.h"
#include "core/vector/int8_dot.h"

namespace orrimund {
namespace {

// payload_parts and from_payload reinterpret the buffers as bytes, so their layout is the host's.
static_assert(std::endian::native == std::endian::little, "payloads are little-endian");

OrrimundError unsupported_binary() {
  return error::UnsupportedEncoding{"BinaryQuantized"};
}

// Copies the converted bits out with memcpy, so the result is the plain 16-bit pattern regardless
// of how simsimd_bf16_t is declared.
uint16_t to_bf16(float value) {
  simsimd_bf16_t bits;
  simsimd_f32_to_bf16(value, &bits);
  uint16_t result;
  std::memcpy(&result, &bits, sizeof(result));
  return result;
}

// Templated on the container so the same conversion fills both query bits and stored rows, keeping
// their bits identical.
template <typename Bits>
void append_f16(Bits& out, std::span<const float> values) {
  for (float value : values)
    out.push_back(f16_bits_from_f32(value));
}

template <typename Bits>
void append_bf16(Bits& out, std::span<const float> values) {
  for (float value : values)
    out.push_back(to_bf16(value));
}

// IEEE 754 binary16 to binary32, exact for every value: subnormals are
// normalised, infinities and NaNs (payload kept) stay what they are.
float f16_to_f32(uint16_t half) {
  // Moves the sign to bit 31. Example: half 0x3C00 has exponent 15 and mantissa 0, giving (15 +
  // 112) << 23 = 0x3F800000, which is 1.0f.
  const uint32_t sign = uint32_t{half & 0x8000u} << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24, exact in binary32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  }
  // Exponent 31 means infinity or NaN. Shifting the mantissa into the top of the f32 mantissa
  // keeps a NaN's payload and leaves infinity's mantissa zero.
  const uint32_t bits = exponent == 0x1Fu
                            ? sign | 0x7F800000u | (mantissa << 13)
                            : sign | ((exponent + (127 - 15)) << 23) | (mantissa << 13);
  return std::bit_cast<float>(bits);
}

float bf16_to_f32(uint16_t bits) {
  // A bf16 value is the upper half of an f32, so shifting it back by 16 bits is exact.
  return std::bit_cast<float>(uint32_t{bits} << 16);
}

// The row's first component index, or nothing if the row is out of
// `component_count` or the arithmetic overflows.
std::optional<uint64_t> row_start(uint64_t row, uint64_t dimension, uint64_t component_count) {
  // Example: row 3, dimension 4 and 16 components give start 12 and end 16, which is accepted. Row
  // 4 gives end 20 and is refused. With dimension 0 every row starts at 0 and is accepted.
  uint64_t start, end;
  if (__builtin_mul_overflow(row, dimension, &start))
    return std::nullopt;
  if (__builtin_add_overflow(start, dimension, &end))
    return std::nullopt;
  if (end > component_count)
    return std::nullopt;
  return start;
}

}  // namespace

// The mask rounding needs kHugePageBytes to be a power of two. The buffer must be released by
// deallocate_row_buffer with the same byte count, since that count picks the matching operator
// delete.
void* allocate_row_buffer(size_t bytes) {
  if (bytes < kHugeRowBufferBytes)
    return ::operator new(bytes);
  // Whole huge pages, so that the buffer shares none with other allocations.
  const size_t rounded = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  void* buffer = ::operator new(rounded, std::align_val_t{kHugePageBytes});
  advise_huge_pages(buffer, rounded, kHugeRowBufferBytes);
  return buffer;
}

// Because the same threshold decides here as in allocate_row_buffer, an aligned buffer goes to
// aligned delete and a plain one to plain delete.
void deallocate_row_buffer(void* buffer, size_t bytes) noexcept {
  if (bytes < kHugeRowBufferBytes) {
    ::operator delete(buffer);
  } else {
    ::operator delete(buffer, std::align_val_t{kHugePageBytes});
  }
}

// Symmetric quantisation: scale = max |value| / 127 and code = round(value / scale), so value ≈
// code × scale. Example: [0.5, -1.0, 0.25] gives scale 1/127 and codes 64 (63.5 rounded away from
// zero), -127 and 32 (from 31.75).
float quantize_i8(std::span<const float> vector, std::span<int8_t> codes) {
  float max_abs = 0.0f;
  for (float value : vector) {
    const float magnitude = std::fabs(value);
    if (magnitude > max_abs)
      max_abs = magnitude;  // NaN never compares greater
  }
  // An empty, all-zero or all-NaN vector gets zero codes and scale 0, so every score against it is
  // 0.
  if (max_abs == 0.0f) {
    std::fill(codes.begin(), codes.end(), int8_t{0});
    return 0.0f;
  }
  const float scale = max_abs / 127.0f;
  const float inverse = 1.0f / scale;
  for (size_t i = 0; i < vector.size(); ++i) {
    const float rounded = std::round(vector[i] * inverse);  // halfway cases away from zero
    int8_t code = 0;
    // NaN products become code 0. The clamp keeps the float-to-int8 cast within range.
    if (!std::isnan(rounded))
      code = static_cast<int8_t>(std::clamp(rounded, -128.0f, 127.0f));
    codes[i] = code;
  }
  return scale;
}

// Uses the same per-component conversions as push, so a query's codes or bits match those a stored
// row of the same values would hold. f32 queries are copied as they are.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::span<const float> query) {
  switch (encoding) {
    case VectorEncoding::F32:
      return EncodedQuery(std::vector<float>(query.begin(), query.end()));
    case VectorEncoding::F16: {
      EncodedQuery::F16 f16;
      f16.bits.reserve(query.size());
      append_f16(f16.bits, query);
      return EncodedQuery(std::move(f16));
    }
    case VectorEncoding::BF16: {
      EncodedQuery::BF16 bf16;
      bf16.bits.reserve(query.size());
      append_bf16(bf16.bits, query);
      return EncodedQuery(std::move(bf16));
    }
    case VectorEncoding::I8ScalarQuantized: {
      EncodedQuery::I8 i8;
      i8.codes.resize(query.size());
      i8.scale = quantize_i8(query, i8.codes);
      return EncodedQuery(std::move(i8));
    }
    case VectorEncoding::BinaryQuantized:
      break;
  }
  return std::unexpected(unsupported_binary());
}

// When the lengths match, SimSIMD computes the dot product. If they differ, or the result is not
// finite, the score is recomputed as a float sum over the shorter length. The batch scorer's f32
// kernel repeats this fallback so its scores match.
float score_f32(std::span<const float> query, const float* row, uint64_t dimension) {
  if (query.size() == dimension) {
    simsimd_distance_t product = 0;
    simsimd_dot_f32(query.data(), row, dimension, &product);
    const float score = static_cast<float>(product);
    if (std::isfinite(score))
      return score;
  }
  // Plain single-precision sum in component order.
  const uint64_t n = std::min<uint64_t>(dimension, query.size());
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i)
    sum += query[i] * row[i];
  return sum;
}

// Unlike score_f32, a length mismatch or a non-finite result yields 0 rather than a fallback sum.
float score_f16(std::span<const uint16_t> query, const uint16_t* row, uint64_t dimension) {
  if (query.size() != dimension)
    return 0.0f;
  simsimd_distance_t product = 0;
  simsimd_dot_f16(reinterpret_cast<const simsimd_f16_t*>(query.data()),
                  reinterpret_cast<const simsimd_f16_t*>(row), dimension, &product);
  const float score = static_cast<float>(product);
  return std::isfinite(score) ? score : 0.0f;
}

float score_bf16(std::span<const uint16_t> query, const uint16_t* row, uint64_t dimension) {
  if (query.size() != dimension)
    return 0.0f;
  simsimd_distance_t product = 0;
  simsimd_dot_bf16(reinterpret_cast<const simsimd_bf16_t*>(query.data()),
                   reinterpret_cast<const simsimd_bf16_t*>(row), dimension, &product);
  const float score = static_cast<float>(product);
  return std::isfinite(score) ? score : 0.0f;
}

// With matching lengths the integer dot product from dot_i8 is converted once. Otherwise codes are
// multiplied and summed in float over the shorter length.
float score_i8(const EncodedQuery::I8& query, const int8_t* codes, float scale,
               uint64_t dimension) {
  float dot;
  if (query.codes.size() == dimension) {
    dot = static_cast<float>(dot_i8(query.codes.data(), codes, dimension));
  } else {
    const uint64_t n = std::min<uint64_t>(dimension, query.codes.size());
    dot = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
      dot += static_cast<float>(query.codes[i]) * static_cast<float>(codes[i]);
    }
  }
  // Keep this order of operations: the batch scorer's VNNI kernel applies row scale × (dot × query
  // scale) the same way so its scores match bit for bit.
  return scale * (dot * query.scale);
}

// The in_place_index values fix the variant order (0 f32, 1 f16, 2 bf16, 3 int8) that push,
// score_at and the other switches rely on.
Result<EncodedVectorStore> EncodedVectorStore::create(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::F32:
      return EncodedVectorStore(Rows(std::in_place_index<0>));
    case VectorEncoding::F16:
      return EncodedVectorStore(Rows(std::in_place_index<1>));
    case VectorEncoding::BF16:
      return EncodedVectorStore(Rows(std::in_place_index<2>));
    case VectorEncoding::I8ScalarQuantized:
      return EncodedVectorStore(Rows(std::in_place_index<3>));
    case VectorEncoding::BinaryQuantized:
      break;
  }
  return std::unexpected(unsupported_binary());
}

// Appends one row without checking its length; every pushed vector must have the store's dimension
// or later row offsets go wrong. For int8, the codes are grown first and quantised into the new
// tail, and one scale is appended per row.
void EncodedVectorStore::push(std::span<const float> vector) {
  switch (rows_.index()) {
    case 0: {
      auto& values = std::get<0>(rows_);
      values.insert(values.end(), vector.begin(), vector.end());
      break;
    }
    case 1:
      append_f16(std::get<1>(rows_).bits, vector);
      break;
    case 2:
      append_bf16(std::get<2>(rows_).bits, vector);
      break;
    case 3: {
      I8Rows& i8 = std::get<3>(rows_);
      const size_t start = i8.codes.size();
      i8.codes.resize(start + vector.size());
      i8.scales.push_back(
          quantize_i8(vector, std::span<int8_t>(i8.codes).subspan(start, vector.size())));
      break;
    }
  }
}

// The metric is not consulted: every encoding scores by dot product. Returns nothing when the
// query's encoding differs from the store's, or when the row lies outside the buffer. For int8,
// the row must also have a scale.
std::optional<float> EncodedVectorStore::score_at(VectorMetric, const EncodedQuery& query,
                                                  uint64_t row, uint64_t dimension) const {
  if (query.value().index() != rows_.index())
    return std::nullopt;
  switch (rows_.index()) {
    case 0: {
      const auto& values = std::get<0>(rows_);
      const auto start = row_start(row, dimension, values.size());
      if (!start)
        return std::nullopt;
      return score_f32(std::get<0>(query.value()), values.data() + *start, dimension);
    }
    case 1: {
      const auto& bits = std::get<1>(rows_).bits;
      const auto start = row_start(row, dimension, bits.size());
      if (!start)
        return std::nullopt;
      return score_f16(std::get<1>(query.value()).bits, bits.data() + *start, dimension);
    }
    case 2: {
      const auto& bits = std::get<2>(rows_).bits;
      const auto start = row_start(row, dimension, bits.size());
      if (!start)
        return std::nullopt;
      return score_bf16(std::get<2>(query.value()).bits, bits.data() + *start, dimension);
    }
    default: {
      const I8Rows& i8 = std::get<3>(rows_);
      const auto start = row_start(row, dimension, i8.codes.size());
      if (!start || row >= i8.scales.size())
        return std::nullopt;
      return score_i8(std::get<3>(query.value()), i8.codes.data() + *start, i8.scales[row],
                      dimension);
    }
  }
}

// Builds a new store holding the listed rows in the given order; a row listed twice is copied
// twice. Any unavailable row fails the whole selection with an error naming it.
Result<EncodedVectorStore> EncodedVectorStore::select_rows(std::span<const uint64_t> rows,
                                                           uint64_t dimension) const {
  auto unavailable = [dimension](uint64_t row) {
    return std::unexpected(OrrimundError(error::InvalidFormat{
        "vector row " + std::to_string(row) + " is unavailable for compaction at dimension " +
        std::to_string(dimension) +
        "; reload the index from its last saved snapshot before retrying compaction"}));
  };
  // create cannot fail here, since this store already exists with an encoding that create accepts.
  EncodedVectorStore selected = create(encoding()).value();
  selected.reserve_rows(rows.size(), dimension);
  // Shared by the f32 buffer and the 16-bit and int8 code buffers, which all hold dimension
  // entries per row.
  auto copy_rows = [&](const auto& source, auto& target) -> Status {
    for (uint64_t row : rows) {
      const auto start = row_start(row, dimension, source.size());
      if (!start)
        return unavailable(row);
      target.insert(target.end(), source.begin() + *start, source.begin() + *start + dimension);
    }
    return {};
  };
  switch (rows_.index()) {
    case 0:
      ORRIMUND_TRY(copy_rows(std::get<0>(rows_), std::get<0>(selected.rows_)));
      break;
    case 1:
      ORRIMUND_TRY(copy_rows(std::get<1>(rows_).bits, std::get<1>(selected.rows_).bits));
      break;
    case 2:
      ORRIMUND_TRY(copy_rows(std::get<2>(rows_).bits, std::get<2>(selected.rows_).bits));
      break;
    default: {
      const I8Rows& source = std::get<3>(rows_);
      I8Rows& target = std::get<3>(selected.rows_);
      // Every scale index is checked before any codes are copied, so the loop below never reads
      // past scales.
      for (uint64_t row : rows) {
        if (row >= source.scales.size())
          return unavailable(row);
      }
      ORRIMUND_TRY(copy_rows(source.codes, target.codes));
      for (uint64_t row : rows)
        target.scales.push_back(source.scales[row]);
      break;
    }
  }
  return selected;
}

// count × dimension saturates, so an overflowing request becomes one that reserve_more drops.
// Example: size 90, capacity 100 and 20 more give wanted 110 and doubled 200, so 200 is reserved.
void EncodedVectorStore::reserve_rows(uint64_t count, uint64_t dimension) {
  const uint64_t components = saturating_mul(count, dimension);
  // Only a hint: a request beyond what a vector can hold is dropped. Growth
  // is at least geometric: writers reserve once per record, and an exact
  // reservation each time would copy the whole store per record.
  auto reserve_more = [](auto& values, uint64_t more) {
    if (more > values.max_size() - values.size())
      return;
    const uint64_t wanted = values.size() + more;
    if (wanted <= values.capacity())
      return;
    const uint64_t doubled =
        values.capacity() > values.max_size() / 2 ? values.max_size() : 2 * values.capacity();
    values.reserve(std::max(wanted, doubled));
  };
  std::visit(
      [&](auto& rows) {
        using T = std::decay_t<decltype(rows)>;
        if constexpr (std::is_same_v<T, RowVector<float>>) {
          reserve_more(rows, components);
        } else if constexpr (std::is_same_v<T, I8Rows>) {
          reserve_more(rows.codes, components);
          reserve_more(rows.scales, count);
        } else {
          reserve_more(rows.bits, components);
        }
      },
      rows_);
}

// Sums 4 bytes per f32, 2 per f16 or bf16, and for int8 1 per code plus 4 per scale. This is
// exactly the length of to_payload_bytes.
uint64_t EncodedVectorStore::estimated_payload_bytes() const {
  return std::visit(
      [](const auto& rows) -> uint64_t {
        using T = std::decay_t<decltype(rows)>;
        if constexpr (std::is_same_v<T, RowVector<float>>) {
          return 4 * rows.size();
        } else if constexpr (std::is_same_v<T, I8Rows>) {
          return rows.codes.size() + 4 * rows.scales.size();
        } else {
          return 2 * rows.bits.size();
        }
      },
      rows_);
}

// An int8 row costs its codes plus one 4-byte scale. The saturating arithmetic keeps large
// dimensions from wrapping.
uint64_t EncodedVectorStore::estimated_row_bytes(uint64_t dimension) const {
  switch (rows_.index()) {
    case 0:
      return saturating_mul(4, dimension);
    case 1:
    case 2:
      return saturating_mul(2, dimension);
    default:
      return saturating_add(dimension, 4);
  }
}

// Writes dimension floats into out without checking its size, so out must hold at least that many.
// Returns false for a row outside the buffer or, for int8, a row without a scale. int8 codes are
// widened as code × row scale.
bool EncodedVectorStore::decode_row(uint64_t row, uint64_t dimension, std::span<float> out) const {
  // Each component of the row through `widen`, straight into `out`.
  auto decode = [&](const auto& components, auto widen) {
    const auto start = row_start(row, dimension, components.size());
    if (!start)
      return false;
    const auto* first = components.data() + *start;
    std::transform(first, first + dimension, out.begin(), widen);
    return true;
  };
  switch (rows_.index()) {
    case 0:
      return decode(std::get<0>(rows_), [](float value) { return value; });
    case 1:
      return decode(std::get<1>(rows_).bits, f16_to_f32);
    case 2:
      return decode(std::get<2>(rows_).bits, bf16_to_f32);
    default: {
      const I8Rows& i8 = std::get<3>(rows_);
      if (row >= i8.scales.size())
        return false;
      const float scale = i8.scales[row];
      return decode(i8.codes, [scale](int8_t code) { return static_cast<float>(code) * scale; });
    }
  }
}

// The views point into the live buffers and are valid only while the store is unchanged. The int8
// order is codes, then scales, which is what from_payload expects.
std::vector<std::string_view> EncodedVectorStore::payload_parts() const {
  // Rows are kept in host order, which is little-endian on every target.
  static_assert(std::endian::native == std::endian::little);
  auto view = [](const auto& values) {
    return std::string_view(reinterpret_cast<const char*>(values.data()),
                            values.size() * sizeof(values[0]));
  };
  return std::visit(
      [&](const auto& rows) -> std::vector<std::string_view> {
        using T = std::decay_t<decltype(rows)>;
        if constexpr (std::is_same_v<T, RowVector<float>>) {
          return {view(rows)};
        } else if constexpr (std::is_same_v<T, I8Rows>) {
          return {view(rows.codes), view(rows.scales)};
        } else {
          return {view(rows.bits)};
        }
      },
      rows_);
}

std::string EncodedVectorStore::to_payload_bytes() const {
  std::string out;
  // The estimate equals the total size of the parts, so appending never reallocates.
  out.reserve(estimated_payload_bytes());
  for (std::string_view part : payload_parts())
    out.append(part);
  return out;
}

// Checks count × dimension and the byte total for overflow, and that the total matches
// payload_bytes, before sizing any buffer. Only then does fill write into the parts. Example: int8
// with count 2 and dimension 3 expects 6 code bytes + 8 scale bytes = 14.
Result<EncodedVectorStore> EncodedVectorStore::from_payload(VectorEncoding encoding, uint64_t count,
                                                            uint64_t dimension,
                                                            uint64_t payload_bytes,
                                                            const PayloadFiller& fill) {
  ORRIMUND_ASSIGN_OR_RETURN(EncodedVectorStore store, create(encoding));
  uint64_t components;
  if (__builtin_mul_overflow(count, dimension, &components)) {
    return std::unexpected(error::InvalidFormat{"vector count and dimension overflow"});
  }
  uint64_t expected = 0;
  bool overflow = false;
  switch (encoding) {
    case VectorEncoding::F32:
      overflow = __builtin_mul_overflow(components, 4, &expected);
      break;
    case VectorEncoding::F16:
    case VectorEncoding::BF16:
      overflow = __builtin_mul_overflow(components, 2, &expected);
      break;
    default: {
      uint64_t scale_bytes;
      overflow = __builtin_mul_overflow(count, 4, &scale_bytes) ||
                 __builtin_add_overflow(components, scale_bytes, &expected);
      break;
    }
  }
  if (overflow)
    return std::unexpected(error::InvalidFormat{"vector count and dimension overflow"});
  if (payload_bytes != expected) {
    return std::unexpected(error::InvalidFormat{"vector payload size mismatch: expected " +
                                                std::to_string(expected) + " bytes, got " +
                                                std::to_string(payload_bytes)});
  }
  // Rows are sized without being cleared (RowAllocator default-initialises)
  // and handed to `fill` as the payload's parts.
  auto part = [](auto& values) {
    return std::span<char>(reinterpret_cast<char*>(values.data()),
                           values.size() * sizeof(values[0]));
  };
  // The parts follow the same order as payload_parts, so a payload written by one is read back by
  // the other.
  std::vector<std::span<char>> parts = std::visit(
      [&](auto& rows) -> std::vector<std::span<char>> {
        using T = std::decay_t<decltype(rows)>;
        if constexpr (std::is_same_v<T, RowVector<float>>) {
          rows.resize(components);
          return {part(rows)};
        } else if constexpr (std::is_same_v<T, I8Rows>) {
          rows.codes.resize(components);
          rows.scales.resize(count);
          return {part(rows.codes), part(rows.scales)};
        } else {
          rows.bits.resize(components);
          return {part(rows.bits)};
        }
      },
      store.rows_);
  // If fill fails, its error is returned and the partly filled store is dropped.
  ORRIMUND_TRY(fill(parts));
  return store;
}

Result<EncodedVectorStore> EncodedVectorStore::from_payload_bytes(VectorEncoding encoding,
                                                                  uint64_t count,
                                                                  uint64_t dimension,
                                                                  std::span<const uint8_t> bytes) {
  // Copies the bytes into the parts in order. Because from_payload has already checked that the
  // part sizes sum to bytes.size(), offset never passes the end.
  return from_payload(encoding, count, dimension, bytes.size(),
                      [bytes](std::span<const std::span<char>> parts) -> Status {
                        size_t offset = 0;
                        for (std::span<char> part : parts) {
                          // An empty part (no rows, or int8 rows of no
                          // components) may have no storage at all, and
                          // memcpy must not be given a null pointer.
                          if (part.empty())
                            continue;
                          std::memcpy(part.data(), bytes.data() + offset, part.size());
                          offset += part.size();
                        }
                        return {};
                      });
}

}  // namespace orrimund

/*
 * Tests EncodedVectorStore, which holds vector rows in one of four encodings and scores encoded
 * queries built by encode_query_owned against them. A store is filled through create and push, or
 * loaded with from_payload_bytes. It is then read back through rows(), score_at, decode_row,
 * select_rows and to_payload_bytes. The tests pin int8 quantisation and half-precision rounding
 * bit for bit, inner-product scores, when score_at and decode_row return nothing, the payload
 * layout and its length checks, and buffer growth that is geometric and keeps rows intact.
 */
#include "core/vector/encoded_vector_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>

namespace orrimund {
namespace {

// The encodings a store can be created for; BinaryQuantized is left out because create refuses it,
// as BinaryQuantizedHasNoStore checks.
constexpr VectorEncoding kStoreEncodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                              VectorEncoding::BF16,
                                              VectorEncoding::I8ScalarQuantized};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows are pushed in list order, so row i of the returned store is the i-th list element;
// create(...).value() expects the encoding to have a store.
EncodedVectorStore store_of(VectorEncoding encoding,
                            std::initializer_list<std::vector<float>> rows) {
  EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
  for (const auto& row : rows)
    store.push(row);
  return store;
}

// std::get throws std::bad_variant_access unless the store holds int8 rows, so this is called only
// on I8ScalarQuantized stores.
const EncodedVectorStore::I8Rows& i8_rows(const EncodedVectorStore& store) {
  return std::get<EncodedVectorStore::I8Rows>(store.rows());
}

TEST(EncodedVectorStoreTest, Int8QuantisationRoundsHalfAwayAndIgnoresNaN) {
  struct Case {
    std::vector<float> row;
    RowVector<int8_t> codes;
    float scale;
  };
  // Each row's scale is its largest magnitude over 127, and each code rounds value / scale half
  // away from zero. In the first case -0.5 / (1/127) is -63.5, which becomes -64; in the last, 1.5
  // / (3/127) is 63.5, which becomes 64. NaN components encode as 0 and do not enter the scale. An
  // all-zero, all-NaN or empty row gets scale 0 but still has one scale entry.
  const Case cases[] = {
      {{1.0f, -0.5f, 0.0f}, {127, -64, 0}, 1.0f / 127.0f},
      {{0.0f, -0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {{kNaN, 2.0f, -1.0f}, {0, 127, -64}, 2.0f / 127.0f},
      {{kNaN, kNaN}, {0, 0}, 0.0f},
      {{}, {}, 0.0f},
      {{-3.0f, 1.5f}, {-127, 64}, 3.0f / 127.0f},
  };
  for (const Case& c : cases) {
    const EncodedVectorStore store = store_of(VectorEncoding::I8ScalarQuantized, {c.row});
    EXPECT_EQ(i8_rows(store).codes, c.codes);
    ASSERT_EQ(i8_rows(store).scales.size(), 1u);
    EXPECT_EQ(i8_rows(store).scales[0], c.scale);
  }
}

TEST(EncodedVectorStoreTest, ScoresAreInnerProductsInEveryEncoding) {
  // Traced by hand, row 0 scores 0.5 - 2 - 2 + 0.5 = -3 and row 1 scores 0.125 + 0 + 8 - 2 =
  // 6.125.
  const std::vector<float> rows[] = {{1.0f, 2.0f, -1.0f, 0.5f}, {0.25f, 0.0f, 4.0f, -2.0f}};
  const std::vector<float> query = {0.5f, -1.0f, 2.0f, 1.0f};
  for (VectorEncoding encoding : kStoreEncodings) {
    const EncodedVectorStore store = store_of(encoding, {rows[0], rows[1]});
    const EncodedQuery encoded = encode_query_owned(encoding, query).value();
    for (uint64_t row = 0; row < 2; ++row) {
      float exact = 0;
      for (size_t i = 0; i < 4; ++i)
        exact += rows[row][i] * query[i];
      // The arguments are the metric, the encoded query, a row index and the dimension; even with
      // Cosine the expected score is the plain inner product.
      const float score = store.score_at(VectorMetric::Cosine, encoded, row, 4).value();
      // All values are exact in f16 and bf16; int8 quantisation is close.
      const float tolerance = encoding == VectorEncoding::I8ScalarQuantized ? 0.05f : 0.0f;
      EXPECT_NEAR(score, exact, tolerance) << static_cast<int>(encoding) << " row " << row;
    }
  }
}

TEST(EncodedVectorStoreTest, Int8ScoreIsRowScaleTimesDotTimesQueryScale) {
  const EncodedVectorStore store =
      store_of(VectorEncoding::I8ScalarQuantized, {{1.0f, -0.5f, 0.0f}});
  const EncodedQuery query =
      encode_query_owned(VectorEncoding::I8ScalarQuantized, {{0.5f, 1.0f, 0.25f}}).value();
  // The int8 query carries its own codes and a single scale, like a quantised row.
  const auto& q = std::get<EncodedQuery::I8>(query.value());
  int32_t dot = 0;
  for (size_t i = 0; i < 3; ++i)
    dot += i8_rows(store).codes[i] * q.codes[i];
  // The product is grouped as row scale times (dot times query scale) because EXPECT_EQ compares
  // exactly, and float multiplication grouped another way can round differently.
  const float expected = i8_rows(store).scales[0] * (static_cast<float>(dot) * q.scale);
  EXPECT_EQ(store.score_at(VectorMetric::DotProduct, query, 0, 3).value(), expected);
}

TEST(EncodedVectorStoreTest, ScoreAtAnswersNothingForForeignQueriesAndMissingRows) {
  for (VectorEncoding encoding : kStoreEncodings) {
    const EncodedVectorStore store = store_of(encoding, {{1.0f, 2.0f}, {3.0f, 4.0f}});
    const EncodedQuery query = encode_query_owned(encoding, {{1.0f, 1.0f}}).value();
    // Row 1 is the last row, so it scores; row 2 is one past the end.
    EXPECT_TRUE(store.score_at(VectorMetric::DotProduct, query, 1, 2).has_value());
    EXPECT_FALSE(store.score_at(VectorMetric::DotProduct, query, 2, 2).has_value());
    // The largest uint64_t index must miss as well, whatever arithmetic the lookup does with it
    // and the dimension.
    EXPECT_FALSE(
        store.score_at(VectorMetric::DotProduct, query, std::numeric_limits<uint64_t>::max(), 2)
            .has_value());
    // F16 is picked for an F32 store and F32 for every other, so the query's encoding always
    // differs from the store's.
    const VectorEncoding other =
        encoding == VectorEncoding::F32 ? VectorEncoding::F16 : VectorEncoding::F32;
    const EncodedQuery foreign = encode_query_owned(other, {{1.0f, 1.0f}}).value();
    EXPECT_FALSE(store.score_at(VectorMetric::DotProduct, foreign, 0, 2).has_value());
  }
}

TEST(EncodedVectorStoreTest, MismatchedQueryLengthsAndNonFiniteResults) {
  const std::vector<float> row = {1.0f, 2.0f, 3.0f};
  // F32 falls back to a plain sum over the shorter length.
  const EncodedVectorStore f32 = store_of(VectorEncoding::F32, {row});
  // The query has length 2 and the row length 3, so two components are summed: 2*1 + 1*2 = 4.
  EXPECT_EQ(f32.score_at(VectorMetric::DotProduct,
                         encode_query_owned(VectorEncoding::F32, {{2.0f, 1.0f}}).value(), 0, 3),
            4.0f);
  // Int8 sums in single precision over the shorter length.
  const EncodedVectorStore i8 = store_of(VectorEncoding::I8ScalarQuantized, {row});
  // For int8 only the presence of a value is checked, not the value itself.
  EXPECT_TRUE(i8.score_at(VectorMetric::DotProduct,
                          encode_query_owned(VectorEncoding::I8ScalarQuantized, {{1.0f}}).value(),
                          0, 3)
                  .has_value());
  // Half precision: a length mismatch or a non-finite product scores 0.
  for (VectorEncoding encoding : {VectorEncoding::F16, VectorEncoding::BF16}) {
    // Against row {0, 1}, the query {inf, 1} gives inf * 0 = NaN in its first product, so the
    // score is 0; the one-component query scores 0 on length alone.
    const EncodedVectorStore store = store_of(encoding, {{0.0f, 1.0f}});
    EXPECT_EQ(store.score_at(VectorMetric::DotProduct,
                             encode_query_owned(encoding, {{1.0f}}).value(), 0, 2),
              0.0f);
    const float huge = std::numeric_limits<float>::infinity();
    EXPECT_EQ(store.score_at(VectorMetric::DotProduct,
                             encode_query_owned(encoding, {{huge, 1.0f}}).value(), 0, 2),
              0.0f);
  }
}

TEST(EncodedVectorStoreTest, HalfPrecisionConversionsRoundTiesAwayFromZero) {
  // 1 + 2^-8 lies exactly between two bfloat16 values; the upper one is kept.
  const EncodedVectorStore bf16 = store_of(VectorEncoding::BF16, {{1.0f, 1.00390625f, -2.0f}});
  // rows() exposes the raw 16-bit patterns, so rounding is checked without any decoding.
  EXPECT_EQ(std::get<EncodedVectorStore::BF16Rows>(bf16.rows()).bits,
            (RowVector<uint16_t>{0x3F80, 0x3F81, 0xC000}));
  const EncodedVectorStore f16 = store_of(VectorEncoding::F16, {{1.0f, -2.0f, 0.5f}});
  EXPECT_EQ(std::get<EncodedVectorStore::F16Rows>(f16.rows()).bits,
            (RowVector<uint16_t>{0x3C00, 0xC000, 0x3800}));
}

TEST(EncodedVectorStoreTest, DecodesRowsToSinglePrecision) {
  // Values f16 and bf16 hold exactly; int8 gives back each code times the
  // row's scale.
  const std::vector<float> rows[] = {{1.0f, -0.5f, 0.25f, 0.0f}, {-3.0f, 0.0f, 1.5f, 2.0f}};
  for (VectorEncoding encoding : kStoreEncodings) {
    const EncodedVectorStore store = store_of(encoding, {rows[0], rows[1]});
    for (uint64_t row = 0; row < 2; ++row) {
      // Prefilling with NaN makes any component that decode_row leaves unwritten fail the
      // comparison, since NaN never equals a value.
      std::vector<float> out(4, kNaN);
      ASSERT_TRUE(store.decode_row(row, 4, out));
      std::vector<float> expected = rows[row];
      if (encoding == VectorEncoding::I8ScalarQuantized) {
        for (size_t i = 0; i < 4; ++i) {
          // For int8 the expected value is rebuilt from the stored code and scale, so only the
          // decoding is tested here, not the quantisation error.
          expected[i] = float(i8_rows(store).codes[row * 4 + i]) * i8_rows(store).scales[row];
        }
      }
      EXPECT_EQ(out, expected) << vector_encoding_name(encoding) << " row " << row;
    }
    // A failed decode must leave the buffer as it was; untouched[0] still being NaN shows nothing
    // was written.
    std::vector<float> untouched(4, kNaN);
    EXPECT_FALSE(store.decode_row(2, 4, untouched));
    EXPECT_FALSE(store.decode_row(UINT64_MAX, 4, untouched));
    EXPECT_TRUE(std::isnan(untouched[0]));
  }
}

TEST(EncodedVectorStoreTest, WidensEveryHalfPrecisionValueExactly) {
  struct Case {
    uint16_t bits;
    uint32_t f32_bits;
  };
  const Case f16_cases[] = {
      {0x3C00, 0x3F800000},  // 1
      {0x8000, 0x80000000},  // -0
      {0x0001, 0x33800000},  // 2^-24, the smallest subnormal
      {0x83FF, 0xB87FC000},  // -(1023 × 2^-24), the largest subnormal
      {0x7BFF, 0x477FE000},  // 65504, the largest finite value
      {0x7C00, 0x7F800000},  // +infinity
      {0xFC00, 0xFF800000},  // -infinity
      {0x7E01, 0x7FC02000},  // NaN, payload kept
  };
  const Case bf16_cases[] = {
      {0x3F80, 0x3F800000}, {0x0001, 0x00010000}, {0xFF80, 0xFF800000}, {0x7FC1, 0x7FC10000}};
  for (const auto& [encoding, cases] :
       {std::pair{VectorEncoding::F16, std::span<const Case>(f16_cases)},
        std::pair{VectorEncoding::BF16, std::span<const Case>(bf16_cases)}}) {
    // Each 16-bit pattern is appended low byte first, the byte order from_payload_bytes reads
    // here.
    std::vector<uint8_t> payload;
    for (const Case& c : cases) {
      payload.push_back(static_cast<uint8_t>(c.bits));
      payload.push_back(static_cast<uint8_t>(c.bits >> 8));
    }
    // One row with a dimension equal to the number of cases puts every pattern in a single decode.
    const EncodedVectorStore store =
        EncodedVectorStore::from_payload_bytes(encoding, 1, cases.size(), payload).value();
    std::vector<float> out(cases.size());
    ASSERT_TRUE(store.decode_row(0, cases.size(), out));
    for (size_t i = 0; i < cases.size(); ++i) {
      // Bits are compared through bit_cast because NaN never equals itself and -0 equals +0 as
      // floats.
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), cases[i].f32_bits)
          << vector_encoding_name(encoding) << " 0x" << std::hex << cases[i].bits;
    }
  }
}

TEST(EncodedVectorStoreTest, SelectRowsKeepsTheGivenOrderAndNamesMissingRows) {
  for (VectorEncoding encoding : kStoreEncodings) {
    const EncodedVectorStore store = store_of(encoding, {{1.0f, 0.0f}, {0.0f, 2.0f}, {3.0f, 3.0f}});
    const uint64_t order[] = {2, 0};
    // Selected row 0 is the store's row 2 and selected row 1 is its row 0, in the order given.
    const EncodedVectorStore selected = store.select_rows(order, 2).value();
    const EncodedQuery query = encode_query_owned(encoding, {{1.0f, 1.0f}}).value();
    EXPECT_EQ(selected.score_at(VectorMetric::DotProduct, query, 0, 2),
              store.score_at(VectorMetric::DotProduct, query, 2, 2));
    EXPECT_EQ(selected.score_at(VectorMetric::DotProduct, query, 1, 2),
              store.score_at(VectorMetric::DotProduct, query, 0, 2));
    // Only the two requested rows exist in the selection.
    EXPECT_FALSE(selected.score_at(VectorMetric::DotProduct, query, 2, 2).has_value());

    // Row 1 exists but row 3 does not in a three-row store, so the error names row 3 together with
    // the dimension.
    const uint64_t missing[] = {1, 3};
    EXPECT_EQ(store.select_rows(missing, 2).error().display(),
              "invalid index format: vector row 3 is unavailable for compaction at dimension 2; "
              "reload the index from its last saved snapshot before retrying compaction");
  }
}

TEST(EncodedVectorStoreTest, PayloadsRoundTripAndCheckTheirLength) {
  for (VectorEncoding encoding : kStoreEncodings) {
    const EncodedVectorStore store =
        store_of(encoding, {{1.0f, -2.0f, 0.5f}, {0.25f, 8.0f, -1.0f}});
    const std::string payload = store.to_payload_bytes();
    // For two rows of three components, the payload must match both the whole-store estimate and
    // twice the per-row estimate.
    EXPECT_EQ(payload.size(), store.estimated_payload_bytes());
    EXPECT_EQ(2 * store.estimated_row_bytes(3), store.estimated_payload_bytes());
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    const EncodedVectorStore back =
        EncodedVectorStore::from_payload_bytes(encoding, 2, 3, bytes).value();
    EXPECT_EQ(back.to_payload_bytes(), payload);
    // Claiming three rows over two rows' bytes fails; the size the message expects is
    // payload.size() / 2 * 3, the per-row size times three.
    const auto longer = EncodedVectorStore::from_payload_bytes(encoding, 3, 3, bytes);
    EXPECT_EQ(longer.error().display(),
              "invalid index format: vector payload size mismatch: expected " +
                  std::to_string(payload.size() / 2 * 3) + " bytes, got " +
                  std::to_string(payload.size()));
  }
  // Int8: all codes first, then the row scales.
  const EncodedVectorStore i8 =
      store_of(VectorEncoding::I8ScalarQuantized, {{1.0f, -0.5f, 0.0f}, {0.0f, 0.0f, 2.0f}});
  const std::string payload = i8.to_payload_bytes();
  // Two rows of three one-byte codes take 6 bytes, then two 4-byte scales follow: 6 + 8 = 14, so
  // the second scale starts at 6 + 4 = 10.
  ASSERT_EQ(payload.size(), 14u);
  EXPECT_EQ(payload.substr(0, 6), std::string("\x7f\xc0\x00\x00\x00\x7f", 6));
  float second_scale;
  // memcpy reads the scale in host byte order; the second row {0, 0, 2} has scale 2/127.
  std::memcpy(&second_scale, payload.data() + 10, 4);
  EXPECT_EQ(second_scale, 2.0f / 127.0f);

  // UINT64_MAX rows times 2 components overflow, and that is reported instead of a size mismatch
  // against the empty payload.
  EXPECT_EQ(EncodedVectorStore::from_payload_bytes(VectorEncoding::F32, UINT64_MAX, 2, {})
                .error()
                .display(),
            "invalid index format: vector count and dimension overflow");
}

// Found by fuzzing: an empty payload (no rows, or int8 rows without
// components) has parts with no storage, which must not reach memcpy.
TEST(EncodedVectorStoreTest, EmptyPayloadsLoad) {
  // None of these cases has bytes for codes or components: either zero rows or rows of dimension
  // 0.
  const struct {
    uint64_t count;
    uint64_t dimension;
  } cases[] = {{0, 0}, {0, 3}, {2, 0}};
  for (VectorEncoding encoding : kStoreEncodings) {
    for (const auto& c : cases) {
      // Int8 rows keep their scales when they have no components.
      const size_t size = encoding == VectorEncoding::I8ScalarQuantized ? 4 * c.count : 0;
      const std::vector<uint8_t> payload(size, 0);
      const auto store =
          EncodedVectorStore::from_payload_bytes(encoding, c.count, c.dimension, payload);
      ASSERT_TRUE(store.has_value()) << c.count << "x" << c.dimension;
      // Writing the loaded store back must give the same length.
      EXPECT_EQ(store->to_payload_bytes().size(), size);
    }
  }
}

TEST(EncodedVectorStoreTest, BinaryQuantizedHasNoStore) {
  // All three entry points refuse BinaryQuantized with the same message.
  const char* expected = "unsupported vector encoding 'BinaryQuantized'";
  EXPECT_EQ(EncodedVectorStore::create(VectorEncoding::BinaryQuantized).error().display(),
            expected);
  EXPECT_EQ(encode_query_owned(VectorEncoding::BinaryQuantized, {}).error().display(), expected);
  EXPECT_EQ(EncodedVectorStore::from_payload_bytes(VectorEncoding::BinaryQuantized, 0, 0, {})
                .error()
                .display(),
            expected);
}

// Writers reserve room once per record before pushing its rows; a store built
// one row per record must still reallocate only a logarithmic number of times.
TEST(EncodedVectorStoreTest, ReservingPerRecordKeepsGrowthGeometric) {
  constexpr uint64_t kDimension = 8;
  constexpr int kRecords = 4096;
  const std::vector<float> row(kDimension, 0.5f);
  for (VectorEncoding encoding : kStoreEncodings) {
    EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
    // Returns the address of the first stored element in whichever variant alternative the store
    // holds: the float vector for F32, the codes for int8, and the bits for F16 and BF16. A
    // changed address means the buffer was reallocated.
    auto base = [&store]() -> const void* {
      return std::visit(
          [](const auto& rows) -> const void* {
            using T = std::decay_t<decltype(rows)>;
            if constexpr (std::is_same_v<T, RowVector<float>>) {
              return rows.data();
            } else if constexpr (std::is_same_v<T, EncodedVectorStore::I8Rows>) {
              return rows.codes.data();
            } else {
              return rows.bits.data();
            }
          },
          store.rows());
    };
    int moves = 0;
    const void* previous = base();
    for (int record = 0; record < kRecords; ++record) {
      store.reserve_rows(1, kDimension);
      store.push(row);
      if (base() != previous)
        ++moves;
      previous = base();
    }
    // Doubling from one row reaches 4096 rows in twelve reallocations, so a bound of 20 leaves
    // room for other growth factors while still failing growth that moves the buffer on most
    // records.
    EXPECT_LE(moves, 20) << static_cast<int>(encoding);
  }
}

// Large row buffers come from a different allocation path (huge-page aligned);
// a store that grows across that size must keep every row as written.
TEST(EncodedVectorStoreTest, RowsSurviveGrowthPastTheLargeBufferSize) {
  constexpr uint64_t kDimension = 64;
  // kRows rows of 64 four-byte floats total 3 * kHugeRowBufferBytes / 2 bytes, up to integer
  // division, so the buffer grows past the large-buffer size on the way.
  constexpr uint64_t kRows = 3 * kHugeRowBufferBytes / (4 * kDimension) / 2;  // 6 MiB of f32
  EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::F32).value();
  std::vector<float> expected;
  std::vector<float> row(kDimension);
  for (uint64_t r = 0; r < kRows; ++r) {
    for (uint64_t i = 0; i < kDimension; ++i)
      row[i] = static_cast<float>(r * kDimension + i);
    store.reserve_rows(1, kDimension);
    store.push(row);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  const std::string payload = store.to_payload_bytes();
  ASSERT_EQ(payload.size(), 4 * expected.size());
  // The f32 payload is the rows' floats in row order, byte for byte as they sit in memory.
  EXPECT_EQ(std::memcmp(payload.data(), expected.data(), payload.size()), 0);
  const EncodedVectorStore copy =
      store.select_rows(std::vector<uint64_t>{kRows - 1, 0}, kDimension).value();
  const std::string selected = copy.to_payload_bytes();
  EXPECT_EQ(selected.substr(0, 4 * kDimension), payload.substr(payload.size() - 4 * kDimension));
  EXPECT_EQ(selected.substr(4 * kDimension), payload.substr(0, 4 * kDimension));
}

}  // namespace
}  // namespace orrimund

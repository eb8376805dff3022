#include "core/vector/half_float.h"

#include <gtest/gtest.h>
#include <simsimd/simsimd.h>

#include <bit>
#include <cstring>

namespace orrimund {
namespace {

// SimSIMD's scalar conversion, compiled into this file (where the shift
// check is off, see tests/CMakeLists.txt) so that it runs in sanitized builds.
uint16_t simsimd_bits(float value) {
  simsimd_f16_t half;
  simsimd_f32_to_f16_implementation(value, &half);
  uint16_t bits;
  std::memcpy(&bits, &half, sizeof(bits));
  return bits;
}

TEST(HalfFloatTest, EncodesTheBitsStoredFilesHold) {
  struct Case {
    uint32_t f32_bits;
    uint16_t f16_bits;
  };
  const Case cases[] = {
      {0x3F800000, 0x3C00},  // 1
      {0x80000000, 0x8000},  // -0
      {0x3F801000, 0x3C01},  // 1 + 2^-11, a tie: away from zero
      {0x477FE000, 0x7BFF},  // 65504, the largest finite value
      {0x477FEFFF, 0x7BFF},  // just under 65520
      {0x477FF000, 0x7C00},  // 65520 rounds to infinity
      {0xC77FF000, 0xFC00},  // -65520
      {0x47802000, 0x7C01},  // 65600: a NaN pattern, not infinity
      {0x48000000, 0x7FFF},  // 2^17
      {0x7F800000, 0x7FFF},  // +infinity
      {0xFF800000, 0xFFFF},  // -infinity
      {0x7FC00000, 0x7FFF},  // NaN
      {0x7FFFF000, 0x8000},  // NaN whose rounding carries into the sign
      {0xFFFFF000, 0x0000},  // NaN whose rounding carries out of the 32 bits
      {0x387FC000, 0x03FF},  // the largest subnormal
      {0x387FF000, 0x0400},  // rounds up to the smallest normal
      {0x33800000, 0x0001},  // 2^-24, the smallest subnormal
      {0x33000000, 0x0001},  // 2^-25, a tie: away from zero
      {0x32FFFFFF, 0x0000},  // under 2^-25
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f16_bits_from_f32(std::bit_cast<float>(c.f32_bits)), c.f16_bits)
        << std::hex << "0x" << c.f32_bits;
  }
}

// The encoding was SimSIMD's scalar conversion, whose subnormal branch shifts
// out of range for large values (undefined behaviour, though its result is
// discarded). Ours must give the same bits everywhere. Every pattern of the
// sign, exponent and upper mantissa is tried with the low bits that decide
// rounding (bits 12 to 15) in every combination and bits 0 to 11 clear or
// set; the full 2^32 sweep was run once by hand.
TEST(HalfFloatTest, MatchesTheEarlierConversionBitForBit) {
  uint64_t mismatches = 0;
  for (uint32_t high = 0; high <= 0xFFFF; ++high) {
    for (uint32_t round_bits = 0; round_bits <= 0xF; ++round_bits) {
      for (uint32_t low : {0x000u, 0xFFFu}) {
        const uint32_t bits = (high << 16) | (round_bits << 12) | low;
        const float value = std::bit_cast<float>(bits);
        if (f16_bits_from_f32(value) != simsimd_bits(value) && ++mismatches <= 5)
          ADD_FAILURE() << std::hex << "0x" << bits << ": 0x" << f16_bits_from_f32(value)
                        << " where SimSIMD gives 0x" << simsimd_bits(value);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace orrimund

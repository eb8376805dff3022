#include "core/vector/half_float.h"

#include <bit>

namespace orrimund {

uint16_t f16_bits_from_f32(float value) {
  // Adding half a binary16 unit in the last place (bit 12 of the binary32
  // mantissa) rounds the magnitude half up; a carry moves into the exponent,
  // and out of the top bit for the highest NaN patterns.
  const uint32_t rounded = std::bit_cast<uint32_t>(value) + 0x1000u;
  const auto sign = static_cast<uint16_t>((rounded >> 16) & 0x8000u);
  const uint32_t exponent = (rounded >> 23) & 0xFFu;  // biased by 127
  const uint32_t mantissa = rounded & 0x7FFFFFu;
  if (exponent > 143)  // 2^17 and up, infinities, NaNs
    return sign | 0x7FFFu;
  if (exponent > 112)  // normal; 143 gives the all-ones exponent
    return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
  if (exponent > 101) {
    // Subnormal: the significand with its leading one, shifted into place
    // (13 to 23 bits) and rounded half up a second time.
    const uint32_t significand = 0x7FF000u + mantissa;
    return static_cast<uint16_t>(sign | (((significand >> (125 - exponent)) + 1) >> 1));
  }
  return sign;
}

}  // namespace orrimund

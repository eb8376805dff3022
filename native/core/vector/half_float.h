// Single precision to IEEE 754 binary16 bits, as the f16 encoding stores
// them. The mapping is fixed by the files already written: the magnitude is
// rounded half up (ties away from zero), and the top of the range does not
// saturate the IEEE way:
//  - values that round to [65520, 131072) land on the all-ones exponent:
//    infinity (0x7C00) when the kept mantissa bits are zero, otherwise a
//    NaN pattern carrying them;
//  - larger values, infinities and NaNs become 0x7FFF (a NaN), signed;
//  - NaN patterns whose payload carries out of the 32 bits when rounded
//    (0x7FFFF000 and up, 0xFFFFF000 and up) become -0 and +0.
// Below the normal range values round to subnormals, and to zero under
// 2^-25 (after rounding).
#pragma once

#include <cstdint>

namespace orrimund {

uint16_t f16_bits_from_f32(float value);

}  // namespace orrimund

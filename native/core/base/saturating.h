// Unsigned arithmetic that stops at the ends of the range instead of
// wrapping, for counters and size estimates where a clamped value is still
// meaningful and a wrapped one would be badly wrong.
#pragma once

#include <cstdint>

namespace orrimund {

// a + b, or UINT64_MAX when the sum does not fit.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// a - b, or 0 when b > a.
constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// a * b, or UINT64_MAX when the product does not fit.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace orrimund

/*
 * Computes a 32-byte BLAKE3 digest in one init, update and finalize pass, and renders it as
 * lowercase hex, high nibble first.
 */
#include "graph/blake3_digest.h"

#include <blake3.h>

#include <array>
#include <cstdint>

namespace orrimund::graph {

static_assert(BLAKE3_OUT_LEN == 32);

std::array<uint8_t, 32> blake3(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<uint8_t, 32> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string blake3_hex(std::string_view bytes) {
  const std::array<uint8_t, 32> digest = blake3(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two characters, so the 32-byte digest gives 64; byte 0xA7, for example,
  // writes 'a' then '7'.
  std::string hex(2 * digest.size(), '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace orrimund::graph

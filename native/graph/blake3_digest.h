// BLAKE3 digests as the graph's files carry them: schema hashes and the
// checksums of graph database manifests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orrimund::graph {

// The 32-byte BLAKE3 hash of `bytes`. BLAKE3 picks its SIMD kernels at run
// time.
std::array<uint8_t, 32> blake3(std::string_view bytes);
// The same as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::string_view bytes);

}  // namespace orrimund::graph

// BLAKE3 digests as the graph's files carry them: schema hashes and the
// checksums of graph database manifests.
#pragma once

#include <string>
#include <string_view>

namespace orrimund::graph {

// The 32-byte BLAKE3 hash of `bytes` as 64 lowercase hexadecimal
// characters. BLAKE3 picks its SIMD kernels at run time.
std::string blake3_hex(std::string_view bytes);

}  // namespace orrimund::graph

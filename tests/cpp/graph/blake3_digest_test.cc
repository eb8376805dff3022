#include "graph/blake3_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace orrimund::graph {
namespace {

TEST(Blake3DigestTest, KnownDigests) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3DigestTest, LongInputsTakeTheWideKernels) {
  // Past 1 KiB chunks and many of them, where the SIMD kernels hash
  // several chunks at once; one changed byte changes the digest.
  std::string bytes(1 << 20, 'a');
  const std::string digest = blake3_hex(bytes);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  bytes[bytes.size() / 2] = 'b';
  EXPECT_NE(blake3_hex(bytes), digest);
}

}  // namespace
}  // namespace orrimund::graph

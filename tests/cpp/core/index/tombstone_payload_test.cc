/*
 * Tests the tombstone payload, which holds one byte per chunk, 0 or 1, matching each chunk's
 * deleted flag. check_tombstones reports a count mismatch as a format error without a path; a bad
 * byte or a mismatched flag is reported as a corrupt file, with the path and advice on restoring
 * the index.
 */
#include "core/index/tombstone_payload.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

std::vector<StoredChunk> chunks_deleted(std::initializer_list<bool> deleted) {
  std::vector<StoredChunk> chunks;
  for (const bool d : deleted)
    chunks.push_back({chunks.size(), "r", "t", {}, d, 1});
  return chunks;
}

TEST(TombstonePayloadTest, OneByteFlagPerChunk) {
  const auto chunks = chunks_deleted({false, true, true, false});
  const std::string bytes = encode_tombstones(chunks);
  EXPECT_EQ(bytes, std::string("\x00\x01\x01\x00", 4));
  EXPECT_TRUE(check_tombstones(bytes, chunks, "/i/tombstones.bin").has_value());
  // No chunks give an empty payload, which also checks as valid.
  EXPECT_EQ(encode_tombstones({}), "");
  EXPECT_TRUE(check_tombstones("", {}, "/i/tombstones.bin").has_value());
}

TEST(TombstonePayloadTest, RefusesFilesThatDisagreeWithTheChunks) {
  const auto chunks = chunks_deleted({false, true, false});
  const std::string corrupt = "corrupt index file '/i/tombstones.bin': ";
  const std::string restore =
      ". Restore the index from a known-good copy, or rebuild and replace the index directory";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Counts of 2 and 4 against 3 chunks are refused before any byte is read.
  const Case cases[] = {
      {std::string("\x00\x01", 2),
       "invalid index format: tombstone count 2 does not match chunk "
       "count 3"},
      {std::string("\x00\x01\x00\x00", 4),
       "invalid index format: tombstone count 4 does not match chunk count 3"},
      {std::string("\x00\x02\x00", 3),
       corrupt + "invalid tombstone byte 2 at offset 1; expected 0 or 1" + restore},
      {std::string("\x00\x01\x01", 3),
       corrupt + "chunk 2 tombstone does not match chunk record" + restore},
      // The first fault by offset wins.
      {std::string("\x01\x01\xff", 3),
       corrupt + "chunk 0 tombstone does not match chunk record" + restore},
  };
  // Each case must fail with exactly the message given, path and restore advice included.
  for (const Case& c : cases) {
    const Status checked = check_tombstones(c.bytes, chunks, "/i/tombstones.bin");
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().display(), c.message);
  }
}

}  // namespace
}  // namespace orrimund

/*
 * Tests the file helpers. compress_payload and decompress_payload round-trip zstd payloads under a
 * name used in error messages, and decompression checks the decoded size against the size it is
 * given. sha256_hex over a list of parts must equal the digest of their concatenation.
 * read_file_for_checksum_into fills caller buffers only when their total length equals the file's.
 */
#include "core/io/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace orrimund {
namespace {

// The fixed seed makes the text identical on every run. The last word is cut to reach exactly
// `size`, and size 0 gives an empty string.
std::string sample_text(size_t size) {
  std::mt19937 random(5);
  const char* words[] = {"river ", "stone ", "bridge ", "lantern ", "7 ", "harbor\n"};
  std::string text;
  while (text.size() < size)
    text += words[random() % 6];
  text.resize(size);
  return text;
}

TEST(FileIoTest, CompressedPayloadsRoundTrip) {
  // The large one goes through zstd's workers and must still be one frame.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100000}, size_t{20} << 20}) {
    const std::string text = sample_text(size);
    const std::string compressed = compress_payload("p", text).value();
    EXPECT_EQ(decompress_payload("p", compressed, size).value(), text) << size;
    // An expected size of 0 decodes every payload here, including the 20 MiB one, so 0 is not
    // compared against the decoded size.
    EXPECT_EQ(decompress_payload("p", compressed, 0).value(), text) << size;
  }
}

TEST(FileIoTest, DecompressionChecksWhatTheManifestSays) {
  const std::string text = sample_text(5000);
  const std::string frame = compress_payload("p", text).value();
  // Messages are compared as prefixes (see the substr check below), so the zstd detail after "'p':
  // " for garbage input is not pinned.
  const std::string mismatch = "invalid index format: manifest uncompressed file size ";
  struct Case {
    std::string bytes;
    uint64_t expected_size;
    std::string message;  // empty: succeeds with text (twice for two frames)
  };
  // The first case is the only success: two concatenated frames decode to one 10000-byte payload,
  // the sum of both.
  const Case cases[] = {
      {frame + frame, 10000, ""},
      {frame, 4999, mismatch + "4999 does not match 'p' size 5000"},
      {frame, 1 << 20, mismatch + "1048576 does not match 'p' size 5000"},
      // A damaged manifest's size must not become an allocation.
      {frame, uint64_t{1} << 50, mismatch + "1125899906842624 does not match 'p' size 5000"},
      {frame.substr(0, frame.size() - 3), 5000,
       "invalid index format: could not zstd-decompress 'p': data ends inside a frame"},
      {"not zstd at all", 5000, "invalid index format: could not zstd-decompress 'p': "},
      {"", 5000, "invalid index format: could not zstd-decompress 'p': data ends inside a frame"},
  };
  for (const Case& c : cases) {
    const auto result = decompress_payload("p", c.bytes, c.expected_size);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, text + text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display().substr(0, c.message.size()), c.message);
    }
  }
}

TEST(FileIoTest, DigestsOfPartsEqualTheWhole) {
  const std::string_view parts[] = {"ab", "", "c"};
  EXPECT_EQ(sha256_hex(parts), sha256_hex("abc"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileIoTest, ReadsIntoPartsOnlyWhenTheLengthFits) {
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / ("orrimund-into-" + std::to_string(::getpid()));
  const std::string text = sample_text(10000);
  ASSERT_TRUE(write_file(path, text).has_value());
  // Only the first three splits total exactly 10000. {9999}, {10001} and {5000, 5001} are one byte
  // short or long, and for them the read returns false instead of an error.
  const std::vector<size_t> splits[] = {{10000}, {9990, 10}, {6000, 0, 4000},
                                        {9999},  {10001},    {5000, 5001}};
  for (const std::vector<size_t>& sizes : splits) {
    std::vector<std::string> buffers;
    for (size_t size : sizes)
      buffers.emplace_back(size, '\0');
    const std::vector<std::span<char>> parts(buffers.begin(), buffers.end());
    size_t total = 0;
    for (size_t size : sizes)
      total += size;
    // .value() requires that the read itself did not fail. The boolean says whether the buffer
    // lengths matched the file.
    EXPECT_EQ(read_file_for_checksum_into(path, parts).value(), total == text.size()) << total;
    if (total == text.size()) {
      std::string joined;
      for (const std::string& buffer : buffers)
        joined += buffer;
      EXPECT_EQ(joined, text);
    }
  }
  std::filesystem::remove(path);
  std::string buffer(4, '\0');
  const std::span<char> whole[] = {buffer};
  const auto missing = read_file_for_checksum_into(path, whole);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(missing.error().display().rfind("persistence open for checksum failed for '", 0), 0u);
}

}  // namespace
}  // namespace orrimund

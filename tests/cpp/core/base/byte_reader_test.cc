/*
 * Tests ByteReader: a byte string built with PayloadBytes is read back field by field, and each
 * failure kind must produce a message that names the reader's file kind, for two kinds.
 */
#include "core/base/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/payload_bytes.h"

namespace orrimund {
namespace {

using test_support::PayloadBytes;

TEST(ByteReaderTest, ReadsLittleEndianFieldsInOrder) {
  // The final u8(0x03) is written as a single byte and read back below as a signed variable-length
  // integer.
  const std::string bytes =
      PayloadBytes().u8(7).u32(0x01020304).u64(UINT64_MAX - 1).str("h\xC3\xA9").u8(0x03).data;
  ByteReader reader(bytes, "test");
  EXPECT_EQ(reader.read_u8().value(), 7);
  EXPECT_EQ(reader.read_u32().value(), 0x01020304u);
  EXPECT_EQ(reader.read_u64().value(), UINT64_MAX - 1);
  EXPECT_EQ(reader.read_string().value(), "h\xC3\xA9");
  // Zigzag decoding maps the stored 3 to -2, since odd values encode negatives.
  EXPECT_EQ(reader.read_var_i64().value(), -2);  // zigzag
  EXPECT_EQ(reader.remaining(), 0u);
  // finish succeeds only because every byte has been consumed.
  EXPECT_TRUE(reader.finish().has_value());
}

// The decoders of different files share the reader; each failure must name
// the file it came from, since the messages reach users unchanged.
TEST(ByteReaderTest, FailuresNameTheFileKind) {
  struct Case {
    std::string bytes;
    std::function<Status(ByteReader&)> read;
    std::string message;  // after "invalid index format: <kind> "
  };
  // Reduces a Result of any value type to a Status, keeping only its error, so every case can
  // share one read signature.
  const auto status = [](auto result) -> Status {
    if (!result)
      return std::unexpected(std::move(result).error());
    return {};
  };
  // The inputs fall one byte short: 3 bytes for a 4-byte u32, a length prefix of 2 with 1 byte
  // after it, and 23 bytes for 2 records of 12.
  const Case cases[] = {
      {"abc", [&](ByteReader& r) { return status(r.read_u32()); }, "file ended unexpectedly"},
      {PayloadBytes().u32(2).raw("a").data, [&](ByteReader& r) { return status(r.read_string()); },
       "file ended unexpectedly"},
      {std::string(23, 'x'), [&](ByteReader& r) { return status(r.take_records(2, 12)); },
       "file ended unexpectedly"},
      // A length that would carry the position past the largest offset.
      {"ab",
       [&](ByteReader& r) -> Status {
         ORRIMUND_TRY(r.read_u8());
         // Position 1 plus SIZE_MAX does not fit in size_t, so this must be reported as overflow
         // rather than as a short file.
         return status(r.take(SIZE_MAX));
       },
       "reader offset overflow"},
      {"abc",
       [&](ByteReader& r) -> Status {
         ORRIMUND_TRY(r.read_u8());
         // One of three bytes is read, so finish reports the 2 left over.
         return r.finish();
       },
       "file has 2 trailing bytes"},
  };
  for (const std::string kind : {"chunk", "bm25"}) {
    for (const Case& c : cases) {
      ByteReader reader(c.bytes, kind);
      const Status read = c.read(reader);
      ASSERT_FALSE(read.has_value()) << c.message;
      EXPECT_EQ(read.error().display(), "invalid index format: " + kind + " " + c.message);
    }
    const std::string bad_text = PayloadBytes().str("a\xff").data;
    ByteReader reader(bad_text, kind);
    // The offset is counted from the start of the text, after its length prefix, so the bad second
    // byte is at offset 1.
    EXPECT_EQ(reader.read_string().error().display(),
              "invalid index format: invalid UTF-8 string in " + kind +
                  " file: invalid byte sequence at offset 1");
  }
}

}  // namespace
}  // namespace orrimund

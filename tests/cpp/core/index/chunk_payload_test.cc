/*
 * Tests the chunk file codec: encode_chunks writes a list of stored chunks and decode_chunks reads
 * it back, while test_support::PayloadBytes builds the exact bytes each layout should have.
 * Version 2 files carry a header, a dictionary of metadata names written once, and per-chunk
 * entries that refer to it by field id, with integers and timestamps as zigzag varints. Version 1
 * files spell out each key and store integers as eight bytes, and must decode to the same chunks.
 * Malformed, truncated and randomly corrupted input must fail with a specific message, and
 * whatever does decode must round-trip.
 */
#include "core/index/chunk_payload.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "core/base/byte_reader.h"
#include "core/metadata_values.h"
#include "core/payload_bytes.h"

namespace orrimund {
namespace {

using test_support::B;
using test_support::F;
using test_support::I;
using test_support::kNaN;
using test_support::meta;
using test_support::PayloadBytes;
using test_support::S;
using test_support::T;
using namespace std::string_literals;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every value kind, extreme integers, a NaN, a deleted row without metadata
// and non-ASCII text.
std::vector<StoredChunk> sample_chunks() {
  // The second chunk is the deleted row: its flag is true and its text and metadata are empty, so
  // the codec must handle a chunk with no entries.
  return {
      {0, "r1", "first text",
       meta({{"title", S("Über")},
             {"year", I(-1)},
             {"score", F(0.25)},
             {"draft", B(true)},
             {"at", T(1700000000000)}}),
       false, 1},
      {1, "r1", "", {}, true, 1},
      {5, "r2", "zweite Zeile \u2603",
       meta({{"year", I(kMin)}, {"score", F(kNaN)}, {"at", T(kMax)}, {"z", S("")}}), false, 7},
  };
}

// Collapses a result to its error text or to the word decoded, so a case that unexpectedly
// succeeds shows up as a plain mismatch.
std::string message_of(const Result<std::vector<StoredChunk>>& decoded) {
  return decoded ? "decoded" : decoded.error().display();
}

TEST(ChunkPayloadTest, RoundTripsEveryValueKindAndDeletedRows) {
  const std::vector<StoredChunk> chunks = sample_chunks();
  const std::string bytes = encode_chunks(chunks).value();
  const std::vector<StoredChunk> decoded = decode_chunks(bytes).value();
  EXPECT_EQ(decoded, chunks);
  // Re-encoding the decoded chunks must give the same bytes, so equal chunk lists always encode
  // alike.
  EXPECT_EQ(encode_chunks(decoded).value(), bytes);
}

TEST(ChunkPayloadTest, EmptyIndexIsTwentyBytes) {
  const std::string bytes = encode_chunks({}).value();
  // Magic, version 2, a chunk count of 0 and a dictionary size of 0 make 4 + 4 + 8 + 4 = 20 bytes.
  EXPECT_EQ(bytes, PayloadBytes().raw("OMCH").u32(2).u64(0).u32(0).data);
  EXPECT_TRUE(decode_chunks(bytes).value().empty());
}

TEST(ChunkPayloadTest, WritesTheDictionaryOnceAndEntriesByFieldId) {
  const std::vector<StoredChunk> chunks = {
      {7, "d", "hi", meta({{"b", B(false)}, {"a", S("x")}}), true, 3},
      {8, "e", "", meta({{"c", F(1.5)}, {"a", S("y")}}), false, 4},
  };
  // Each chunk writes its id, then its last number, then the flag byte, then the two strings, an
  // order unlike the StoredChunk initializer; entries follow as a count, then field id, type tag
  // and value, with tag 0 for strings, 2 for floats and 3 for booleans. The dictionary lists a, b
  // and c once, and chunk 8's c refers to id 2.
  const std::string expected = PayloadBytes()
                                   .raw("OMCH")
                                   .u32(2)
                                   .u64(2)
                                   .u32(3)
                                   .str("a")
                                   .str("b")
                                   .str("c")
                                   // chunk 7: a -> 0, b -> 1
                                   .u64(7)
                                   .u64(3)
                                   .u8(1)
                                   .str("d")
                                   .str("hi")
                                   .u32(2)
                                   .u32(0)
                                   .u8(0)
                                   .str("x")
                                   .u32(1)
                                   .u8(3)
                                   .u8(0)
                                   // chunk 8: a -> 0, c -> 2
                                   .u64(8)
                                   .u64(4)
                                   .u8(0)
                                   .str("e")
                                   .str("")
                                   .u32(2)
                                   .u32(0)
                                   .u8(0)
                                   .str("y")
                                   .u32(2)
                                   .u8(2)
                                   .u64(std::bit_cast<uint64_t>(1.5))
                                   .data;
  EXPECT_EQ(encode_chunks(chunks).value(), expected);
}

TEST(ChunkPayloadTest, IntegersAndTimestampsAreZigzagVarints) {
  struct Case {
    int64_t value;
    std::string varint;
  };
  // The cases sit where the encoding grows from one byte to two and at both ends of int64, which
  // take the full ten bytes; integers and timestamps must give the same bytes.
  const Case cases[] = {
      {0, "\x00"s},
      {-1, "\x01"s},
      {1, "\x02"s},
      {63, "\x7e"s},
      {64, "\x80\x01"s},
      {-65, "\x81\x01"s},
      {kMax, "\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {kMin, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const Case& c : cases) {
    for (const MetadataValue& value : {I(c.value), T(c.value)}) {
      const std::vector<StoredChunk> chunks = {{0, "d", "t", meta({{"n", value}}), false, 0}};
      const std::string bytes = encode_chunks(chunks).value();
      // Only the type tag tells the two kinds apart: 1 for integers, 4 for timestamps.
      const uint8_t tag = value.kind() == MetadataKind::Integer ? 1 : 4;
      // The entry ends the file: field ID 0, the tag, the varint.
      EXPECT_TRUE(bytes.ends_with(PayloadBytes().u32(0).u8(tag).raw(c.varint).data)) << c.value;
      EXPECT_EQ(decode_chunks(bytes).value(), chunks) << c.value;
    }
  }
}

TEST(ChunkPayloadTest, ReadsVersionOneFilesLikeVersionTwo) {
  // Version 1 has no dictionary: after magic, version and count, each chunk holds the same fixed
  // fields as version 2, then its entries by key string, with integers and timestamps as
  // eight-byte two's complement words such as -1 and -5 here.
  const StoredChunk chunk = {
      3,      "doc",
      "text", meta({{"at", T(-5)}, {"n", I(-1)}, {"s", S("v")}, {"f", F(2.0)}, {"b", B(true)}}),
      true,   9};
  // Keys spelled out, in no particular order; integers as 8-byte i64.
  const std::string v1 = PayloadBytes()
                             .raw("OMCH")
                             .u32(1)
                             .u64(1)
                             .u64(3)
                             .u64(9)
                             .u8(1)
                             .str("doc")
                             .str("text")
                             .u32(5)
                             .str("n")
                             .u8(1)
                             .u64(static_cast<uint64_t>(-1))
                             .str("s")
                             .u8(0)
                             .str("v")
                             .str("at")
                             .u8(4)
                             .u64(static_cast<uint64_t>(-5))
                             .str("f")
                             .u8(2)
                             .u64(std::bit_cast<uint64_t>(2.0))
                             .str("b")
                             .u8(3)
                             .u8(1)
                             .data;
  const std::vector<StoredChunk> expected = {chunk};
  EXPECT_EQ(decode_chunks(v1).value(), expected);
  // A version 2 encoding of the same chunk must decode to the same value, so both readers agree.
  EXPECT_EQ(decode_chunks(encode_chunks(expected).value()).value(), expected);
}

TEST(ChunkPayloadTest, ALaterEntryForAKeyReplacesAnEarlierOne) {
  // Writes the fixed fields of chunk 0, with flag byte 0, document d and text t, shared by both
  // layouts.
  const auto chunk_start = [](PayloadBytes& bytes) { bytes.u64(0).u64(0).u8(0).str("d").str("t"); };
  PayloadBytes v2;
  v2.raw("OMCH").u32(2).u64(1).u32(1).str("k");
  chunk_start(v2);
  // Two entries for field 0: an integer whose varint 0x02 is 1 by the zigzag table above, then
  // boolean true; only the later one may survive.
  v2.u32(2).u32(0).u8(1).u8(0x02).u32(0).u8(3).u8(1);
  PayloadBytes v1;
  v1.raw("OMCH").u32(1).u64(1);
  chunk_start(v1);
  // The same pair in version 1: k as integer 1, then k as boolean true.
  v1.u32(2).str("k").u8(1).u64(1).str("k").u8(3).u8(1);
  const std::vector<StoredChunk> expected = {{0, "d", "t", meta({{"k", B(true)}}), false, 0}};
  EXPECT_EQ(decode_chunks(v2.data).value(), expected);
  EXPECT_EQ(decode_chunks(v1.data).value(), expected);
}

TEST(ChunkPayloadTest, VarintsTakeAtMostTenBytes) {
  struct Case {
    std::string bytes;
    std::optional<int64_t> value;  // nullopt: the read fails with `message`
    std::string message;
  };
  // Nine 0xff bytes supply 63 bits with the continuation bit set each time, so the tenth byte
  // supplies the top bit and must end the number.
  const std::string nine_ff(9, '\xff');
  const Case cases[] = {
      {nine_ff + "\x01", kMin, ""},
      // Of the tenth byte only bit 0 counts.
      {nine_ff + "\x7f", kMin, ""},
      {nine_ff + "\x81", std::nullopt, "variable-length integer is too long"},
      {"\x80", std::nullopt, "chunk file ended unexpectedly"},
  };
  for (const Case& c : cases) {
    ByteReader reader(c.bytes, "chunk");
    const Result<int64_t> read = reader.read_var_i64();
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, *c.value);
      // finish must succeed, so the good cases leave no byte unread.
      EXPECT_TRUE(reader.finish().has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      // Errors from ByteReader carry the same "invalid index format: " prefix as failures of
      // decode_chunks.
      EXPECT_EQ(read.error().display(), "invalid index format: " + c.message);
    }
  }
}

TEST(ChunkPayloadTest, RefusesMalformedFiles) {
  // A version 2 header with the given count and dictionary, then the fixed
  // fields of one chunk, up to its metadata count.
  const auto v2 = [](uint64_t count, std::initializer_list<std::string_view> names) {
    PayloadBytes bytes;
    bytes.raw("OMCH").u32(2).u64(count).u32(static_cast<uint32_t>(names.size()));
    for (const std::string_view name : names)
      bytes.str(name);
    return bytes;
  };
  // Continues the header with one chunk's fixed fields, so a case appends only its metadata count
  // and entries.
  const auto chunk = [&](std::initializer_list<std::string_view> names) {
    return v2(1, names).u64(0).u64(0).u8(0).str("d").str("t");
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Each case goes wrong at one field, so the message names the first check that meets bad data;
  // the last case shows version 1 applies the same type-tag check.
  const Case cases[] = {
      {"", "chunk file ended unexpectedly"},
      {"OMC", "chunk file ended unexpectedly"},
      {PayloadBytes().raw("OMCX").u32(2).u64(0).u32(0).data, "chunk file has invalid magic"},
      // The count is read before the version is judged.
      {PayloadBytes().raw("OMCH").u32(3).u32(0).data, "chunk file ended unexpectedly"},
      {PayloadBytes().raw("OMCH").u32(3).u64(0).data, "unsupported chunk file version 3"},
      {PayloadBytes().raw("OMCH").u32(0).u64(0).data, "unsupported chunk file version 0"},
      {encode_chunks(sample_chunks()).value() + "x", "chunk file has 1 trailing bytes"},
      // Counts larger than the data hold.
      {v2(UINT64_MAX, {}).data, "chunk file ended unexpectedly"},
      {PayloadBytes().raw("OMCH").u32(2).u64(0).u32(UINT32_MAX).data,
       "chunk file ended unexpectedly"},
      {chunk({}).u32(UINT32_MAX).data, "chunk file ended unexpectedly"},
      {v2(1, {}).u64(0).u64(0).u8(0).u32(100).data, "chunk file ended unexpectedly"},
      {v2(1, {}).u64(0).u64(0).u8(2).data, "invalid boolean byte 2"},
      {chunk({"k"}).u32(1).u32(1).u8(0).str("v").data,
       "metadata dictionary field id 1 is out of bounds"},
      {chunk({"k"}).u32(1).u32(0).u8(5).data, "unknown metadata value type 5"},
      {chunk({"k"}).u32(1).u32(0).u8(3).u8(2).data, "invalid boolean byte 2"},
      {chunk({"k"}).u32(1).u32(0).u8(1).raw(std::string(9, '\xff')).u8(0x81).data,
       "variable-length integer is too long"},
      {v2(1, {}).u64(0).u64(0).u8(0).str("d").str("a\xff").u32(0).data,
       "invalid UTF-8 string in chunk file: invalid byte sequence at offset 1"},
      {v2(0, {"\xe2\x82"}).data,
       "invalid UTF-8 string in chunk file: incomplete byte sequence at offset 0"},
      {PayloadBytes()
           .raw("OMCH")
           .u32(1)
           .u64(1)
           .u64(0)
           .u64(0)
           .u8(0)
           .str("d")
           .str("t")
           .u32(1)
           .str("k")
           .u8(9)
           .data,
       "unknown metadata value type 9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(decode_chunks(c.bytes)), "invalid index format: " + c.message);
}

TEST(ChunkPayloadTest, TruncatedOrCorruptedFilesFailCleanly) {
  // Every strict prefix of a good file, from zero bytes up to one short of its length, must fail
  // to decode.
  const std::string good = encode_chunks(sample_chunks()).value();
  for (size_t length = 0; length < good.size(); ++length)
    EXPECT_FALSE(decode_chunks(good.substr(0, length)).has_value()) << length;
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Each round overwrites one to three random positions with random bytes; the fixed seed keeps
    // all 3000 rounds repeatable.
    for (int flips = 1 + random() % 3; flips > 0; --flips)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    const auto decoded = decode_chunks(bytes);  // must neither crash nor over-allocate
    if (decoded) {
      // Whatever decodes is a valid chunk list.
      EXPECT_EQ(decode_chunks(encode_chunks(*decoded).value()).value(), *decoded);
    }
  }
}

}  // namespace
}  // namespace orrimund

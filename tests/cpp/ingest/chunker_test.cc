#include "ingest/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orrimund::ingest {
namespace {

using Strategy = ChunkingStrategy;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges byte_ranges(std::string_view text, ChunkingOptions options) {
  Ranges ranges;
  for (const TextChunk& chunk : chunk_text(text, options)) {
    EXPECT_EQ(chunk.text, text.substr(chunk.start_byte, chunk.end_byte - chunk.start_byte));
    ranges.emplace_back(chunk.start_byte, chunk.end_byte);
  }
  return ranges;
}

struct ChunkCase {
  const char* name;
  std::string text;
  ChunkingOptions options;
  Ranges expected;
};

TEST(ChunkerTest, CutsWhereTheRulesSay) {
  const ChunkCase cases[] = {
      {"empty", "", {5, 0, Strategy::Sentence}, {}},
      {"only whitespace", " \n\t  \r\n ", {3, 0, Strategy::Sentence}, {}},
      {"sentence end then rest", "Hello world. Next one.", {15, 0, Strategy::Sentence},
       {{0, 12}, {13, 22}}},
      {"fixed cuts inside a word", "Hello world. Next one.", {15, 0, Strategy::Fixed},
       {{0, 15}, {15, 22}}},
      {"no boundary: hard cut", "abcdefghij", {4, 0, Strategy::Sentence},
       {{0, 4}, {4, 8}, {8, 10}}},
      {"decimal point is no sentence end", "x 1.5 yy zz", {7, 0, Strategy::Sentence},
       {{0, 5}, {6, 11}}},
      {"terminator closing the window", "ab.cd", {3, 0, Strategy::Sentence}, {{0, 3}, {3, 5}}},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", {2, 0, Strategy::Sentence},
       {{0, 4}, {4, 6}}},
      {"overlap steps back from the end", "abcdefghijklmnop", {10, 3, Strategy::Fixed},
       {{0, 10}, {7, 16}}},
      {"candidates inside the overlap are ignored", "Ab. cdefghij klm",
       {10, 4, Strategy::Sentence}, {{0, 10}, {6, 16}}},
      {"ideographic full stop", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81",
       {3, 0, Strategy::Sentence}, {{0, 9}, {9, 15}}},
      {"unicode whitespace is trimmed", "\xE3\x80\x80" "abc" "\xC2\xA0", {10, 0, Strategy::Fixed},
       {{3, 6}}},
      {"whitespace end when no sentence end", "aa bb cc dd", {7, 0, Strategy::Sentence},
       {{0, 5}, {6, 11}}},
      {"window trimming to nothing emits nothing", "ab      cd", {4, 0, Strategy::Fixed},
       {{0, 2}, {8, 10}}},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(byte_ranges(c.text, c.options), c.expected) << c.name;
  }
}

TEST(ChunkerTest, ValidatesOptions) {
  EXPECT_EQ(validate_chunking_options({0, 0, Strategy::Fixed}).error().message(),
            "max_characters must be greater than zero");
  EXPECT_EQ(validate_chunking_options({5, 5, Strategy::Fixed}).error().message(),
            "overlap_characters (5) must be smaller than max_characters (5)");
  EXPECT_TRUE(validate_chunking_options({5, 4, Strategy::Sentence}).has_value());
}

// A direct transcription of the chunking rules over a table of character
// offsets: slow, but obviously right. The chunker must agree with it.
bool reference_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool reference_terminator(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

std::vector<ChunkSpan> reference_chunks(const std::u32string& chars,
                                        const std::vector<uint64_t>& offsets,
                                        ChunkingOptions o) {
  std::vector<ChunkSpan> out;
  const uint64_t n = chars.size();
  bool blank = true;
  for (char32_t c : chars) blank = blank && reference_whitespace(c);
  if (blank) return out;
  uint64_t s = 0;
  while (true) {
    uint64_t e = std::min(n, s + o.max_characters);
    if (o.strategy == Strategy::Sentence && e < n) {
      uint64_t sentence = 0, space = 0;
      for (uint64_t i = s; i < e; ++i) {
        const uint64_t k = i + 1;
        if (k <= s + o.overlap_characters) continue;
        if (reference_whitespace(chars[i])) space = k;
        if (reference_terminator(chars[i]) && (k == e || reference_whitespace(chars[k])))
          sentence = k;
      }
      e = sentence ? sentence : space ? space : e;
    }
    uint64_t a = s, b = e;
    while (a < b && reference_whitespace(chars[a])) ++a;
    while (b > a && reference_whitespace(chars[b - 1])) --b;
    if (a < b) out.push_back({offsets[a], offsets[b], a, b});
    if (e == n) break;
    const uint64_t back = e > o.overlap_characters ? e - o.overlap_characters : 0;
    const uint64_t next = std::max(back, s + 1);
    if (next >= n) break;
    s = next;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool operator==(const ChunkSpan& a, const ChunkSpan& b) {
  return a.start_byte == b.start_byte && a.end_byte == b.end_byte &&
         a.start_character == b.start_character && a.end_character == b.end_character;
}

TEST(ChunkerTest, AgreesWithReferenceOnRandomText) {
  // Letters, ASCII and Unicode whitespace and terminators, and characters of
  // every UTF-8 length, so windows end on and between multi-byte characters.
  const char32_t alphabet[] = {'a', 'b', 'Z', '1', ' ', ' ', '\n', '.', '!', '?',
                               0xE9, 0x85, 0xA0, 0x3000, 0x3002, 0xFF1F, 0x2009, 0x1F600};
  std::mt19937 random(20261212);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = random() % 120;
    std::u32string chars;
    std::string text;
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < length; ++i) {
      const char32_t c = alphabet[random() % std::size(alphabet)];
      offsets.push_back(text.size());
      chars += c;
      append_utf8(text, c);
    }
    offsets.push_back(text.size());
    ChunkingOptions options;
    options.max_characters = 1 + random() % 30;
    options.overlap_characters = random() % options.max_characters;
    options.strategy = random() % 2 ? Strategy::Sentence : Strategy::Fixed;
    const std::vector<ChunkSpan> expected = reference_chunks(chars, offsets, options);
    const std::vector<ChunkSpan> actual = chunk_spans(text, options);
    ASSERT_EQ(actual.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_TRUE(actual[i] == expected[i]) << "round " << round << " chunk " << i;
    }
  }
}

TEST(ChunkerTest, MalformedUtf8StaysInBounds) {
  // Outside the contract, but must never read past the buffer.
  const std::string inputs[] = {"\x80\x80\x80", "ab\xE2\x80", "\xF0", "a. \xC3", "\xBF. x"};
  for (const std::string& text : inputs) {
    for (uint64_t max = 1; max < 5; ++max) {
      for (uint64_t overlap = 0; overlap < max; ++overlap) {
        for (const Strategy strategy : {Strategy::Fixed, Strategy::Sentence}) {
          for (const ChunkSpan& span : chunk_spans(text, {max, overlap, strategy})) {
            EXPECT_LE(span.end_byte, text.size());
            EXPECT_LT(span.start_byte, span.end_byte);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orrimund::ingest

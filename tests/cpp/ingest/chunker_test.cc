/*
 * Tests the text chunker. It splits text into windows of max_characters, starts each next window
 * overlap_characters back, ends Sentence windows at the last sentence end or whitespace, and trims
 * whitespace from every chunk. Each result is checked with every scan kernel set the CPU supports,
 * and across the input forms: UTF-8 bytes, ASCII, and 8-, 16- and 32-bit code point arrays, which
 * must all give the same spans. reference_chunks restates the rules directly, and random texts are
 * compared against it. Further tests cover option validation, refusal of surrogates and
 * out-of-range values, batch delivery to a sink, code point narrowing, and bounds on malformed
 * UTF-8.
 */
#include "ingest/chunker.h"

#include <gtest/gtest.h>

#include "utf8_encode.h"

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace orrimund::ingest {
namespace {

using Strategy = ChunkingStrategy;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Explicit kernel sets this CPU supports. Automatic is left out so that each concrete set is run
// and named.
std::vector<ScanKernels> all_kernels() {
  std::vector<ScanKernels> kernels;
  for (const ScanKernels k : {ScanKernels::Portable, ScanKernels::Avx2, ScanKernels::Avx512}) {
    if (scan_kernels_supported(k))
      kernels.push_back(k);
  }
  return kernels;
}

// Label for failure messages; the trailing return covers values outside the named enumerators.
std::string kernels_name(ScanKernels kernels) {
  switch (kernels) {
    case ScanKernels::Automatic:
      return "automatic";
    case ScanKernels::Portable:
      return "portable";
    case ScanKernels::Avx2:
      return "avx2";
    case ScanKernels::Avx512:
      return "avx512";
  }
  return "?";
}

using orrimund::test_support::append_utf8;

// Decodes UTF-8 that is assumed to be well formed. The lead byte gives the length, its payload is
// lead & (0x7F >> length), and each continuation byte adds six bits. For C3 A9: the length is 2,
// 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9. Nothing is validated, so this only suits the texts
// these tests build.
std::u32string decode_utf8(std::string_view text) {
  std::u32string chars;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    chars += c;
    i += length;
  }
  return chars;
}

// Converts each code point to Unit by plain conversion; callers first make sure every value fits.
template <typename Unit>
std::vector<Unit> units_of(const std::u32string& chars) {
  return std::vector<Unit>(chars.begin(), chars.end());
}

// Calls check(result, form name) with the spans of `chars` held as each code
// point array that can hold it, chunked with each kernel set.
template <typename Unit>
void for_each_code_point_form(const std::u32string& chars, ChunkingOptions options, auto check) {
  // A form too narrow for the largest code point is skipped, so a text containing U+4E2D runs only
  // in the 16- and 32-bit forms.
  if (!chars.empty() &&
      *std::max_element(chars.begin(), chars.end()) > std::numeric_limits<Unit>::max()) {
    return;
  }
  const std::vector<Unit> units = units_of<Unit>(chars);
  for (const ScanKernels kernels : all_kernels()) {
    check(chunk_code_point_spans(std::span<const Unit>(units), options, kernels),
          std::to_string(sizeof(Unit) * 8) + "-bit code points, " + kernels_name(kernels));
  }
}

// Runs check for each code point width able to hold the text.
void for_each_form(const std::u32string& chars, ChunkingOptions options, auto check) {
  for_each_code_point_form<uint8_t>(chars, options, check);
  for_each_code_point_form<uint16_t>(chars, options, check);
  for_each_code_point_form<uint32_t>(chars, options, check);
}

// Byte ranges of the chunks of a UTF-8 text; every code point form of the
// text must give the same.
Ranges byte_ranges(std::string_view text, ChunkingOptions options) {
  Ranges ranges;
  // Each chunk's text must be exactly the bytes its range names.
  for (const TextChunk& chunk : chunk_text(text, options)) {
    EXPECT_EQ(chunk.text, text.substr(chunk.start_byte, chunk.end_byte - chunk.start_byte));
    ranges.emplace_back(chunk.start_byte, chunk.end_byte);
  }
  for_each_form(decode_utf8(text), options, [&](const auto& spans, const std::string& form) {
    // An ASSERT inside the lambda returns only from the lambda, so the remaining forms are still
    // checked.
    ASSERT_TRUE(spans.has_value()) << form;
    Ranges other;
    for (const CodePointChunkSpan& chunk : *spans) {
      other.emplace_back(chunk.span.start_byte, chunk.span.end_byte);
    }
    EXPECT_EQ(other, ranges) << form;
  });
  return ranges;
}

struct ChunkCase {
  const char* name;
  std::string text;
  ChunkingOptions options;
  Ranges expected;
};

// Trace of the sentence case: "Hello world. Ne" is the first 15-character window. The '.' at index
// 11 is followed by a space, so the cut falls after it at 12, and the next window starts at 12 and
// trims the space to 13. In "x 1.5 yy zz" the '.' is followed by '5', so the last whitespace in
// the window cuts at 6, which trims to [0, 5). In "ab.cd" a terminator that is the window's last
// character counts even without a following space.
TEST(ChunkerTest, CutsWhereTheRulesSay) {
  const ChunkCase cases[] = {
      {"empty", "", {5, 0, Strategy::Sentence}, {}},
      {"only whitespace", " \n\t  \r\n ", {3, 0, Strategy::Sentence}, {}},
      {"sentence end then rest",
       "Hello world. Next one.",
       {15, 0, Strategy::Sentence},
       {{0, 12}, {13, 22}}},
      {"fixed cuts inside a word",
       "Hello world. Next one.",
       {15, 0, Strategy::Fixed},
       {{0, 15}, {15, 22}}},
      {"no boundary: hard cut",
       "abcdefghij",
       {4, 0, Strategy::Sentence},
       {{0, 4}, {4, 8}, {8, 10}}},
      {"decimal point is no sentence end",
       "x 1.5 yy zz",
       {7, 0, Strategy::Sentence},
       {{0, 5}, {6, 11}}},
      {"terminator closing the window", "ab.cd", {3, 0, Strategy::Sentence}, {{0, 3}, {3, 5}}},
      {"two-byte characters",
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       {2, 0, Strategy::Sentence},
       {{0, 4}, {4, 6}}},
      {"overlap steps back from the end",
       "abcdefghijklmnop",
       {10, 3, Strategy::Fixed},
       {{0, 10}, {7, 16}}},
      {"candidates inside the overlap are ignored",
       "Ab. cdefghij klm",
       {10, 4, Strategy::Sentence},
       {{0, 10}, {6, 16}}},
      {"ideographic full stop",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81",
       {3, 0, Strategy::Sentence},
       {{0, 9}, {9, 15}}},
      {"unicode whitespace is trimmed",
       "\xE3\x80\x80"
       "abc"
       "\xC2\xA0",
       {10, 0, Strategy::Fixed},
       {{3, 6}}},
      {"whitespace end when no sentence end",
       "aa bb cc dd",
       {7, 0, Strategy::Sentence},
       {{0, 5}, {6, 11}}},
      {"window trimming to nothing emits nothing",
       "ab      cd",
       {4, 0, Strategy::Fixed},
       {{0, 2}, {8, 10}}},
      {"largest sizes do not overflow",
       "ab. \xE6\x97\xA5 cd",
       {UINT64_MAX, UINT64_MAX - 1, Strategy::Sentence},
       {{0, 10}}},
  };
  // With max 10 and overlap 4, candidate ends up to start + 4 are skipped. So "Ab." and its space
  // are ignored, the first window is a hard cut at 10, and the next window starts at 10 - 4 = 6.
  // With the largest sizes the first window covers all ten bytes, so it is the only chunk.
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(byte_ranges(c.text, c.options), c.expected) << c.name;
  }
}

// A max_characters of zero is refused. The overlap must be strictly smaller than max, and equal
// values fail with both numbers in the message.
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
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// ASCII . ! ? plus the ideographic full stop and the fullwidth exclamation and question marks.
bool reference_terminator(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

// offsets maps a character index to its byte offset. It has one more entry than chars, holding the
// total byte length, so offsets[b] is valid when b == n.
std::vector<ChunkSpan> reference_chunks(const std::u32string& chars,
                                        const std::vector<uint64_t>& offsets, ChunkingOptions o) {
  std::vector<ChunkSpan> out;
  const uint64_t n = chars.size();
  // An empty or all-whitespace text gives no chunks.
  bool blank = true;
  for (char32_t c : chars)
    blank = blank && reference_whitespace(c);
  if (blank)
    return out;
  uint64_t s = 0;
  while (true) {
    uint64_t e = std::min(n, s + o.max_characters);
    // Only a Sentence window that stops short of the text's end looks for a softer cut; a window
    // that reaches the end keeps it.
    if (o.strategy == Strategy::Sentence && e < n) {
      uint64_t sentence = 0, space = 0;
      for (uint64_t i = s; i < e; ++i) {
        const uint64_t k = i + 1;
        // Candidate ends at or before s + overlap are skipped, so any soft cut keeps the next
        // start, e - overlap, after s.
        if (k <= s + o.overlap_characters)
          continue;
        if (reference_whitespace(chars[i]))
          space = k;
        // A terminator is a sentence end only as the window's last character or before whitespace.
        // The scan runs forward, so the latest such position wins.
        if (reference_terminator(chars[i]) && (k == e || reference_whitespace(chars[k])))
          sentence = k;
      }
      // Preference order: the latest sentence end, else the latest whitespace, else the hard cut
      // at max characters.
      e = sentence ? sentence : space ? space : e;
    }
    // Trimming narrows only the emitted span; the next start is still derived from the untrimmed
    // end e.
    uint64_t a = s, b = e;
    while (a < b && reference_whitespace(chars[a]))
      ++a;
    while (b > a && reference_whitespace(chars[b - 1]))
      --b;
    if (a < b)
      out.push_back({offsets[a], offsets[b], a, b});
    if (e == n)
      break;
    // The next window starts overlap characters before e, clamped at zero and never before s + 1,
    // so the loop always advances. For max 10 and overlap 3 over 16 characters, e = 10 gives a
    // next start of 7.
    const uint64_t back = e > o.overlap_characters ? e - o.overlap_characters : 0;
    const uint64_t next = std::max(back, s + 1);
    // A start at or past n would leave an empty window, so the walk ends.
    if (next >= n)
      break;
    s = next;
  }
  return out;
}

// Compares all four bounds of two spans, in both bytes and characters.
bool operator==(const ChunkSpan& a, const ChunkSpan& b) {
  return a.start_byte == b.start_byte && a.end_byte == b.end_byte &&
         a.start_character == b.start_character && a.end_character == b.end_character;
}

// Random texts over letters, ASCII and Unicode whitespace and terminators,
// and characters of every UTF-8 length, in every form each can be held in.
// Short texts with narrow windows end windows on and between multi-byte
// characters; long, mostly ASCII texts with wide windows and overlaps make
// the scans go a block at a time and drop to single characters around the
// rare non-ASCII ones.
TEST(ChunkerTest, AgreesWithReferenceOnRandomText) {
  // The space appears twice so that it is drawn more often.
  const char32_t ascii[] = {'a', 'b', 'Z', '1', ' ', ' ', '\n', '\t', '.', '!', '?'};
  // The first three fit 8 bits, the first eleven 16 bits.
  const char32_t others[] = {0xE9,   0x85,   0xA0,   0x100,  0x1680, 0x2009,
                             0x3000, 0x3002, 0x4E2D, 0xFF01, 0xFF1F, 0x1F600};
  // How many entries of others a round may draw from, so some texts fit the 8-bit or 16-bit form
  // and get tested there too.
  const size_t other_counts[] = {3, 11, 12};
  // A fixed seed lets a failing round number be replayed.
  std::mt19937 random(20261212);
  for (int round = 0; round < 4000; ++round) {
    const bool long_text = round % 4 == 0;
    const size_t length = random() % (long_text ? 1500 : 120);
    // Long texts draw a non-ASCII character with a chance of 0, 1 or 2 in 64; short texts, 24 in
    // 64.
    const uint32_t other_in_64 = long_text ? random() % 3 : 24;  // chance of a non-ASCII one
    const size_t other_count = other_counts[random() % 3];
    std::u32string chars;
    std::string text;
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < length; ++i) {
      const char32_t c = random() % 64 < other_in_64 ? others[random() % other_count]
                                                     : ascii[random() % std::size(ascii)];
      // Records where each character starts; the push after the loop adds the end offset.
      offsets.push_back(text.size());
      chars += c;
      append_utf8(text, c);
    }
    offsets.push_back(text.size());
    ChunkingOptions options;
    options.max_characters = 1 + random() % (long_text ? 300 : 30);
    // A third of the rounds use no overlap. The rest draw an overlap below max_characters, as
    // validation requires.
    options.overlap_characters = random() % 3 == 0 ? 0 : random() % options.max_characters;
    options.strategy = random() % 2 ? Strategy::Sentence : Strategy::Fixed;
    const std::vector<ChunkSpan> expected = reference_chunks(chars, offsets, options);

    for (const ScanKernels kernels : all_kernels()) {
      const std::vector<ChunkSpan> actual = chunk_spans(text, options, kernels);
      ASSERT_EQ(actual.size(), expected.size())
          << "round " << round << ", UTF-8, " << kernels_name(kernels);
      for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_TRUE(actual[i] == expected[i])
            << "round " << round << ", UTF-8, " << kernels_name(kernels) << ", chunk " << i;
      }
    }
    // All-ASCII texts, the empty one included, also go through chunk_ascii_spans. Its sink
    // receives spans in batches and returns true to keep receiving.
    if (std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c < 0x80; })) {
      for (const ScanKernels kernels : all_kernels()) {
        std::vector<ChunkSpan> actual;
        chunk_ascii_spans(
            text, options,
            [&actual](std::span<const ChunkSpan> batch) {
              actual.insert(actual.end(), batch.begin(), batch.end());
              return true;
            },
            kernels);
        ASSERT_EQ(actual.size(), expected.size())
            << "round " << round << ", ASCII, " << kernels_name(kernels);
        for (size_t i = 0; i < actual.size(); ++i) {
          ASSERT_TRUE(actual[i] == expected[i])
              << "round " << round << ", ASCII, " << kernels_name(kernels) << ", chunk " << i;
        }
      }
    }
    for_each_form(chars, options, [&](const auto& actual, const std::string& form) {
      ASSERT_TRUE(actual.has_value()) << "round " << round << ", " << form;
      ASSERT_EQ(actual->size(), expected.size()) << "round " << round << ", " << form;
      for (size_t i = 0; i < expected.size(); ++i) {
        const CodePointChunkSpan& chunk = (*actual)[i];
        ASSERT_TRUE(chunk.span == expected[i])
            << "round " << round << ", " << form << ", chunk " << i;
        // Each code point chunk also reports the largest code point between its trimmed character
        // bounds.
        ASSERT_EQ(chunk.max_code_point,
                  *std::max_element(chars.begin() + expected[i].start_character,
                                    chars.begin() + expected[i].end_character))
            << "round " << round << ", " << form << ", chunk " << i;
      }
    });
  }
}

// Surrogates and values beyond U+10FFFF are no characters and have no UTF-8
// form. Wherever one sits (a chunk's edge, beside whitespace, inside an
// overlap, at either end of the text), the first one is reported.
TEST(ChunkerTest, CodePointArraysRefuseValuesThatAreNoCharacters) {
  // The sentence is repeated until the text has at least 200 characters, so that every listed
  // position exists.
  std::u32string base;
  while (base.size() < 200)
    base += U"Ab cd. Ef\u00E9 gh! \u4E2D. ";
  const ChunkingOptions options[] = {
      {10, 3, Strategy::Sentence}, {7, 0, Strategy::Fixed}, {100, 60, Strategy::Sentence}};
  // The positions cover both ends of the text and the values on either side of 64.
  const size_t positions[] = {0, 1, 2, 5, 6, 63, 64, 65, 100, 130, 199};
  // The surrogate range ends and the first value past U+10FFFF. for_each_form skips forms too
  // narrow to hold the bad value, so 0x110000 is tried only as 32-bit.
  for (const char32_t bad : {U'\xD800', U'\xDBFF', U'\xDC00', U'\xDFFF', U'\x110000'}) {
    for (const size_t position : positions) {
      std::u32string chars = base;
      chars[position] = bad;
      // A second invalid value, halfway between the first and the end, checks that the earliest
      // one is reported.
      chars[position + (chars.size() - position) / 2] = U'\xDFFF';  // a later one
      std::ostringstream expected;
      // The message gives the value in uppercase hex without padding and the position in decimal.
      expected << "code point U+" << std::hex << std::uppercase << static_cast<uint32_t>(bad)
               << std::dec << " at position " << position << " is not a Unicode scalar value";
      for (const ChunkingOptions& o : options) {
        for_each_form(chars, o, [&](const auto& spans, const std::string& form) {
          ASSERT_FALSE(spans.has_value()) << form << " at " << position;
          EXPECT_EQ(spans.error().kind(), ChunkingError::Kind::InvalidCodePoint);
          EXPECT_EQ(spans.error().message(), expected.str()) << form;
        });
      }
    }
  }
}

// Large texts arrive in several batches, which together are the whole
// result; a sink that declines more is not called again.
TEST(ChunkerTest, DeliversBatchesInOrderAndStopsWhenAsked) {
  // Over 300,000 characters, so that results arrive in more than one batch.
  std::u32string chars;
  while (chars.size() < 300'000)
    chars += U"Some words, then a sentence end. \u4E2D\u6587\u3002 ";
  std::string text;
  for (const char32_t c : chars)
    append_utf8(text, c);
  const ChunkingOptions options{500, 100, Strategy::Sentence};
  // The call without a sink returns all spans at once and serves as the expected result.
  const std::vector<ChunkSpan> whole = chunk_spans(text, options);
  const std::vector<uint32_t> units = units_of<uint32_t>(chars);

  std::vector<ChunkSpan> joined;
  size_t batches = 0;
  // A sink that returns true asks for more, and the concatenated batches must equal the whole
  // result.
  chunk_spans(text, options, [&](std::span<const ChunkSpan> batch) {
    joined.insert(joined.end(), batch.begin(), batch.end());
    ++batches;
    return true;
  });
  EXPECT_GT(batches, 1u);
  const auto same = [](const ChunkSpan& a, const ChunkSpan& b) { return a == b; };
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin(), whole.end(), same));

  std::vector<ChunkSpan> joined_code_points;
  batches = 0;
  EXPECT_TRUE(chunk_code_point_spans(std::span<const uint32_t>(units), options,
                                     [&](std::span<const CodePointChunkSpan> batch) {
                                       for (const CodePointChunkSpan& chunk : batch)
                                         joined_code_points.push_back(chunk.span);
                                       ++batches;
                                       return true;
                                     })
                  .has_value());
  EXPECT_GT(batches, 1u);
  EXPECT_TRUE(std::equal(joined_code_points.begin(), joined_code_points.end(), whole.begin(),
                         whole.end(), same));

  batches = 0;
  // Returning false on the second call stops delivery, so the count stays at 2.
  chunk_spans(text, options, [&](std::span<const ChunkSpan>) { return ++batches < 2; });
  EXPECT_EQ(batches, 2u);
  batches = 0;
  // Stopping early through the sink is not an error for the code point form; the result still has
  // a value.
  EXPECT_TRUE(
      chunk_code_point_spans(std::span<const uint32_t>(units), options,
                             [&](std::span<const CodePointChunkSpan>) { return ++batches < 2; })
          .has_value());
  EXPECT_EQ(batches, 2u);
}

// Random values below 0x100 must narrow to bytes from both 16- and 32-bit arrays. A random high
// byte is then added, and the resulting values below 0x10000 must narrow exactly to 16 bits.
// Lengths 0 to 149 cover the empty array and many tail sizes.
TEST(ChunkerTest, NarrowsCodePoints) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 150; ++length) {
    std::vector<uint32_t> wide(length);
    for (uint32_t& c : wide)
      c = random() % 0x100;
    const std::vector<uint16_t> middle(wide.begin(), wide.end());
    const std::vector<uint8_t> expected_bytes(wide.begin(), wide.end());
    for (uint32_t& c : wide)
      c |= (random() % 0x100) << 8;
    const std::vector<uint16_t> expected_halves(wide.begin(), wide.end());
    for (const ScanKernels kernels : all_kernels()) {
      // One element more than needed, to catch a write past the end.
      std::vector<uint8_t> bytes(length + 1, 0xAA);
      narrow_code_points(std::span<const uint16_t>(middle), bytes.data(), kernels);
      EXPECT_EQ(bytes.back(), 0xAA) << kernels_name(kernels);
      bytes.pop_back();
      EXPECT_EQ(bytes, expected_bytes) << length << " " << kernels_name(kernels);

      std::vector<uint8_t> from_wide(length + 1, 0xAA);
      std::vector<uint32_t> low_wide(middle.begin(), middle.end());
      narrow_code_points(std::span<const uint32_t>(low_wide), from_wide.data(), kernels);
      EXPECT_EQ(from_wide.back(), 0xAA) << kernels_name(kernels);
      from_wide.pop_back();
      EXPECT_EQ(from_wide, expected_bytes) << length << " " << kernels_name(kernels);

      std::vector<uint16_t> halves(length + 1, 0xAAAA);
      narrow_code_points(std::span<const uint32_t>(wide), halves.data(), kernels);
      EXPECT_EQ(halves.back(), 0xAAAA) << kernels_name(kernels);
      halves.pop_back();
      EXPECT_EQ(halves, expected_halves) << length << " " << kernels_name(kernels);
    }
  }
}

// Tries every small window and overlap pair with both strategies, over inputs with stray
// continuation bytes or truncated sequences. Only the bounds and the non-emptiness of the spans
// are checked.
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

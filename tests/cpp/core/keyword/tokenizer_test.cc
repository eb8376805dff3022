/*
 * Tests the keyword tokenizer, which cuts UTF-8 text at Unicode word boundaries, lowercases each
 * word and keeps only words containing letters or numbers that are not stop words. icu_tokens
 * calls the path without the ASCII fast path, and many tests compare tokenize with it on
 * exhaustive, random and mixed texts. Those comparisons show that neither the fast path nor the
 * cutting of long text into pieces changes the tokens. word_boundaries is checked against each
 * line of Unicode's WordBreakTest.txt, and Tokenizer objects are checked against the free
 * function, including from several threads at once.
 */
#include "core/keyword/tokenizer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utf8_encode.h"

namespace orrimund {
namespace {

using Tokens = std::vector<std::string>;

// A piece limit of 2^30 bytes means the tests' texts are never cut unless a test passes a smaller
// limit.
Tokens icu_tokens(std::string_view text, const StopWordSet& stop_words = {},
                  size_t max_piece_bytes = size_t{1} << 30) {
  Tokens out;
  detail::tokenize_without_fast_path(text, stop_words, max_piece_bytes, out);
  return out;
}

// Accepts only well-formed UTF-8. Lead bytes C2–DF, E0–EF and F0–F4 take 1, 2 and 3 continuation
// bytes; because C0 and C1 are not valid leads, an overlong two-byte form such as C0 AF is
// refused.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte, at i + n, must lie inside the string; a trailing lone C3 has i +
    // 1 == size and fails.
    if (i + n >= s.size())
      return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<uint8_t>(s[i + k]);
      if ((t & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits; C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is é.
      c = (c << 6) | (t & 0x3F);
    }
    // This refuses overlong three- and four-byte forms, values above 0x10FFFF and encoded
    // surrogates such as ED A0 80.
    if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

using orrimund::test_support::append_utf8;

struct TokenCase {
  const char* name;
  std::string text;
  Tokens expected;
};

TEST(TokenizerTest, SplitsIntoWordsAndKeepsOnlyAlphanumericOnes) {
  // The cases show the split rules at work: a colon joins letters (a:b) but not digits (12:30),
  // while comma, semicolon and apostrophe join digits, and a segment without letters or digits
  // such as ___ is dropped.
  const TokenCase cases[] = {
      {"empty", "", {}},
      {"apostrophe inside a word", "Can't stop", {"can't", "stop"}},
      {"case only changes case", "can't STOP", {"can't", "stop"}},
      {"decimal number", "pi is 3.14", {"pi", "is", "3.14"}},
      {"hyphen splits", "e-mail", {"e", "mail"}},
      {"punctuation only", "!!! -- ... ?!", {}},
      {"repetitions kept in order", "b a b", {"b", "a", "b"}},
      {"colon joins letters", "a:b 12:30", {"a:b", "12", "30"}},
      {"at sign splits", "user@example.com", {"user", "example.com"}},
      {"separators inside numbers", "1,000.50 1;2 1'2", {"1,000.50", "1;2", "1'2"}},
      {"no mixed letter-digit separator", "a.1 1.a a,b", {"a", "1", "1", "a", "a", "b"}},
      {"letters and digits join", "mp3 4k", {"mp3", "4k"}},
      {"connectors", "snake_case_42 ___ _x_", {"snake_case_42", "_x_"}},
      {"trailing apostrophe", "dogs' toys", {"dogs", "toys"}},
      {"doubled separator", "a..b 1,,2", {"a", "b", "1", "2"}},
      {"whitespace kinds",
       "a\tb\r\nc\vd\fe\xC2\xA0"
       "f\xE3\x80\x80g",
       {"a", "b", "c", "d", "e", "f", "g"}},
      {"nul byte splits", std::string("a\0b", 3), {"a", "b"}},
      {"soft hyphen and ZWJ stay inside (WB4)", "co\u00ADop a\u200Db", {"co\u00ADop", "a\u200Db"}},
      {"combining mark stays", "CAFE\u0301 cafe", {"cafe\u0301", "cafe"}},
      {"leading combining mark alone", "\u0301", {}},
      {"leading alphabetic mark counts", "\u0345", {"\u0345"}},
      {"alphabetic mark joins a space before it (WB4)", "a \u093E", {"a", " \u093E"}},
      {"Hebrew with gershayim", "צה\"ל", {"צה\"ל"}},
      {"Han: one token per ideograph", "日本語", {"日", "本", "語"}},
      {"Hiragana: one per character", "ひらがな", {"ひ", "ら", "が", "な"}},
      {"Katakana run", "カタカナ", {"カタカナ"}},
      {"Hangul syllables", "한국어 문장", {"한국어", "문장"}},
      {"numbers of every numeric category", "½ Ⅻ ٣٤ ²", {"½", "ⅻ", "٣٤", "²"}},
      {"emoji are not words", "👍🏽 🇩🇪 ❤️", {}},
      {"fullwidth letters", "ＡＢＣ", {"ａｂｃ"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.text, {}), c.expected) << c.name;
  }
}

TEST(TokenizerTest, LowercasesWithTheFullMapping) {
  // Expected words checked against Python's str.lower() on each word.
  const TokenCase cases[] = {
      {"Greek final sigma", "ΣΟΦΟΣ ΟΔΟΣ' ΜΆΪΟΣ", {"σοφος", "οδος", "μάϊος"}},
      {"sigma inside a joined word", "ΑΣ.ΑΣ ΟΔΟΣ'Α", {"ασ.ας", "οδοσ'α"}},
      {"lone sigma", "Σ", {"σ"}},
      {"Turkish dotted I, root mapping", "İSTANBUL DIŞ", {"i̇stanbul", "diş"}},
      {"German sharp s", "STRASSE Straße GROẞ", {"strasse", "straße", "groß"}},
      {"Cyrillic", "МОСКВА", {"москва"}},
      {"Armenian", "ԵՐԵՎԱՆ", {"երեվան"}},
      {"Cherokee", "ᏣᎳᎩ", {"ꮳꮃꭹ"}},
      {"Georgian Mtavruli", "ᲯᲐᲠᲘ", {"ჯარი"}},
      {"Deseret, outside the BMP", "𐐔𐐯𐑅𐐨𐑉𐐯𐐻", {"𐐼𐐯𐑅𐐨𐑉𐐯𐐻"}},
      {"titlecase digraph", "ǅUNGLA", {"ǆungla"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.text, {}), c.expected) << c.name;
  }
}

TEST(TokenizerTest, DropsStopWordsAfterLowercasing) {
  // The stop word "Upper" never matches, because the lowercased token "upper" is compared with it
  // as written. "STRAẞE" lowercases to "straße" and is dropped.
  const StopWordSet stop_words = {"the", "and", "straße", "Upper"};
  const TokenCase cases[] = {
      {"ASCII", "The cat AND the hat", {"cat", "hat"}},
      {"non-ASCII", "STRAẞE und Straße", {"und"}},
      {"stop words are compared lowercased", "upper UPPER", {"upper", "upper"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.text, stop_words), c.expected) << c.name;
    // Stop words must be removed the same way on the fast path and on the ICU path.
    EXPECT_EQ(icu_tokens(c.text, stop_words), c.expected) << c.name;
  }
}

TEST(TokenizerTest, InvalidUtf8ReadsAsReplacementCharacters) {
  // Each invalid sequence becomes U+FFFD, which is not a letter, so it splits words and is
  // dropped, unless an alphabetic mark joins it.
  const TokenCase cases[] = {
      {"lone byte", "\xFF", {}},
      {"truncated sequence at the end", "ab\xC3", {"ab"}},
      {"truncated sequence splits", "a\xE2\x82z", {"a", "z"}},
      {"encoded surrogate", "\xED\xA0\x80", {}},
      {"overlong slash", "x\xC0\xAFy", {"x", "y"}},
      {"valid text around", "CAF\xC3\x89\xC3 ok", {"café", "ok"}},
      {"alphabetic mark after it keeps U+FFFD", "\xFF\u0345", {"\uFFFD\u0345"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.text, {}), c.expected) << c.name;
  }
  // Boundaries are byte offsets into the input; each of the two invalid bytes forms its own
  // one-byte segment, which gives a boundary after every byte.
  EXPECT_EQ(word_boundaries("a\xFF\xFE"
                            "b"),
            (std::vector<size_t>{0, 1, 2, 3, 4}));

  // Random bytes: never a crash, always valid UTF-8 out, and the same
  // tokens whichever way the text is cut.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 64, '\0');
    for (char& b : text) {
      const uint32_t r = random();
      // A quarter of the bytes come from " a.\xC3", so the lead byte C3 often precedes arbitrary
      // bytes; the rest are random.
      b = static_cast<char>(r % 4 == 0 ? " a.\xC3"[r / 4 % 4] : r >> 8);
    }
    const Tokens tokens = tokenize(text, {});
    for (const std::string& token : tokens) {
      EXPECT_TRUE(valid_utf8(token)) << testing::PrintToString(text);
    }
    // The token list must match the ICU-only path, whichever way the input is cut.
    EXPECT_EQ(tokens, icu_tokens(text)) << testing::PrintToString(text);
  }
}

std::filesystem::path find_word_break_test() {
  for (const char* candidate : {"/usr/share/unicode/auxiliary/WordBreakTest.txt",
                                "/usr/share/unicode-data/auxiliary/WordBreakTest.txt"}) {
    if (std::filesystem::exists(candidate))
      return candidate;
  }
  // An empty path makes the test fail with an install hint instead of silently passing.
  return {};
}

// Every line of the Unicode Consortium's conformance file: code points with
// "÷" (boundary) or "×" (no boundary) before, between and after them.
TEST(TokenizerTest, SegmentsEveryLineOfWordBreakTest) {
  const std::filesystem::path path = find_word_break_test();
  ASSERT_FALSE(path.empty())
      << "WordBreakTest.txt not found under /usr/share/unicode/auxiliary; install the Debian "
         "package unicode-data (scripts/setup does)";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;

  // The file must be for the Unicode version that ICU implements.
  std::string header;
  std::getline(file, header);
  UVersionInfo icu_unicode;
  u_getUnicodeVersion(icu_unicode);
  char icu_version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu_unicode, icu_version);  // e.g. "15.0"
  // The header must name the same Unicode version as ICU, followed by a dot.
  ASSERT_NE(header.find("WordBreakTest-" + std::string(icu_version) + "."), std::string::npos)
      << "file header '" << header << "' does not match ICU's Unicode " << icu_version;

  int lines = 0;
  int passed = 0;
  for (std::string line; std::getline(file, line);) {
    // Anything after '#' is a comment.
    const std::string body = line.substr(0, line.find('#'));
    std::istringstream fields(body);
    std::string text;
    std::vector<size_t> expected;
    bool any = false;
    // Each "÷" records the byte length of the text built so far as an expected boundary, "×" adds
    // nothing, and every other field is a hexadecimal code point.
    for (std::string field; fields >> field;) {
      any = true;
      if (field == "÷") {
        expected.push_back(text.size());
      } else if (field != "×") {
        append_utf8(text, static_cast<char32_t>(std::stoul(field, nullptr, 16)));
      }
    }
    // Lines that held only a comment or were blank are skipped.
    if (!any)
      continue;
    ++lines;
    const std::vector<size_t> actual = word_boundaries(text);
    if (actual == expected) {
      ++passed;
    } else {
      ADD_FAILURE() << "boundaries " << testing::PrintToString(actual) << " for: " << line;
    }
  }
  std::cout << "WordBreakTest.txt (Unicode " << icu_version << "): " << passed << " of " << lines
            << " lines passed\n";
  EXPECT_GT(lines, 1000) << "the file looks truncated";
  EXPECT_EQ(passed, lines);
}

// ASCII characters of every word-break class that occurs in ASCII, plus
// characters that some segmenters (not UAX #29) treat specially.
constexpr char kAsciiAlphabet[] = "aZk9_.,;:'\" \r\n\t\v-@/!";

TEST(TokenizerTest, AsciiFastPathMatchesIcu) {
  // Exhaustively up to length 4 over a smaller alphabet ...
  const std::string small = "aZ9_.,;:' \r\n-";
  std::string text;
  for (size_t length = 1; length <= 4; ++length) {
    std::vector<size_t> digits(length, 0);
    while (true) {
      text.clear();
      for (size_t d : digits)
        text += small[d];
      ASSERT_EQ(tokenize(text, {}), icu_tokens(text)) << testing::PrintToString(text);
      // Counts like an odometer with digits[0] moving fastest; when every digit has wrapped, k
      // reaches length and that length is done.
      size_t k = 0;
      while (k < length && ++digits[k] == small.size())
        digits[k++] = 0;
      if (k == length)
        break;
    }
  }
  // ... and randomly for longer texts, whose words also cross the 64-byte
  // blocks that the fast path works in.
  std::mt19937 random(20261212);
  // The size leaves out the terminating NUL.
  const size_t alphabet_size = sizeof(kAsciiAlphabet) - 1;
  for (int round = 0; round < 20000; ++round) {
    text.assign(random() % 200, ' ');
    const uint32_t word_weight = random() % 8;  // letters and digits weigh more
    for (char& c : text) {
      // A word_weight of w picks one of the first four characters, "aZk9", with probability w/8,
      // so some texts are mostly words and some mostly separators.
      c = kAsciiAlphabet[random() % 8 < word_weight ? random() % 4 : random() % alphabet_size];
    }
    ASSERT_EQ(tokenize(text, {}), icu_tokens(text)) << testing::PrintToString(text);
  }
}

// Mixes ASCII with characters that take part in the rules next to ASCII:
// letters, Extend and Format characters, ZWJ, non-ASCII spaces and
// punctuation, ideographs, emoji and Hebrew letters.
// (U+093E is an Extend character that is also Alphabetic, so the segment it
// joins counts as a word even after a space.)
constexpr char32_t kMixedAlphabet[] = {
    'a',    'B',    '7',    '.',    '\'',    ':',    ',',    ' ',    ' ',    '\n',
    '\r',   '\t',   '_',    '"',    0xE9,    0x03A3, 0x0301, 0x093E, 0x00AD, 0x200D,
    0x00A0, 0x3000, 0x2019, 0x65E5, 0x1F44D, 0x05D0, 0x0663, 0x30AB, 0x1F1E9};

TEST(TokenizerTest, MixedTextMatchesIcuOnWholeText) {
  std::mt19937 random(99);
  for (int round = 0; round < 4000; ++round) {
    // Long ASCII stretches with occasional non-ASCII characters, so that the
    // text is cut into fast-path and ICU pieces at varying places.
    std::string text;
    const size_t length = random() % 400;
    const uint32_t non_ascii_rate = 1 + random() % 64;
    for (size_t i = 0; i < length; ++i) {
      const bool non_ascii = random() % non_ascii_rate == 0;
      // The first 14 entries of kMixedAlphabet are ASCII; a non-ASCII one is chosen about once in
      // every non_ascii_rate characters.
      const size_t k = non_ascii ? 14 + random() % (std::size(kMixedAlphabet) - 14) : random() % 14;
      append_utf8(text, kMixedAlphabet[k]);
    }
    ASSERT_EQ(tokenize(text, {}), icu_tokens(text)) << testing::PrintToString(text);
  }
}

TEST(TokenizerTest, CutsIcuPiecesOnlyWhereTheResultCannotChange) {
  // Short words, each starting with ASCII after ASCII whitespace, so every few
  // bytes there is a position where the text may be cut without effect.
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t words = random() % 30;
    for (size_t w = 0; w < words; ++w) {
      text += " \n\t\r"[random() % 4];
      // Each word begins with ASCII whitespace and then an ASCII letter, digit or apostrophe,
      // followed by up to four mixed characters.
      text += "aZ9'"[random() % 4];
      for (size_t i = random() % 5; i > 0; --i) {
        append_utf8(text, kMixedAlphabet[random() % std::size(kMixedAlphabet)]);
      }
    }
    // Cutting into 32-byte pieces must give exactly the uncut tokens.
    ASSERT_EQ(icu_tokens(text, {}, 32), icu_tokens(text)) << testing::PrintToString(text);
  }
  // Without such positions, an overlong run is cut at a character boundary.
  EXPECT_EQ(icu_tokens("aéééé", {}, 4), (Tokens{"aé", "éé", "é"}));
  // The CR LF pairs are places where the text can be cut without changing the result, so the words
  // stay whole.
  EXPECT_EQ(icu_tokens("aa\r\nbb\r\ncc", {}, 4), (Tokens{"aa", "bb", "cc"}));
}

TEST(TokenizerTest, TokenizerObjectsAgreeWithTheFreeFunction) {
  const std::string texts[] = {"Plain ASCII Text, with CAPS and 3.14.", "ΣΟΦΟΣ and ascii", "",
                               "ΟΔΟΣ " + std::string(300, 'x') + " end TAIL"};
  Tokenizer tokenizer;
  Tokens appended = {"kept"};
  Tokens expected_appended = {"kept"};
  for (const std::string& text : texts) {
    const Tokens expected = tokenize(text, {});
    expected_appended.insert(expected_appended.end(), expected.begin(), expected.end());
    // tokenize appends to its output, so the tokens build up after "kept" instead of replacing it.
    tokenizer.tokenize(text, {}, appended);

    Tokens seen;
    tokenizer.for_each_token(text, {}, [&](std::string_view token) { seen.emplace_back(token); });
    EXPECT_EQ(seen, expected) << text;
  }
  EXPECT_EQ(appended, expected_appended);
}

TEST(TokenizerTest, SeparateTokenizersRunConcurrently) {
  std::vector<std::string> texts;
  std::mt19937 random(3);
  for (int i = 0; i < 50; ++i) {
    std::string text;
    for (size_t k = random() % 200; k > 0; --k) {
      append_utf8(text, kMixedAlphabet[random() % std::size(kMixedAlphabet)]);
    }
    texts.push_back(text);
  }
  // The threads start before anything else in this process has tokenized
  // (ctest runs each test on its own), so they also race to the first use.
  std::vector<std::vector<Tokens>> results(4);
  std::vector<std::thread> threads;
  for (std::vector<Tokens>& result : results) {
    threads.emplace_back([&texts, &result] {
      Tokenizer tokenizer;
      for (int repeat = 0; repeat < 10; ++repeat) {
        for (const std::string& text : texts) {
          result.push_back(tokenize(text, {}));
          // emplace_back adds an empty list for the object to fill, so the entries alternate
          // between the free function and the object.
          tokenizer.tokenize(text, {}, result.emplace_back());
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  std::vector<Tokens> expected;
  for (int repeat = 0; repeat < 10; ++repeat) {
    for (const std::string& text : texts) {
      expected.push_back(tokenize(text, {}));
      // The second copy stands for the Tokenizer object's result, which must equal the free
      // function's.
      expected.push_back(expected.back());
    }
  }
  for (const std::vector<Tokens>& result : results)
    EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace orrimund

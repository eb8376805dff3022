#include "core/keyword/tokenizer.h"

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orrimund {
namespace {

// The default word-boundary rules of UAX #29 (Unicode 15.0, as implemented by
// ICU 72), rule for rule. ICU's built-in word iterator differs: it sends CJK
// and South-East Asian text to dictionaries, no longer lets ':' join letters,
// and tags segments for locales. None of that is wanted here: tokens must not
// depend on dictionaries or locale data that change between ICU releases.
//
// With !!chain, a match that ends on a character may continue with any rule
// that starts with that character (so "a.b.c" is one word through WB6/WB7
// twice); rules starting with '^' only match at a boundary.
constexpr char kWordRules[] = R"RULES(
!!chain;
!!quoted_literals_only;

$CR            = [\p{Word_Break = CR}];
$LF            = [\p{Word_Break = LF}];
$Newline       = [\p{Word_Break = Newline}];
$Extend        = [\p{Word_Break = Extend}];
$ZWJ           = [\p{Word_Break = ZWJ}];
$RI            = [\p{Word_Break = Regional_Indicator}];
$Format        = [\p{Word_Break = Format}];
$Katakana      = [\p{Word_Break = Katakana}];
$Hebrew_Letter = [\p{Word_Break = Hebrew_Letter}];
$ALetter       = [\p{Word_Break = ALetter}];
$Single_Quote  = [\p{Word_Break = Single_Quote}];
$Double_Quote  = [\p{Word_Break = Double_Quote}];
$MidNumLet     = [\p{Word_Break = MidNumLet}];
$MidLetter     = [\p{Word_Break = MidLetter}];
$MidNum        = [\p{Word_Break = MidNum}];
$Numeric       = [\p{Word_Break = Numeric}];
$ExtendNumLet  = [\p{Word_Break = ExtendNumLet}];
$WSegSpace     = [\p{Word_Break = WSegSpace}];
$ExtPict       = [\p{Extended_Pictographic}];

$AHLetter   = [$ALetter $Hebrew_Letter];
$MidNumLetQ = [$MidNumLet $Single_Quote];
$ExFm       = [$Extend $Format $ZWJ];

!!forward;

# WB3: CR x LF. WB3a and WB3b (breaks around newlines) hold because no other
# rule starts or continues with CR, LF or Newline.
$CR $LF;

# WB3c, WB3d.
$ZWJ $ExtPict;
$WSegSpace $WSegSpace;

# WB4: Extend, Format and ZWJ attach to the character before them, except
# after a newline or at the start of the text, where they group together.
^$ExFm+;
[^$CR $LF $Newline $ExFm] $ExFm*;

# WB5 to WB7c: letters, with a single mid-word character between two letters.
$AHLetter $ExFm* $AHLetter;
$AHLetter $ExFm* ($MidLetter | $MidNumLetQ) $ExFm* $AHLetter;
$Hebrew_Letter $ExFm* $Single_Quote;
$Hebrew_Letter $ExFm* $Double_Quote $ExFm* $Hebrew_Letter;

# WB8 to WB12: numbers, letters next to numbers, separators inside numbers.
$Numeric $ExFm* $Numeric;
$AHLetter $ExFm* $Numeric;
$Numeric $ExFm* $AHLetter;
$Numeric $ExFm* ($MidNum | $MidNumLetQ) $ExFm* $Numeric;

# WB13 to WB13b: Katakana, and connectors such as '_'.
$Katakana $ExFm* $Katakana;
[$AHLetter $Numeric $Katakana $ExtendNumLet] $ExFm* $ExtendNumLet;
$ExtendNumLet $ExFm* [$AHLetter $Numeric $Katakana];

# WB15, WB16: regional indicators pair up. No rule chains into this one, and
# no rule but WB4 continues from a regional indicator, so a match holds
# exactly one pair.
^$RI $ExFm* $RI;

# WB999: everything else stands alone.
.;
)RULES";

[[noreturn]] void fail_icu(const char* what, UErrorCode status) {
  std::fprintf(stderr, "orrimund tokenizer: %s failed: %s\n", what, u_errorName(status));
  std::abort();
}

// Compiled once, on first use (a thread-safe static), and never modified:
// Tokenizers only clone it. Deliberately never freed, so that no thread can
// clone it while static destructors run at exit.
const icu::RuleBasedBreakIterator& word_rules() {
  static const icu::RuleBasedBreakIterator* const rules = [] {
    UParseError parse_error{};
    UErrorCode status = U_ZERO_ERROR;
    auto* compiled = new icu::RuleBasedBreakIterator(icu::UnicodeString::fromUTF8(kWordRules),
                                                     parse_error, status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "orrimund tokenizer: word rules, line %d offset %d\n",
                   static_cast<int>(parse_error.line), static_cast<int>(parse_error.offset));
      fail_icu("compiling the word rules", status);
    }
    return compiled;
  }();
  return *rules;
}

// ASCII word-break classes (WordBreakProperty.txt restricted to U+0000..U+007F;
// every other ASCII character is "Other", which no rule joins to anything).
enum AsciiClass : uint8_t {
  kLetter = 1,         // ALetter: A-Z a-z
  kDigit = 2,          // Numeric: 0-9
  kConnector = 4,      // ExtendNumLet: '_'
  kUpper = 8,          // A-Z, which lowercasing changes
  kJoinsLetters = 16,  // MidLetter ':' and MidNumLetQ '.' '\''
  kJoinsDigits = 32,   // MidNum ',' ';' and MidNumLetQ '.' '\''
  kBreakAnchor = 64,   // whitespace; see guaranteed_boundary_at
  kNonAscii = 128,
  kWordPart = kLetter | kDigit | kConnector,
};

constexpr std::array<uint8_t, 256> make_ascii_classes() {
  std::array<uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c)
    classes[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c)
    classes[c] = kLetter | kUpper;
  for (int c = '0'; c <= '9'; ++c)
    classes[c] = kDigit;
  classes['_'] = kConnector;
  classes[':'] = kJoinsLetters;
  classes['.'] = kJoinsLetters | kJoinsDigits;
  classes['\''] = kJoinsLetters | kJoinsDigits;
  classes[','] = kJoinsDigits;
  classes[';'] = kJoinsDigits;
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
    classes[static_cast<uint8_t>(c)] = kBreakAnchor;
  for (int c = 0x80; c < 0x100; ++c)
    classes[c] = kNonAscii;
  return classes;
}
constexpr std::array<uint8_t, 256> kAsciiClasses = make_ascii_classes();

uint8_t class_of(char c) {
  return kAsciiClasses[static_cast<uint8_t>(c)];
}

char lower_ascii(char c) {
  return (class_of(c) & kUpper) ? static_cast<char>(c + ('a' - 'A')) : c;
}

void lowercase_ascii(char* first, char* last) {
  for (; first != last; ++first)
    *first = lower_ascii(*first);
}

// Bit i of each mask describes byte i of a 64-byte block of ASCII text.
struct AsciiMasks {
  uint64_t word_part = 0;      // letters, digits, '_'
  uint64_t letter = 0;         // A-Z a-z
  uint64_t digit = 0;          // 0-9
  uint64_t upper = 0;          // A-Z
  uint64_t joins_letters = 0;  // ':' '.' '\''
  uint64_t joins_digits = 0;   // ',' ';' '.' '\''
};

#if defined(__SSE2__)
// SSE2 is part of x86-64 itself, so this needs no run-time dispatch.
AsciiMasks classify_block(const char* block) {
  const auto byte = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
  // For ASCII x, x + (0x80 - lo) is signed-less than -128 + count exactly
  // when lo <= x < lo + count.
  const auto in_range = [&](__m128i v, int lo, int count) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, byte(0x80 - lo)), byte(-128 + count));
  };
  const auto bits = [](__m128i v) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v)));
  };
  AsciiMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i letter = in_range(_mm_or_si128(v, byte(0x20)), 'a', 26);
    const __m128i digit = in_range(v, '0', 10);
    const __m128i either =
        _mm_or_si128(_mm_cmpeq_epi8(v, byte('.')), _mm_cmpeq_epi8(v, byte('\'')));
    const int shift = 16 * k;
    m.letter |= bits(letter) << shift;
    m.digit |= bits(digit) << shift;
    m.upper |= bits(in_range(v, 'A', 26)) << shift;
    m.word_part |= bits(_mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, byte('_'))))
                   << shift;
    m.joins_letters |= bits(_mm_or_si128(either, _mm_cmpeq_epi8(v, byte(':')))) << shift;
    m.joins_digits |= bits(_mm_or_si128(either, _mm_or_si128(_mm_cmpeq_epi8(v, byte(',')),
                                                             _mm_cmpeq_epi8(v, byte(';')))))
                      << shift;
  }
  return m;
}
#else
AsciiMasks classify_block(const char* block) {
  AsciiMasks m;
  for (int i = 0; i < 64; ++i) {
    const uint64_t c = class_of(block[i]);
    m.word_part |= static_cast<uint64_t>((c & kWordPart) != 0) << i;
    m.letter |= (c & kLetter) << i;
    m.digit |= ((c & kDigit) >> 1) << i;
    m.upper |= ((c & kUpper) >> 3) << i;
    m.joins_letters |= ((c & kJoinsLetters) >> 4) << i;
    m.joins_digits |= ((c & kJoinsDigits) >> 5) << i;
  }
  return m;
}
#endif

// Calls on_word(start, end, has_upper) for every UAX #29 word of ASCII text
// that holds a letter or digit. In ASCII the rules reduce to: runs of letters,
// digits and '_' join (WB5, WB8 to WB10, WB13a, WB13b), and a single ':', '.'
// or '\'' between two letters (WB6, WB7) or ',', ';', '.' or '\'' between two
// digits (WB11, WB12) joins too. No ASCII character is Extend or Format, so
// WB4 never applies; every other segment is whitespace or punctuation.
//
// Works on 64-byte blocks without a branch per byte: a byte is inside a word
// when it is a word part or a joining character with the right neighbours,
// and words are the runs of such bytes. Each block needs the last bit of the
// block before it and the first bits of the block after it.
// REQUIRES: text is ASCII.
template <typename OnWord>
void scan_ascii_words(std::string_view text, OnWord&& on_word) {
  const size_t n = text.size();
  const size_t blocks = (n + 63) / 64;
  const auto load = [&](size_t b) {
    if (b >= blocks)
      return AsciiMasks{};
    if (64 * (b + 1) <= n)
      return classify_block(text.data() + 64 * b);
    char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, text.data() + 64 * b, n - 64 * b);
    return classify_block(tail);
  };
  // For a word that spans blocks.
  const auto emit_scanned = [&](size_t start, size_t end) {
    uint8_t seen = 0;
    for (size_t i = start; i < end; ++i)
      seen |= class_of(text[i]);
    if (seen & (kLetter | kDigit))
      on_word(start, end, (seen & kUpper) != 0);
  };

  AsciiMasks current = load(0);
  uint64_t letter_before = 0;  // bit 63 of the previous block, as bit 0
  uint64_t digit_before = 0;
  uint64_t inside_before = 0;
  bool in_word = false;
  size_t word_start = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const AsciiMasks next = load(b + 1);
    const auto inside_of = [](const AsciiMasks& m, uint64_t letter_before, uint64_t letter_after,
                              uint64_t digit_before, uint64_t digit_after) {
      return m.word_part | (m.joins_letters & letter_before & letter_after) |
             (m.joins_digits & digit_before & digit_after);
    };
    const uint64_t inside = inside_of(
        current, (current.letter << 1) | letter_before, (current.letter >> 1) | (next.letter << 63),
        (current.digit << 1) | digit_before, (current.digit >> 1) | (next.digit << 63));
    const uint64_t next_inside_first = inside_of(next, current.letter >> 63, next.letter >> 1,
                                                 current.digit >> 63, next.digit >> 1) &
                                       1;
    uint64_t starts = inside & ~((inside << 1) | inside_before);
    uint64_t ends = inside & ~((inside >> 1) | (next_inside_first << 63));  // last byte of a word

    const size_t base = 64 * b;
    if (in_word && ends != 0) {
      emit_scanned(word_start, base + std::countr_zero(ends) + 1);
      ends &= ends - 1;
      in_word = false;
    }
    if (!in_word) {
      const uint64_t alphanumeric = current.letter | current.digit;
      while (starts != 0) {
        const int first = std::countr_zero(starts);
        starts &= starts - 1;
        if (ends == 0) {
          word_start = base + first;
          in_word = true;
          break;
        }
        const int last = std::countr_zero(ends);
        ends &= ends - 1;
        const uint64_t word = (~uint64_t{0} << first) & (~uint64_t{0} >> (63 - last));
        if (alphanumeric & word)
          on_word(base + first, base + last + 1, (current.upper & word) != 0);
      }
    }
    letter_before = current.letter >> 63;
    digit_before = current.digit >> 63;
    inside_before = inside >> 63;
    current = next;
  }
}

template <typename Emitter>
void tokenize_ascii(std::string_view text, Emitter& emitter) {
  scan_ascii_words(text, [&](size_t start, size_t end, bool has_upper) {
    emitter.ascii(text.substr(start, end - start), has_upper);
  });
}

// Texts are cut into pieces at guaranteed boundaries, where the pieces give
// the same tokens on their own as in the whole text: ASCII pieces take the
// fast path, the rest goes to ICU in pieces of bounded size (ICU indexes text
// with 32-bit integers, and the UTF-16 copy stays small).
constexpr size_t kMaxUnicodePiece = size_t{1} << 24;
// An ASCII stretch inside non-ASCII text leaves the ICU path only when it is
// at least this long; shorter ones are not worth a second ICU piece.
constexpr size_t kMinAsciiStretch = 64;

size_t find_non_ascii(std::string_view text, size_t from) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t block;
    std::memcpy(&block, data + i, 8);
    if (block & 0x8080808080808080ULL)
      break;
  }
  while (i < n && static_cast<uint8_t>(data[i]) < 0x80)
    ++i;
  return i;
}

// True when 0 < p < text.size() and the position before text[p] is a word
// boundary that no context changes, so the text can be tokenized as the two
// parts [0, p) and [p, n) with the same result: text[p - 1] is ASCII
// whitespace (Other, WSegSpace, CR, LF or Newline; none of them is context
// for any rule on either side) and text[p] is ASCII (never Extend or Format,
// so WB4 cannot attach it) and does not pair with text[p - 1] (WB3, WB3d).
bool guaranteed_boundary_at(std::string_view text, size_t p) {
  const char before = text[p - 1];
  const char after = text[p];
  return (class_of(before) & kBreakAnchor) && !(class_of(after) & kNonAscii) &&
         !(before == ' ' && after == ' ') && !(before == '\r' && after == '\n');
}

// The end of the next piece of at most max_bytes starting at start: the last
// guaranteed boundary in (start, start + max_bytes], else a character
// boundary there (splitting an overlong run without whitespace).
size_t bounded_piece_end(std::string_view text, size_t start, size_t max_bytes) {
  if (text.size() - start <= max_bytes)
    return text.size();
  const size_t limit = start + max_bytes;
  for (size_t p = limit; p > start; --p) {
    if (guaranteed_boundary_at(text, p))
      return p;
  }
  size_t p = limit;
  while (p > start + 1 && p > limit - 3 && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80)
    --p;
  return p;
}

// The last guaranteed boundary in (from, to), or from when there is none.
size_t last_boundary_before(std::string_view text, size_t from, size_t to) {
  for (size_t p = to; p > from + 1;) {
    --p;
    if (guaranteed_boundary_at(text, p))
      return p;
  }
  return from;
}

// The end of the non-ASCII region whose first non-ASCII byte is at from: the
// first guaranteed boundary inside an ASCII stretch of at least
// kMinAsciiStretch bytes (or reaching the end of the text), else the end.
size_t non_ascii_region_end(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t i = from;
  while (i < n) {
    while (i < n && static_cast<uint8_t>(text[i]) >= 0x80)
      ++i;
    const size_t next = find_non_ascii(text, i);
    if (next - i >= kMinAsciiStretch || next == n) {
      for (size_t p = i + 1; p < next; ++p) {
        if (guaranteed_boundary_at(text, p))
          return p;
      }
    }
    i = next;
  }
  return n;
}

bool is_alphanumeric(UChar32 c) {
  constexpr uint32_t kNumbers = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & kNumbers) != 0;
}

// Pieces are bounded well below 2^31 bytes, so this never fails.
int32_t checked_length(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    std::abort();
  return static_cast<int32_t>(n);
}

// Receives words: ASCII ones as found in the text (lowercased here), others
// already lowercased. Applies the stop words.
class VectorEmitter {
 public:
  VectorEmitter(const StopWordSet& stop_words, std::vector<std::string>& out)
      : stop_words_(stop_words), out_(out) {}

  void ascii(std::string_view word, bool has_upper) {
    std::string& token = out_.emplace_back(word);
    if (has_upper)
      lowercase_ascii(token.data(), token.data() + token.size());
    if (!stop_words_.empty() && stop_words_.contains(std::string_view(token)))
      out_.pop_back();
  }
  void lowered(std::string_view token) {
    if (token.empty() || (!stop_words_.empty() && stop_words_.contains(token)))
      return;
    out_.emplace_back(token);
  }

 private:
  const StopWordSet& stop_words_;
  std::vector<std::string>& out_;
};

class SinkEmitter {
 public:
  SinkEmitter(const StopWordSet& stop_words, TokenSink sink, std::string& scratch)
      : stop_words_(stop_words), sink_(sink), scratch_(scratch) {}

  void ascii(std::string_view word, bool has_upper) {
    if (has_upper) {
      scratch_.assign(word);
      lowercase_ascii(scratch_.data(), scratch_.data() + scratch_.size());
      word = scratch_;
    }
    lowered(word);
  }
  void lowered(std::string_view token) {
    if (token.empty() || (!stop_words_.empty() && stop_words_.contains(token)))
      return;
    sink_(token);
  }

 private:
  const StopWordSet& stop_words_;
  TokenSink sink_;
  std::string& scratch_;
};

}  // namespace

namespace detail {

// Per-Tokenizer ICU state: a private clone of the word-break iterator and the
// buffers for the UTF-16 text and the lowercased words.
class UnicodeTokenizerState {
 public:
  UnicodeTokenizerState() : iterator_(word_rules().clone()) {
    if (iterator_ == nullptr)
      fail_icu("cloning the word-break iterator", U_MEMORY_ALLOCATION_ERROR);
  }
  ~UnicodeTokenizerState() { utext_close(&text_); }
  UnicodeTokenizerState(const UnicodeTokenizerState&) = delete;
  UnicodeTokenizerState& operator=(const UnicodeTokenizerState&) = delete;

  // Tokenizes piece, which must be shorter than 2^31 bytes.
  template <typename Emitter>
  void tokenize(std::string_view piece, Emitter& emitter) {
    load_utf8(piece);
    const UChar* const units = utf16_.data();
    int32_t start = iterator_->first();
    for (int32_t end = iterator_->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator_->next()) {
      emit_segment(units + start, end - start, emitter);
    }
  }

  // Boundaries as UTF-16 offsets into the loaded text, ascending from 0.
  void boundaries(const UChar* units, int32_t length, std::vector<int32_t>& out) {
    set_iterator_text(units, length);
    for (int32_t b = iterator_->first(); b != icu::BreakIterator::DONE; b = iterator_->next()) {
      out.push_back(b);
    }
  }

 private:
  // Converts piece to UTF-16, reading each maximal ill-formed subsequence as
  // U+FFFD, and points the iterator at it. UTF-16 never needs more code units
  // than UTF-8 needs bytes.
  void load_utf8(std::string_view piece) {
    const int32_t capacity = checked_length(piece.size());
    utf16_.resize(std::max<size_t>(piece.size(), 1));
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16_.data(), capacity, &length, piece.data(), capacity, 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status))
      fail_icu("converting text to UTF-16", status);
    set_iterator_text(utf16_.data(), length);
  }

  void set_iterator_text(const UChar* units, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUChars(&text_, units, length, &status);
    if (U_FAILURE(status))
      fail_icu("opening UTF-16 text", status);
    iterator_->setText(&text_, status);
    if (U_FAILURE(status))
      fail_icu("setting the iterator text", status);
  }

  template <typename Emitter>
  void emit_segment(const UChar* segment, int32_t length, Emitter& emitter) {
    // Most segments in mixed text are still ASCII: test and lowercase those
    // without ICU.
    int32_t i = 0;
    uint8_t seen = 0;
    for (; i < length && segment[i] < 0x80; ++i)
      seen |= class_of(static_cast<char>(segment[i]));
    if (i == length) {
      if (!(seen & (kLetter | kDigit)))
        return;
      if (word_.size() < static_cast<size_t>(length))
        word_.resize(length);
      for (int32_t k = 0; k < length; ++k)
        word_[k] = lower_ascii(static_cast<char>(segment[k]));
      emitter.lowered(std::string_view(word_.data(), length));
      return;
    }
    bool alphanumeric = (seen & (kLetter | kDigit)) != 0;
    while (!alphanumeric && i < length) {
      UChar32 c;
      U16_NEXT(segment, i, length, c);
      alphanumeric = is_alphanumeric(c);
    }
    if (!alphanumeric)
      return;

    // Full lowercase mapping with the root locale (never the process's default
    // locale, which could be Turkish), with the segment as the context for
    // Final_Sigma. Lowercasing at most doubles the length (U+0130).
    const size_t expected = static_cast<size_t>(length) * 2;
    if (lower16_.size() < expected)
      lower16_.resize(expected);
    UErrorCode status = U_ZERO_ERROR;
    int32_t lower_length = u_strToLower(lower16_.data(), checked_length(lower16_.size()), segment,
                                        length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower16_.resize(static_cast<size_t>(lower_length));
      status = U_ZERO_ERROR;
      lower_length = u_strToLower(lower16_.data(), checked_length(lower16_.size()), segment, length,
                                  "", &status);
    }
    if (U_FAILURE(status))
      fail_icu("lowercasing", status);

    // Each UTF-16 code unit needs at most 3 UTF-8 bytes.
    const size_t capacity = static_cast<size_t>(lower_length) * 3;
    if (word_.size() < capacity)
      word_.resize(capacity);
    int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(word_.data(), checked_length(word_.size()), &utf8_length, lower16_.data(),
                lower_length, &status);
    if (U_FAILURE(status))
      fail_icu("converting a word to UTF-8", status);
    emitter.lowered(std::string_view(word_.data(), utf8_length));
  }

  std::unique_ptr<icu::RuleBasedBreakIterator> iterator_;
  UText text_ = UTEXT_INITIALIZER;
  std::vector<UChar> utf16_;
  std::vector<UChar> lower16_;
  std::string word_;
};

}  // namespace detail

namespace {

using detail::UnicodeTokenizerState;

template <typename Emitter>
void tokenize_unicode(std::string_view text, size_t max_piece, UnicodeTokenizerState& state,
                      Emitter& emitter) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = bounded_piece_end(text, start, max_piece);
    state.tokenize(text.substr(start, end - start), emitter);
    start = end;
  }
}

template <typename Emitter>
void tokenize_mixed(std::string_view text, std::unique_ptr<UnicodeTokenizerState>& unicode,
                    Emitter& emitter) {
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t first_non_ascii = find_non_ascii(text, pos);
    if (first_non_ascii == n) {
      tokenize_ascii(text.substr(pos), emitter);
      return;
    }
    const size_t region_start = last_boundary_before(text, pos, first_non_ascii);
    if (region_start > pos)
      tokenize_ascii(text.substr(pos, region_start - pos), emitter);
    const size_t region_end = non_ascii_region_end(text, first_non_ascii);
    if (unicode == nullptr)
      unicode = std::make_unique<UnicodeTokenizerState>();
    tokenize_unicode(text.substr(region_start, region_end - region_start), kMaxUnicodePiece,
                     *unicode, emitter);
    pos = region_end;
  }
}

}  // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

void Tokenizer::tokenize(std::string_view text, const StopWordSet& stop_words,
                         std::vector<std::string>& out) {
  VectorEmitter emitter(stop_words, out);
  tokenize_mixed(text, unicode_, emitter);
}

void Tokenizer::for_each_token(std::string_view text, const StopWordSet& stop_words,
                               TokenSink sink) {
  SinkEmitter emitter(stop_words, sink, scratch_);
  tokenize_mixed(text, unicode_, emitter);
}

std::vector<std::string> tokenize(std::string_view text, const StopWordSet& stop_words) {
  // Prose has a token every 6 to 8 bytes. Reserving for that up front saves
  // moving every string each time the vector grows, which costs about as much
  // as tokenizing. The reservation is capped (128 MB, for texts of 25 MB and
  // more) and given back when it turns out far too large.
  constexpr size_t kMaxReserved = size_t{1} << 22;
  std::vector<std::string> out;
  out.reserve(std::min(text.size() / 6 + 1, kMaxReserved));
  Tokenizer().tokenize(text, stop_words, out);
  if (out.capacity() > 2 * out.size() + 64)
    out.shrink_to_fit();
  return out;
}

std::vector<size_t> word_boundaries(std::string_view text) {
  std::vector<size_t> result{0};
  UnicodeTokenizerState state;
  std::vector<UChar> units;
  std::vector<size_t> offsets;
  std::vector<int32_t> piece_boundaries;
  for (size_t start = 0; start < text.size();) {
    const size_t end = bounded_piece_end(text, start, kMaxUnicodePiece);
    // Decode like u_strFromUTF8WithSub (U+FFFD for each maximal ill-formed
    // subsequence), remembering the byte offset of every UTF-16 code unit.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + start);
    const int32_t length = checked_length(end - start);
    units.clear();
    offsets.clear();
    for (int32_t i = 0; i < length;) {
      const size_t offset = start + static_cast<size_t>(i);
      UChar32 c;
      U8_NEXT_OR_FFFD(bytes, i, length, c);
      if (U_IS_BMP(c)) {
        units.push_back(static_cast<UChar>(c));
        offsets.push_back(offset);
      } else {
        units.push_back(U16_LEAD(c));
        units.push_back(U16_TRAIL(c));
        offsets.push_back(offset);
        offsets.push_back(offset);
      }
    }
    offsets.push_back(end);
    piece_boundaries.clear();
    state.boundaries(units.data(), static_cast<int32_t>(units.size()), piece_boundaries);
    for (int32_t b : piece_boundaries) {
      if (b > 0)
        result.push_back(offsets[static_cast<size_t>(b)]);
    }
    start = end;
  }
  return result;
}

namespace detail {

void tokenize_without_fast_path(std::string_view text, const StopWordSet& stop_words,
                                size_t max_piece_bytes, std::vector<std::string>& out) {
  VectorEmitter emitter(stop_words, out);
  UnicodeTokenizerState state;
  tokenize_unicode(text, std::max<size_t>(max_piece_bytes, 4), state, emitter);
}

}  // namespace detail

}  // namespace orrimund

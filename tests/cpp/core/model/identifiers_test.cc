/*
 * Checks how the five identifier types accept or refuse text under two rules. Corpus, record and
 * chunk identifiers need 1 to 128 or 1 to 512 bytes of well-formed UTF-8, and blanks and control
 * characters are kept. Record types and field names must match an ASCII identifier pattern. The
 * refusal helper builds each value both from an owned string and from a string_view and requires
 * the same result from both. Other tests check that owned text is moved rather than copied, and
 * that order, equality and hashing follow raw bytes.
 */
#include "core/model/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <unordered_set>

namespace orrimund {
namespace {

// No implicit conversion may exist between these kinds, so passing a RecordId where a ChunkKey is
// expected fails to compile.
static_assert(!std::is_convertible_v<RecordId, ChunkKey> &&
                  !std::is_convertible_v<FieldName, RecordType>,
              "identifier kinds must not mix");

// One tag per identifier type, so that a table row can name which create function refusal calls.
enum class Kind { Corpus, Record, Chunk, Type, Field };

// The display text of the refusal, or "" when the text is accepted. Both the
// owned and the borrowed constructor must agree.
std::string refusal(Kind kind, const std::string& text) {
  // A failed result gives its display text and a success gives "". On success the stored text must
  // equal the input byte for byte, so the case " a/b:c\t\n " also shows that nothing is trimmed.
  auto run = [&](auto owned, auto borrowed) {
    const std::string a = owned ? "" : owned.error().display();
    const std::string b = borrowed ? "" : borrowed.error().display();
    EXPECT_EQ(a, b) << "owned and borrowed constructors disagree";
    if (owned) {
      EXPECT_EQ(owned->as_str(), text);
    }
    return a;
  };
  const std::string_view view(text);
  switch (kind) {
    case Kind::Corpus:
      return run(CorpusId::create(std::string(text)), CorpusId::create(view));
    case Kind::Record:
      return run(RecordId::create(std::string(text)), RecordId::create(view));
    case Kind::Chunk:
      return run(ChunkKey::create(std::string(text)), ChunkKey::create(view));
    case Kind::Type:
      return run(RecordType::create(std::string(text)), RecordType::create(view));
    case Kind::Field:
      return run(FieldName::create(std::string(text)), FieldName::create(view));
  }
  // Reached only for a kind outside the enum; no row expects "?", so such a row would fail.
  return "?";
}

struct IdCase {
  const char* name;
  Kind kind;
  std::string text;
  std::string error;  // "" when accepted
};

TEST(IdentifierTest, ByteExactRuleCountsBytes) {
  // The byte rule counts bytes, not characters: 200 two-byte characters make 400 bytes, which is
  // under the 512-byte record limit and so accepted.
  const std::string two_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
      s += "\xC3\xA9";  // 200 characters, 400 bytes
    return s;
  }();
  const IdCase cases[] = {
      {"corpus at limit", Kind::Corpus, std::string(128, 'c'), ""},
      {"corpus over limit", Kind::Corpus, std::string(129, 'c'),
       "invalid CorpusId '" + std::string(129, 'c') + "': must contain 1-128 UTF-8 bytes"},
      {"record at limit", Kind::Record, std::string(512, 'r'), ""},
      {"record over limit", Kind::Record, std::string(513, 'r'),
       "invalid RecordId '" + std::string(513, 'r') + "': must contain 1-512 UTF-8 bytes"},
      {"chunk key at limit", Kind::Chunk, std::string(512, 'k'), ""},
      {"chunk key over limit", Kind::Chunk, std::string(513, 'k'),
       "invalid ChunkKey '" + std::string(513, 'k') + "': must contain 1-512 UTF-8 bytes"},
      {"empty record", Kind::Record, "", "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"empty corpus", Kind::Corpus, "", "invalid CorpusId '': must contain 1-128 UTF-8 bytes"},
      {"400 bytes of two-byte characters", Kind::Record, two_byte_chars, ""},
      {"blanks, punctuation and controls kept", Kind::Record, " a/b:c\t\n ", ""},
      {"four-byte character", Kind::Chunk, "\xF0\x9F\x98\x80", ""},
      {"lone continuation byte", Kind::Record, "a\x80",
       "invalid RecordId 'a\x80': must contain 1-512 UTF-8 bytes"},
      {"truncated sequence", Kind::Chunk, "\xE4\xBD",
       "invalid ChunkKey '\xE4\xBD': must contain 1-512 UTF-8 bytes"},
      {"overlong encoding", Kind::Record, "\xC0\xAF",
       "invalid RecordId '\xC0\xAF': must contain 1-512 UTF-8 bytes"},
      {"surrogate", Kind::Record, "\xED\xA0\x80",
       "invalid RecordId '\xED\xA0\x80': must contain 1-512 UTF-8 bytes"},
  };
  for (const IdCase& c : cases)
    EXPECT_EQ(refusal(c.kind, c.text), c.error) << c.name;
}

TEST(IdentifierTest, PatternRuleIsAsciiIdentifier) {
  // The message is "invalid <Type> '<text>'" followed by this suffix. One leading character plus
  // up to 63 more allows 64 in all, so 64 x's pass and 65 fail.
  const std::string pattern = ": must match [A-Za-z_][A-Za-z0-9_]{0,63}";
  const IdCase cases[] = {
      {"underscore and letter", Kind::Type, "_a", ""},
      {"capital and digit", Kind::Type, "A1", ""},
      {"64 letters", Kind::Type, std::string(64, 'x'), ""},
      {"lone underscore", Kind::Field, "_", ""},
      {"empty", Kind::Type, "", "invalid RecordType ''" + pattern},
      {"digit first", Kind::Type, "1a", "invalid RecordType '1a'" + pattern},
      {"hyphen", Kind::Type, "a-b", "invalid RecordType 'a-b'" + pattern},
      {"accented letter", Kind::Type, "\xC3\xA9", "invalid RecordType '\xC3\xA9'" + pattern},
      {"65 letters", Kind::Type, std::string(65, 'x'),
       "invalid RecordType '" + std::string(65, 'x') + "'" + pattern},
      {"field name with space", Kind::Field, "a b", "invalid FieldName 'a b'" + pattern},
  };
  for (const IdCase& c : cases)
    EXPECT_EQ(refusal(c.kind, c.text), c.error) << c.name;
}

TEST(IdentifierTest, OwnedTextIsMovedNotCopied) {
  // At 300 bytes the string keeps its bytes in a heap buffer, and a move hands over that same
  // buffer. A copy would allocate a new buffer, so comparing data() addresses tells the two apart.
  std::string text(300, 'r');  // beyond any small-string buffer
  const char* bytes = text.data();
  RecordId id = RecordId::create(std::move(text)).value();
  EXPECT_EQ(id.as_str().data(), bytes);
  EXPECT_EQ(id.byte_length(), 300u);
}

TEST(IdentifierTest, OrdersAndHashesByRawBytes) {
  auto id = [](std::string_view s) { return RecordId::create(s).value(); };
  // Unsigned byte order: upper case before lower case, a prefix first, and
  // non-ASCII bytes after every ASCII byte.
  EXPECT_LT(id("B"), id("a"));
  // The space adds a byte after the shared prefix, so the shorter text sorts first.
  EXPECT_LT(id("a"), id("a "));
  EXPECT_LT(id("z"), id("\xC3\xA9"));
  EXPECT_NE(id("A"), id("a"));
  EXPECT_EQ(id("x"), std::string_view("x"));

  // The second "a" is a duplicate, while "A" differs by byte, so two elements remain.
  std::unordered_set<RecordId> set{id("a"), id("A"), id("a")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace orrimund

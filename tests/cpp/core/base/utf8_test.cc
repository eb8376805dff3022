/*
 * Tests is_well_formed_utf8 on good text and, on bad text, that it rejects the input and that
 * describe_utf8_fault names the kind and byte offset of the first fault.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

using namespace std::string_literals;

TEST(Utf8Test, AcceptsWellFormedText) {
  // The s suffix keeps the embedded NUL in the string; the lengths around 64 put multi-byte
  // characters after long ASCII runs, plus the highest code point.
  for (const std::string& text :
       {""s, "plain"s, "\0nul"s, "Über \u2603 \U0001F600"s, "\U0010FFFF"s, std::string(64, 'a'),
        std::string(61, 'a') + "\u2603", std::string(200, 'a') + "\u2603"})
    EXPECT_TRUE(is_well_formed_utf8(text)) << text;
}

TEST(Utf8Test, DescribesTheFirstFault) {
  struct Case {
    std::string text;
    std::string description;
  };
  // Offsets point at the first byte of the faulty sequence, and incomplete is used only when the
  // text ends inside a sequence.
  const Case cases[] = {
      {"a\x80", "invalid byte sequence at offset 1"},
      {"ab\xC0\x80", "invalid byte sequence at offset 2"},        // overlong
      {"\xE0\x9F\xBF", "invalid byte sequence at offset 0"},      // overlong
      {"\xED\xA0\x80", "invalid byte sequence at offset 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid byte sequence at offset 0"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid byte sequence at offset 0"},
      {"\xE2\x28\xA1", "invalid byte sequence at offset 0"},
      {"ok \xE2\x82", "incomplete byte sequence at offset 3"},
      {"\xF0\x9F\x98", "incomplete byte sequence at offset 0"},
      // A bad byte before the end is invalid, not incomplete.
      {"\xF0\x9F\x28", "invalid byte sequence at offset 0"},
      // Around the length up to which ASCII text is checked byte by byte.
      {std::string(63, 'a') + "\x80", "invalid byte sequence at offset 63"},
      {std::string(64, 'a') + "\x80", "invalid byte sequence at offset 64"},
      {std::string(62, 'a') + "\xE2\x82", "incomplete byte sequence at offset 62"},
  };
  // Both functions must agree: every text that has a description must also be rejected.
  for (const Case& c : cases) {
    EXPECT_FALSE(is_well_formed_utf8(c.text)) << c.description;
    EXPECT_EQ(describe_utf8_fault(c.text), c.description);
  }
}

}  // namespace
}  // namespace orrimund

/*
 * Tests the JSON writer. append_escaped and append_double format single values, while Writer
 * builds a document from begin, end, key and value calls in compact or pretty style and hands the
 * text over through take(). Values JSON cannot hold, such as non-finite numbers, invalid UTF-8 or
 * nesting past kMaxNestingDepth, do not fail the call; they put an error message into error(). The
 * reader checks that the deepest document written can be parsed back.
 */
#include "core/json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/json/json_reader.h"

namespace orrimund::json {
namespace {

TEST(JsonWriterTest, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& [input, expected] : cases) {
    std::string out;
    append_escaped(out, input);
    EXPECT_EQ(out, expected);
    // The writer takes a shortcut for plain text; keys and strings must
    // still come out exactly as escaped above.
    Writer writer;
    writer.begin_object();
    writer.key(input);
    writer.string(input);
    writer.end_object();
    EXPECT_EQ(writer.take(), "{" + expected + ":" + expected + "}");
  }
}

TEST(JsonWriterTest, DoublesAreShortestAndStayFloatingPoint) {
  // Integral values keep ".0" so they read back as floating point. Exponents carry a sign and at
  // least two digits ("e+20", "e-07"). The digits are the shortest that still name the same
  // double.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {5e-324, "5e-324"},
      {2.5e-7, "2.5e-07"},
      {123456.75, "123456.75"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_double(out, value);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWriterTest, DoublesRoundTripBitForBit) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns reach subnormals, both signs and every exponent. NaN and infinities are
    // skipped because the writer refuses them.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value))
      continue;
    std::string out;
    append_double(out, value);
    // Bit patterns are compared rather than values, so -0.0 and 0.0 are told apart.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(out.c_str(), nullptr)),
              std::bit_cast<uint64_t>(value))
        << out;
  }
}

// Covers the u64 maximum and the i64 minimum, empty containers, null, a boolean and a float,
// nested in both objects and arrays.
void write_sample(Writer& writer) {
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.u64(18446744073709551615ULL);
  writer.i64(std::numeric_limits<int64_t>::min());
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  writer.key("b");
  writer.begin_object();
  writer.key("c");
  writer.null();
  writer.key("d");
  writer.boolean(true);
  writer.end_object();
  writer.key("e");
  writer.begin_array();
  writer.end_array();
  writer.key("f");
  writer.f64(0.5);
  writer.end_object();
}

TEST(JsonWriterTest, CompactAndPrettyForms) {
  Writer compact;
  write_sample(compact);
  EXPECT_FALSE(compact.error());
  EXPECT_EQ(
      compact.take(),
      R"({"a":[18446744073709551615,-9223372036854775808,{}],"b":{"c":null,"d":true},"e":[],"f":0.5})");

  // Pretty style indents by two spaces and puts ": " after keys, while empty containers stay "{}"
  // and "[]" on one line.
  Writer pretty(Writer::Style::Pretty);
  write_sample(pretty);
  EXPECT_EQ(pretty.take(), R"({
  "a": [
    18446744073709551615,
    -9223372036854775808,
    {}
  ],
  "b": {
    "c": null,
    "d": true
  },
  "e": [],
  "f": 0.5
})");
}

TEST(JsonWriterTest, UnrepresentableValuesPutTheWriterInError) {
  Writer nan;
  nan.begin_array();
  // The error is still reported after the array is closed.
  nan.f64(std::nan(""));
  nan.end_array();
  EXPECT_EQ(nan.error().value_or(""), "non-finite number has no JSON representation");

  Writer bytes;
  bytes.string("ok\xC3");
  EXPECT_EQ(bytes.error().value_or(""), "string is not valid UTF-8");

  Writer deep;
  // kMaxNestingDepth + 1 opening brackets, one more than allowed.
  for (size_t i = 0; i <= kMaxNestingDepth; ++i)
    deep.begin_array();
  EXPECT_EQ(deep.error().value_or(""), "nesting deeper than 1024 levels");

  Writer key;
  key.begin_object();
  key.key("\xFF");
  key.null();
  key.end_object();
  // Object keys are checked for UTF-8 with their own message.
  EXPECT_EQ(key.error().value_or(""), "object key is not valid UTF-8");
}

TEST(JsonWriterTest, TheDeepestDocumentItWritesCanBeRead) {
  Writer writer;
  // Exactly kMaxNestingDepth levels are accepted, and the parser reads that depth back.
  for (size_t i = 0; i < kMaxNestingDepth; ++i)
    writer.begin_array();
  for (size_t i = 0; i < kMaxNestingDepth; ++i)
    writer.end_array();
  ASSERT_FALSE(writer.error());
  Parser parser;
  EXPECT_TRUE(parser.parse(writer.take()).has_value());
}

}  // namespace
}  // namespace orrimund::json

/*
 * Tests the JSON reader. Parser turns text into a Value, and Value's accessors such as as_u64,
 * as_i64, as_f64 and as_string return an error message when the type or range does not fit.
 * read_fields binds an object's members to Field slots, read_variant maps a name to its position
 * in a list, and read_tagged splits an object of one member into key and value. Parsing itself
 * rejects malformed text, out-of-range numbers, bad escapes, invalid UTF-8 and excessive depth,
 * and one Parser can be reused across documents.
 */
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace orrimund::json {
namespace {

// Returns "" on success and the message on failure, for results whose success value has nothing to
// print.
std::string error_of(const auto& result) {
  return result ? "" : result.error().message;
}

TEST(JsonReaderTest, IntegersAreExactAcrossTheirWholeRanges) {
  struct Case {
    const char* text;
    const char* as_u64;  // value or error message
    const char* as_i64;
  };
  // Each row gives the text and the expected u64 and i64 results, as a number or an error message.
  // Out-of-range integers report "invalid value", and other JSON kinds report "invalid type".
  // "1.0" is rejected although it is integral, because the float kind never converts to an
  // integer.
  const Case cases[] = {
      {"0", "0", "0"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64",
       "-9223372036854775808"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1"},
      {"1.0", "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64"},
      {"\"7\"", "invalid type: string \"7\", expected u64",
       "invalid type: string \"7\", expected i64"},
      {"true", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected i64"},
      {"[]", "invalid type: sequence, expected u64", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected i64"},
  };
  Parser parser;
  for (const Case& c : cases) {
    // Every text here parses; range and type checks happen in the accessors.
    const Value value = parser.parse(c.text).value();
    const auto u = value.as_u64();
    const auto i = value.as_i64();
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message, c.as_u64) << c.text;
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message, c.as_i64) << c.text;
  }
}

TEST(JsonReaderTest, RefusesMalformedDocuments) {
  // Each input must fail at parse time with the prefix "invalid JSON: ". 1100 levels exceed what
  // the parser takes, while the writer test shows that 1024 levels are read.
  const std::string inputs[] = {
      "18446744073709551616",                           // beyond u64
      "-9223372036854775809",                           // beyond i64
      "1e400",                                          // beyond f64
      "[1, 2",                                          // unclosed
      "1 2",                                            // trailing content
      "\"\\ud800\"",                                    // lone surrogate escape
      std::string("\"\xC3\x28\""),                      // invalid UTF-8
      std::string(1100, '[') + std::string(1100, ']'),  // too deep
      "",
  };
  Parser parser;
  for (const std::string& input : inputs) {
    const auto parsed = parser.parse(input);
    // Prints only the first 30 characters, since the deep input is 2200 long.
    ASSERT_FALSE(parsed.has_value()) << input.substr(0, 30);
    EXPECT_TRUE(parsed.error().message.starts_with("invalid JSON: ")) << parsed.error().message;
  }
}

TEST(JsonReaderTest, FloatsAcceptIntegers) {
  Parser parser;
  EXPECT_EQ(parser.parse("0.25").value().as_f64().value(), 0.25);
  EXPECT_EQ(parser.parse("-3").value().as_f64().value(), -3.0);
  // The u64 maximum is not exactly representable as a double; both sides round to 2^64, so
  // equality holds.
  EXPECT_EQ(parser.parse("18446744073709551615").value().as_f64().value(), 18446744073709551615.0);
}

TEST(JsonReaderTest, ReadFieldsBindsMembersOnce) {
  struct Case {
    const char* text;
    const char* error;  // empty on success
  };
  // "a" and "b" are required and "c" is optional. Unknown members are ignored even when repeated,
  // but a listed field appearing twice is an error. With both required fields absent the message
  // names "a", the first in the list.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", ""},
      {R"({"b":"x","a":1,"unknown":[1,2]})", ""},
      {R"({"a":1,"b":"x","c":null})", ""},
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a`"},
      {R"({"b":"x","c":1,"c":2,"a":1})", "duplicate field `c`"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({})", "missing field `a`"},
      {R"({"unknown":1,"unknown":2,"a":1,"b":"x"})", ""},
  };
  Parser parser;
  for (const Case& c : cases) {
    const Object object = parser.parse(c.text).value().as_object().value();
    Value a, b, optional;
    // Each Field is a name, whether it is required, and the Value it fills.
    std::array<Field, 3> fields = {{{"a", true, &a}, {"b", true, &b}, {"c", false, &optional}}};
    const auto result = read_fields(object, fields);
    EXPECT_EQ(error_of(result), c.error) << c.text;
    if (result) {
      EXPECT_EQ(a.as_u64().value(), 1u);
      EXPECT_EQ(b.as_string().value(), "x");
    }
  }
}

TEST(JsonReaderTest, VariantNamesListTheExpectedOnes) {
  const std::string_view three[] = {"F32", "F16", "BF16"};
  const std::string_view two[] = {"DotProduct", "Cosine"};
  const std::string_view one[] = {"Null"};
  // "BF16" is at position 2. Matching is case-sensitive, so "cosine" fails. The message wording
  // depends on the list length: one name alone, two joined by "or", three or more after "one of".
  EXPECT_EQ(read_variant("BF16", three).value(), 2u);
  EXPECT_EQ(read_variant("I8", three).error().message,
            "unknown variant `I8`, expected one of `F32`, `F16`, `BF16`");
  EXPECT_EQ(read_variant("cosine", two).error().message,
            "unknown variant `cosine`, expected `DotProduct` or `Cosine`");
  EXPECT_EQ(read_variant("", one).error().message, "unknown variant ``, expected `Null`");
}

TEST(JsonReaderTest, TaggedValuesHaveExactlyOneMember) {
  Parser parser;
  // The second argument names the expected type in error messages.
  const auto tagged = read_tagged(parser.parse(R"({"String":"x"})").value(), "enum V");
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->key, "String");
  EXPECT_EQ(tagged->value.as_string().value(), "x");

  // Zero or two members give "invalid length"; a non-object gives "invalid type".
  const std::pair<const char*, const char*> failures[] = {
      {"{}", "invalid length 0, expected a map with a single key naming enum V"},
      {R"({"a":1,"b":2})", "invalid length 2, expected a map with a single key naming enum V"},
      {"\"x\"", "invalid type: string \"x\", expected enum V"},
  };
  for (const auto& [text, message] : failures) {
    EXPECT_EQ(read_tagged(parser.parse(text).value(), "enum V").error().message, message);
  }
}

TEST(JsonReaderTest, ParserIsReusable) {
  Parser parser;
  for (int i = 0; i < 3; ++i) {
    // Builds "[0,\"s\"]", "[1,\"s\"]" and so on. Each parse must see only its own text, with
    // nothing kept from the one before.
    std::string text = std::to_string(i);
    text.insert(text.begin(), '[');
    text += ",\"s\"]";
    const Array array = parser.parse(text).value().as_array().value();
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ((*array.begin()).as_u64().value(), static_cast<uint64_t>(i));
  }
}

}  // namespace
}  // namespace orrimund::json

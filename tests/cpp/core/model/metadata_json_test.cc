/*
 * Checks the JSON form of metadata maps. Each value is written as a one-key object that names its
 * kind, and keys come out in sorted byte order. Reading the text back gives an equal map.
 * Malformed input is refused with exact error messages, and the writer records an error instead of
 * writing a non-finite float.
 */
#include "core/model/metadata_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace orrimund {
namespace {

// Fails the test if the writer recorded an error, so the callers can compare the returned text
// directly.
std::string to_json(const MetadataMap& map) {
  json::Writer writer;
  write_metadata_map(writer, map);
  EXPECT_FALSE(writer.error());
  return writer.take();
}

TEST(MetadataJsonTest, MapsRoundTripInKeyOrder) {
  MetadataMap map;
  map.insert_or_assign("year", MetadataValue::integer(-2024));
  map.insert_or_assign("at", MetadataValue::timestamp_millis(1000));
  map.insert_or_assign("score", MetadataValue::floating(0.5));
  map.insert_or_assign("ok", MetadataValue::boolean(true));
  map.insert_or_assign("lang", MetadataValue::string("e\"n"));
  // The keys were inserted as year, at, score, ok, lang, but the expected text lists at, lang, ok,
  // score, year, which is the map's byte order.
  const std::string text = to_json(map);
  EXPECT_EQ(text,
            R"({"at":{"TimestampMillis":1000},"lang":{"String":"e\"n"},"ok":{"Boolean":true},)"
            R"("score":{"Float":0.5},"year":{"Integer":-2024}})");

  json::Parser parser;
  const MetadataMap back = read_metadata_map(parser.parse(text).value()).value();
  EXPECT_EQ(back, map);
  // TimestampMillis has its own tag, so it does not come back as an Integer.
  EXPECT_EQ(back.find("at")->kind(), MetadataKind::TimestampMillis);
}

TEST(MetadataJsonTest, ReadingRefusesMalformedValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"k":{"Strin":"x"}})",
       "unknown variant `Strin`, expected one of `String`, `Integer`, `Float`, `Boolean`, "
       "`TimestampMillis`"},
      {R"({"k":{"Integer":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"k":{"Integer":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"k":{"TimestampMillis":"5"}})", "invalid type: string \"5\", expected i64"},
      {R"({"k":{"Boolean":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"k":{}})",
       "invalid length 0, expected a map with a single key naming enum MetadataValue"},
      {R"({"k":{"String":"a","Integer":1}})",
       "invalid length 2, expected a map with a single key naming enum MetadataValue"},
      {R"({"k":"plain"})", "invalid type: string \"plain\", expected enum MetadataValue"},
      {R"({"k":{"Integer":1},"k":{"Integer":2}})", "duplicate field `k`"},
      {R"([])", "invalid type: sequence, expected a metadata map"},
  };
  // One parser serves every case, so parsing leaves no state that affects the next input.
  json::Parser parser;
  for (const auto& [text, message] : cases) {
    const auto result = read_metadata_map(parser.parse(text).value());
    // ASSERT ends the test before error() would be read from a successful result.
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(MetadataJsonTest, FloatAcceptsIntegerPayloadsAndRefusesToWriteNonFinite) {
  json::Parser parser;
  // A whole-number payload such as 3 is accepted for Float and reads as floating(3.0).
  const MetadataMap map = read_metadata_map(parser.parse(R"({"x":{"Float":3}})").value()).value();
  EXPECT_EQ(*map.find("x"), MetadataValue::floating(3.0));

  json::Writer writer;
  write_metadata_value(writer, MetadataValue::floating(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(writer.error().has_value());
}

}  // namespace
}  // namespace orrimund

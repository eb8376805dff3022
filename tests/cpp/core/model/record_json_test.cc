/*
 * Checks the JSON form of RecordValue, Record and StoredChunk. Values are tagged one-key objects,
 * except Null, which is written as the bare string "Null". Map keys come out in byte order and
 * every case round-trips. Reading refuses unknown variants, wrong types, duplicate or missing
 * fields and wrong top-level shapes with exact messages. The writer refuses values nested too
 * deeply for readers. The json_of helper takes the writer function as a parameter, so one helper
 * serves all three types.
 */
#include "core/model/record_json.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

template <typename T>
std::string json_of(const T& value, void (*write)(json::Writer&, const T&)) {
  json::Writer writer;
  write(writer, value);
  EXPECT_FALSE(writer.error()) << *writer.error();
  return writer.take();
}

TEST(RecordJsonTest, RecordValuesRoundTrip) {
  RecordMap map;
  // The sign of -0.0 must survive the round trip; the expected text writes it as -0.0.
  map.insert_or_assign(FieldName::create("b").value(), RecordValue::f64(-0.0));
  map.insert_or_assign(FieldName::create("a").value(),
                       RecordValue::list({RecordValue::null(), RecordValue::boolean(false)}));
  const std::pair<RecordValue, const char*> cases[] = {
      {RecordValue::null(), R"("Null")"},
      {RecordValue::boolean(true), R"({"Bool":true})"},
      {RecordValue::i64(INT64_MIN), R"({"I64":-9223372036854775808})"},
      {RecordValue::f64(0.25), R"({"F64":0.25})"},
      {RecordValue::string("tab\there"), R"({"String":"tab\there"})"},
      {RecordValue::list({}), R"({"List":[]})"},
      {RecordValue::map(map), R"({"Map":{"a":{"List":["Null",{"Bool":false}]},"b":{"F64":-0.0}}})"},
  };
  json::Parser parser;
  // Each case is checked in both directions: the written text, and the value read back from it.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json_of(value, write_record_value), text);
    EXPECT_EQ(read_record_value(parser.parse(text).value()).value(), value) << text;
  }
  // The reader also accepts the object form with a null payload, although the writer emits only
  // the bare string.
  EXPECT_EQ(read_record_value(parser.parse(R"({"Null":null})").value()).value(),
            RecordValue::null());
}

TEST(RecordJsonTest, RecordValueReadErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Nul":1})",
       "unknown variant `Nul`, expected one of `Null`, `Bool`, `I64`, `F64`, `String`, `List`, "
       "`Map`"},
      {R"("Bool")", "invalid type: unit variant, expected newtype variant `Bool`"},
      {R"({"I64":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"Null":1})", "invalid type: integer `1`, expected null"},
      {R"({"Map":{"a":"Null","a":"Null"}})", "duplicate field `a`"},
      {R"({"List":[{"F64":"x"}]})", "invalid type: string \"x\", expected f64"},
      {R"(7)", "invalid type: integer `7`, expected enum RecordValue"},
  };
  json::Parser parser;
  for (const auto& [text, message] : cases) {
    const auto result = read_record_value(parser.parse(text).value());
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, message);
  }
}

// Each list is written as an object holding an array, so 600 lists make about 1200 JSON levels,
// beyond the stated limit of 1024.
TEST(RecordJsonTest, ValuesTooDeepForReadersAreNotWritten) {
  RecordValue value = RecordValue::null();
  for (int i = 0; i < 600; ++i)
    value = RecordValue::list({std::move(value)});
  json::Writer writer;
  write_record_value(writer, value);
  EXPECT_EQ(writer.error().value_or(""), "nesting deeper than 1024 levels");
}

TEST(RecordJsonTest, Records) {
  Record record{
      RecordId::create("r 1").value(), RecordType::create("Doc").value(), {}, "free text"};
  record.fields.insert_or_assign(FieldName::create("n").value(), RecordValue::i64(3));
  const std::string text = json_of(record, write_record);
  EXPECT_EQ(text,
            R"({"id":"r 1","record_type":"Doc","fields":{"n":{"I64":3}},"content":"free text"})");
  json::Parser parser;
  EXPECT_EQ(read_record(parser.parse(text).value()).value(), record);

  // When the content key is absent, content reads as an empty optional.
  const Record bare =
      read_record(parser.parse(R"({"id":"r","record_type":"T","fields":{}})").value()).value();
  EXPECT_FALSE(bare.content.has_value());
  // A null content, an unknown key "x" and a different key order all read the same as the bare
  // record, so unknown fields are skipped.
  EXPECT_EQ(
      read_record(parser.parse(R"({"content":null,"id":"r","x":[1],"record_type":"T","fields":{}})")
                      .value())
          .value(),
      bare);

  // Each failure message names the first problem found, and the comparison checks the exact text.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"r","id":"s","record_type":"T","fields":{}})", "duplicate field `id`"},
      {R"({"id":"r","record_type":"T"})", "missing field `fields`"},
      {R"({"id":"r","record_type":"T","fields":{},"content":5})",
       "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct Record"},
  };
  for (const auto& [input, message] : failures) {
    EXPECT_EQ(read_record(parser.parse(input).value()).error().message, message) << input;
  }
}

TEST(RecordJsonTest, StoredChunksNeedAllSixFields) {
  // The aggregate fields are chunk_id, document_id, text, metadata, deleted and version, matching
  // the order of the keys in the written JSON.
  StoredChunk chunk{7, "doc", "text", {}, true, 2};
  chunk.metadata.insert_or_assign("lang", MetadataValue::string("en"));
  const std::string text = json_of(chunk, write_stored_chunk);
  EXPECT_EQ(
      text,
      R"({"chunk_id":7,"document_id":"doc","text":"text","metadata":{"lang":{"String":"en"}},)"
      R"("deleted":true,"version":2})");
  json::Parser parser;
  EXPECT_EQ(read_stored_chunk(parser.parse(text).value()).value(), chunk);
  // version has no default: leaving it out is refused even when the other five fields are present.
  EXPECT_EQ(read_stored_chunk(parser
                                  .parse(R"({"chunk_id":7,"document_id":"doc","text":"",)"
                                         R"("metadata":{},"deleted":false})")
                                  .value())
                .error()
                .message,
            "missing field `version`");
  EXPECT_EQ(read_stored_chunk(parser.parse("1").value()).error().message,
            "invalid type: integer `1`, expected struct StoredChunk");
}

}  // namespace
}  // namespace orrimund

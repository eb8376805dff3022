/*
 * Tests RetrievalBatchReader, which parses a JSON array of record batches into
 * RetrievalRecordBatch values. Known members are mapped, unknown ones are skipped, and identifiers
 * are kept exactly as written. On bad input the reader reports the first fault with a message
 * whose wording is compared in full. One reader is reused across many inputs of very different
 * sizes, so no read may depend on state left by an earlier one.
 */
#include "core/retrieval/retrieval_batch_json.h"

#include <gtest/gtest.h>

#include <string>

namespace orrimund {
namespace {

TEST(RetrievalBatchJsonTest, ReadsBatchesInOrder) {
  RetrievalBatchReader reader;
  const std::string text = R"([
    {"record": {"id": "r 1", "record_type": "Note", "fields": {"n": {"I64": -3}},
                "content": "body"},
     "projected_metadata": {"lang": {"String": "en"}},
     "chunks": [{"key": "c", "text": "caf\u00e9 \"au\" lait", "embedding": [0.1, -2, 3e2, 1E-45],
                 "metadata": {"page": {"Integer": 4}, "lang": {"String": "fr"}},
                 "ignored": [1, {"x": null}]}],
     "extra": "ignored"},
    {"record": {"id": "", "record_type": "not an identifier", "fields": {}},
     "chunks": []}
  ])";
  const std::vector<RetrievalRecordBatch> batches = reader.read(text).value();
  ASSERT_EQ(batches.size(), 2u);

  const RetrievalRecordBatch& first = batches[0];
  EXPECT_EQ(first.record.id.as_str(), "r 1");
  EXPECT_EQ(first.record.content, "body");
  EXPECT_EQ(*first.record.fields.find("n"), RecordValue::i64(-3));
  EXPECT_EQ(*first.projected_metadata.find("lang"), MetadataValue::string("en"));
  ASSERT_EQ(first.chunks.size(), 1u);
  const RecordChunkInput& chunk = first.chunks[0];
  EXPECT_EQ(chunk.chunk_key.as_str(), "c");
  EXPECT_EQ(chunk.text, "caf\xc3\xa9 \"au\" lait");
  // Each number becomes the float nearest its double, as float(x) would in
  // Python; 1e-45 rounds to the smallest subnormal.
  EXPECT_EQ(chunk.embedding, (std::vector<float>{0.1f, -2.0f, 300.0f, static_cast<float>(1e-45)}));
  EXPECT_EQ(*chunk.metadata.find("lang"), MetadataValue::string("fr"));
  EXPECT_EQ(*chunk.metadata.find("page"), MetadataValue::integer(4));

  // Identifiers are taken as written.
  const RetrievalRecordBatch& second = batches[1];
  EXPECT_EQ(second.record.id.as_str(), "");
  EXPECT_EQ(second.record.record_type.as_str(), "not an identifier");
  // Absent content gives an empty optional and absent projected_metadata gives an empty map,
  // neither an error.
  EXPECT_FALSE(second.record.content.has_value());
  EXPECT_TRUE(second.projected_metadata.empty());
  EXPECT_TRUE(second.chunks.empty());

  // Whitespace around an empty array yields zero batches rather than a fault.
  EXPECT_TRUE(reader.read(" [ ] ").value().empty());
}

TEST(RetrievalBatchJsonTest, ReportsTheFirstFault) {
  const std::string record = R"("record": {"id": "r", "record_type": "T", "fields": {}})";
  // batch appends the given members after a valid record inside a one-element array, and
  // with_chunk wraps chunk members into a one-chunk list. Each case therefore differs from a valid
  // input in one place only.
  auto batch = [&](const std::string& rest) { return "[{" + record + ", " + rest + "}]"; };
  auto with_chunk = [&](const std::string& members) {
    return batch(R"("chunks": [{)" + members + "}]");
  };
  const std::string key_text = R"("key": "k", "text": "t", )";
  // Messages are compared whole, so any change of the reader's wording breaks these cases. Faults
  // span the top level, the batch, the record, the chunk and nested metadata maps. A repeated
  // metadata key is reported as a duplicate field, like a repeated member.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected struct RetrievalRecordBatch"},
      {"[",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
      {"[{" + record + "}]", "missing field `chunks`"},
      {R"([{"chunks": []}])", "missing field `record`"},
      {batch(R"("chunks": [], "chunks": [])"), "duplicate field `chunks`"},
      {"[{" + record + ", " + record + R"(, "chunks": []}])", "duplicate field `record`"},
      {batch(R"("projected_metadata": null, "chunks": [])"),
       "invalid type: null, expected a metadata map"},
      {batch(R"("projected_metadata": {"a": {"Integer": 1.5}}, "chunks": [])"),
       "invalid type: floating point `1.5`, expected i64"},
      {batch(R"("chunks": {})"), "invalid type: map, expected a sequence"},
      {batch(R"("chunks": ["x"])"),
       "invalid type: string \"x\", expected struct RetrievalChunkBatch"},
      {with_chunk(R"("text": "t", "embedding": [])"), "missing field `key`"},
      {with_chunk(R"("key": "k", "embedding": [])"), "missing field `text`"},
      {with_chunk(R"("key": "k", "text": "t")"), "missing field `embedding`"},
      {with_chunk(key_text + R"("embedding": [], "key": "k")"), "duplicate field `key`"},
      {with_chunk(key_text + R"("embedding": [], "metadata": {}, "metadata": {})"),
       "duplicate field `metadata`"},
      {with_chunk(R"("key": 1, "text": "t", "embedding": [])"),
       "invalid type: integer `1`, expected a string"},
      {with_chunk(key_text + R"("embedding": "1,2")"),
       "invalid type: string \"1,2\", expected a sequence"},
      {with_chunk(key_text + R"("embedding": [1, null])"), "invalid type: null, expected f32"},
      {with_chunk(key_text + R"("embedding": [1, [2]])"), "invalid type: sequence, expected f32"},
      {with_chunk(key_text +
                  R"("embedding": [], "metadata": {"a": {"Integer": 1}, "a": {"Integer": 2}})"),
       "duplicate field `a`"},
      {R"([{"record": {"id": "r", "record_type": "T"}, "chunks": []}])", "missing field `fields`"},
  };
  RetrievalBatchReader reader;
  // Every case runs through the same reader, so a failed read must leave it usable for the next.
  for (const auto& [text, message] : cases) {
    const auto result = reader.read(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
}

TEST(RetrievalBatchJsonTest, OneReaderServesTextsOfAnySize) {
  RetrievalBatchReader reader;
  std::string large = "[";
  // 2000 batches with ids "r0".."r1999" and embeddings [i, 0.5]; every i here is exact as a float,
  // so the check below can compare exactly.
  for (int i = 0; i < 2000; ++i) {
    if (i > 0)
      large += ",";
    large += R"({"record": {"id": "r)" + std::to_string(i) +
             R"(", "record_type": "T", "fields": {}}, "chunks": [{"key": "k", "text": "t", )"
             R"("embedding": [)" +
             std::to_string(i) + R"(, 0.5]}]})";
  }
  large += "]";
  const std::string small =
      R"([{"record": {"id": "s", "record_type": "T", "fields": {}}, "chunks": []}])";
  // Large, then small, then large again, so a read after a smaller or a larger one is covered in
  // each direction.
  for (const std::string* text :
       std::initializer_list<const std::string*>{&large, &small, &large}) {
    const auto batches = reader.read(*text).value();
    ASSERT_FALSE(batches.empty());
    // The batch count tells which text was read: 2000 for the large text, 1 for the small.
    if (batches.size() == 2000) {
      EXPECT_EQ(batches[1999].record.id.as_str(), "r1999");
      EXPECT_EQ(batches[1999].chunks[0].embedding, (std::vector<float>{1999, 0.5f}));
    } else {
      EXPECT_EQ(batches[0].record.id.as_str(), "s");
    }
  }
}

}  // namespace
}  // namespace orrimund

/*
 * Tests the JSON record state of a corpus, which holds the record store and each chunk identity
 * paired with its chunk ID. Helpers build a one-field "Doc" record and chunk inputs. The sample
 * corpus upserts r1 twice, so r1's second upsert replaces its first chunks. The tests check a
 * round trip through CorpusIndex::from_parts, that repeated identities survive decoding so the
 * corpus can refuse them, and the error text for JSON that cannot be decoded.
 */
#include "core/index/record_payload.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

Record record(const char* id) {
  Record r{RecordId::create(id).value(), RecordType::create("Doc").value(), {}, std::nullopt};
  // The title field holds the record id, so records with different ids differ in content too.
  r.fields.insert_or_assign(FieldName::create("title").value(), RecordValue::string(id));
  return r;
}

std::vector<CorpusChunkInput> chunks(std::initializer_list<const char*> keys) {
  std::vector<CorpusChunkInput> inputs;
  for (const char* key : keys)
    inputs.push_back({ChunkKey::create(key).value(), std::string("text of ") + key, {}});
  return inputs;
}

// r1 with chunks a, b (IDs 0, 1), then r1 again with a (ID 2), then r2 with x, y (3, 4).
CorpusIndex sample_corpus() {
  CorpusIndex corpus(CorpusId::create("corpus").value());
  EXPECT_TRUE(corpus.upsert(record("r1"), {}, chunks({"a", "b"})).has_value());
  EXPECT_TRUE(corpus.upsert(record("r1"), {}, chunks({"a"})).has_value());
  EXPECT_TRUE(corpus.upsert(record("r2"), {}, chunks({"x", "y"})).has_value());
  return corpus;
}

// The expected end of the JSON: r1/a maps to ID 2 from the second upsert, while IDs 0 and 1 and
// r1/b no longer appear. The final "}" closes the top-level object.
const char kIdentities[] =
    R"("chunk_identities":[[{"record_id":"r1","chunk_key":"a"},2],)"
    R"([{"record_id":"r2","chunk_key":"x"},3],[{"record_id":"r2","chunk_key":"y"},4]]})";

TEST(RecordPayloadTest, RoundTripsTheRecordStateOfACorpus) {
  const CorpusIndex corpus = sample_corpus();
  const std::string json = encode_record_state(corpus).value();
  EXPECT_TRUE(json.starts_with(R"({"record_store":{"corpus_id":"corpus","records":{"r1":)"));
  // Only the end is compared exactly, so the record serialization before it does not fix this
  // test.
  EXPECT_TRUE(json.ends_with(kIdentities)) << json;

  PersistedRecordState state = decode_record_state(json).value();
  EXPECT_EQ(state.record_store, corpus.record_store());
  // Copies the corpus identities, in their iteration order, into a vector so they can be compared
  // with the decoded list.
  const std::vector<std::pair<ChunkIdentity, uint64_t>> identities(
      corpus.chunk_identities().begin(), corpus.chunk_identities().end());
  EXPECT_EQ(state.chunk_identities, identities);

  // With the chunk rows, the state rebuilds the corpus.
  const CorpusIndex rebuilt =
      CorpusIndex::from_parts(
          {corpus.corpus_id(), corpus.generation(), std::move(state.record_store), corpus.chunks(),
           std::move(state.chunk_identities)},
          CorpusIndex::IdentitySource::RecordPayload)
          .value();
  // Re-encoding the rebuilt corpus gives byte-identical JSON, so the encoding is canonical.
  EXPECT_EQ(encode_record_state(rebuilt).value(), json);
}

TEST(RecordPayloadTest, KeepsRepeatedIdentitiesForTheCorpusToRefuse) {
  const CorpusIndex corpus = sample_corpus();
  std::string json = encode_record_state(corpus).value();
  const std::string r2x = R"([{"record_id":"r2","chunk_key":"x"},3])";
  // Repeats the r2/x entry in place, right after itself.
  json.replace(json.find(r2x), r2x.size(), r2x + "," + r2x);
  PersistedRecordState state = decode_record_state(json).value();
  // Four entries: the decoder keeps the repeat instead of merging it.
  EXPECT_EQ(state.chunk_identities.size(), 4u);
  const auto rebuilt = CorpusIndex::from_parts(
      {corpus.corpus_id(), corpus.generation(), std::move(state.record_store), corpus.chunks(),
       std::move(state.chunk_identities)},
      CorpusIndex::IdentitySource::RecordPayload);
  // The repeat is refused only when the corpus is built from the parts.
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_EQ(rebuilt.error().display(),
            "invalid index format: canonical record payload repeats chunk identity r2/x");
}

TEST(RecordPayloadTest, ReportsUnreadableJson) {
  const std::string store = R"({"corpus_id":"c","records":{}})";
  const std::string stored_record =
      R"({"corpus_id":"c","records":{"a-record-identifier-longer-than-sso":{"id":"a-record-identifier-longer-than-sso","record_type":"Document","fields":{},"content":""}}})";
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"record_store":)" + store + "}", "missing field `chunk_identities`"},
      {R"({"record_store":)" + store + R"(,"record_store":)" + store + R"(,"chunk_identities":[]})",
       "duplicate field `record_store`"},
      {R"({"record_store":)" + store +
           R"(,"chunk_identities":[[{"record_id":"r","chunk_key":"k"}]]})",
       "invalid length 1, expected a tuple of 2 elements"},
      // Faults after parts already read (long texts live on the heap), so
      // that a sanitized build sees anything those parts leak.
      {R"({"record_store":)" + stored_record +
           R"(,"chunk_identities":[[{"record_id":"r","chunk_key":"k"}]]})",
       "invalid length 1, expected a tuple of 2 elements"},
      {R"({"record_store":)" + store +
           R"(,"chunk_identities":[[{"record_id":"a-record-identifier-longer-than-sso","chunk_key":5},1]]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"record_store":{"corpus_id":"c","records":{"r":{"id":"a-record-identifier-longer-than-sso","record_type":7,"fields":{},"content":""}}},"chunk_identities":[]})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    // Every case is a decode failure, with the decoder's message after a shared prefix.
    const auto decoded = decode_record_state(c.json);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().display(),
              "invalid index format: could not decode canonical records: " + c.message);
  }
  // The parser's own faults carry its text under the same prefix.
  for (const std::string json : {"", "{", "[]", "{\"record_store\":1} x"}) {
    const auto decoded = decode_record_state(json);
    ASSERT_FALSE(decoded.has_value()) << json;
    EXPECT_TRUE(decoded.error().display().starts_with(
        "invalid index format: could not decode canonical records: "))
        << decoded.error().display();
  }
}

}  // namespace
}  // namespace orrimund

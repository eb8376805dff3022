/*
 * Checks corpus snapshot round trips: corpus_snapshot_bytes writes a JSON text of a CorpusIndex,
 * and corpus_from_snapshot_bytes parses it back and applies the same consistency checks as a load
 * from parts. sample_corpus gives one fixed corpus; each failure case edits a single substring of
 * its bytes with replace. The tests cover byte-exact round trips, rederiving the next chunk ID,
 * rejecting inconsistent or malformed JSON, and surviving truncated or randomly corrupted input.
 */
#include "core/corpus/corpus_snapshot.h"

#include <gtest/gtest.h>

#include <random>

namespace orrimund {
namespace {

// Each record carries a title field equal to its ID, so stored records are not empty.
Record record(const char* id) {
  Record r{RecordId::create(id).value(), RecordType::create("Doc").value(), {}, std::nullopt};
  r.fields.insert_or_assign(FieldName::create("title").value(), RecordValue::string(id));
  return r;
}

std::vector<CorpusChunkInput> chunks(std::initializer_list<const char*> keys) {
  std::vector<CorpusChunkInput> inputs;
  for (const char* key : keys) {
    MetadataMap metadata;
    // Each chunk's metadata records its own key, so rows differ in metadata as well as text.
    metadata.insert_or_assign("key", MetadataValue::string(key));
    inputs.push_back({ChunkKey::create(key).value(), std::string("text of ") + key, metadata});
  }
  return inputs;
}

// r1 with chunks a, b (IDs 0, 1), then r1 again with a (ID 2), then r2 with x, y (3, 4).
CorpusIndex sample_corpus() {
  CorpusIndex corpus(CorpusId::create("corpus").value());
  MetadataMap projected;
  // Only r1's chunks receive the projected year.
  projected.insert_or_assign("year", MetadataValue::integer(2024));
  EXPECT_TRUE(corpus.upsert(record("r1"), projected, chunks({"a", "b"})).has_value());
  EXPECT_TRUE(corpus.upsert(record("r1"), projected, chunks({"a"})).has_value());
  EXPECT_TRUE(corpus.upsert(record("r2"), {}, chunks({"x", "y"})).has_value());
  return corpus;
}

// Changes only the first match. If there is none, the ASSERT ends this helper, not the calling
// test, which then runs on with unedited bytes.
void replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(CorpusSnapshotTest, RoundTripsByteForByte) {
  const CorpusIndex corpus = sample_corpus();
  const std::string bytes = corpus_snapshot_bytes(corpus).value();
  // Generation 3 reflects the three upserts; next_chunk_id 5 is one past the highest ID 4.
  EXPECT_TRUE(bytes.starts_with(R"({"corpus_id":"corpus","generation":3,"record_store":{)"));
  EXPECT_TRUE(bytes.ends_with(R"(,"next_chunk_id":5})"));
  const CorpusIndex loaded = corpus_from_snapshot_bytes(bytes).value();
  EXPECT_EQ(loaded.generation(), 3u);
  EXPECT_EQ(loaded.next_chunk_id(), 5u);
  EXPECT_EQ(loaded.chunks(), corpus.chunks());
  EXPECT_EQ(loaded.chunk_identities(), corpus.chunk_identities());
  // Serializing the loaded copy again must give the same bytes.
  EXPECT_EQ(corpus_snapshot_bytes(loaded).value(), bytes);
}

TEST(CorpusSnapshotTest, StoredNextChunkIdIsNotTrusted) {
  std::string bytes = corpus_snapshot_bytes(sample_corpus()).value();
  // The stored value is ignored, and the loaded ID is rederived from the rows as 4 + 1.
  replace(bytes, R"("next_chunk_id":5)", R"("next_chunk_id":100)");
  EXPECT_EQ(corpus_from_snapshot_bytes(bytes).value().next_chunk_id(), 5u);
}

TEST(CorpusSnapshotTest, RefusesInconsistentSnapshots) {
  const std::string good = corpus_snapshot_bytes(sample_corpus()).value();
  // An identity pair is written as a two-element array of the identity object and its chunk ID.
  const std::string r1a = R"([{"record_id":"r1","chunk_key":"a"},2])";
  const std::string r2x = R"([{"record_id":"r2","chunk_key":"x"},3])";
  const std::string r2y = R"([{"record_id":"r2","chunk_key":"y"},4])";
  const std::string r2x_as_4 = R"([{"record_id":"r2","chunk_key":"x"},4])";
  struct Case {
    std::string from, to, message;
  };
  const Case cases[] = {
      {r1a, r1a + "," + r1a, "canonical corpus repeats chunk identity r1/a"},
      // The reverse map keeps the pair listed last for an ID.
      {r2x + "," + r2y, r2y + "," + r2x_as_4,
       "multiple external chunk identities resolve to internal chunk ID 4"},
      {r2x, r2x_as_4, "reverse identity mapping is missing for internal chunk ID 4"},
      {R"("next_chunk_id":5)", R"("next_chunk_id":-1)",
       "could not decode canonical corpus snapshot: invalid value: integer `-1`, expected u64"},
      {R"(,"next_chunk_id":5)", "",
       "could not decode canonical corpus snapshot: missing field `next_chunk_id`"},
      {R"("generation":3)", R"("generation":3,"generation":3)",
       "could not decode canonical corpus snapshot: duplicate field `generation`"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    replace(bytes, c.from, c.to);
    const auto loaded = corpus_from_snapshot_bytes(bytes);
    ASSERT_FALSE(loaded.has_value()) << c.message;
    // Decode errors get the same "invalid index format: " prefix as consistency errors.
    EXPECT_EQ(loaded.error().display(), "invalid index format: " + c.message);
  }
}

TEST(CorpusSnapshotTest, TruncatedOrGarbledSnapshotsFailCleanly) {
  const std::string good = corpus_snapshot_bytes(sample_corpus()).value();
  // Every strict prefix, the empty one included, must fail to load.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(corpus_from_snapshot_bytes(good.substr(0, length)).has_value()) << length;
  }
  // A fixed seed makes the 2000 garbling rounds repeat exactly; each round overwrites three random
  // bytes with random values.
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = good;
    for (int flips = 0; flips < 3; ++flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    const auto loaded = corpus_from_snapshot_bytes(bytes);  // must not crash
    // Garbled input that still parses must yield a corpus that validates.
    if (loaded) {
      EXPECT_TRUE(loaded->validate().has_value());
    }
  }
}

}  // namespace
}  // namespace orrimund

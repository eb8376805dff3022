/*
 * Exercises CorpusIndex: upserting a record with chunk inputs, tombstoning the record's earlier
 * rows, and keeping the forward and reverse identity maps, record versions and offsets in step
 * with the row table. It also covers lookups by ID, rebuilding an index from CorpusParts,
 * load-time validation, counter saturation, size accounting and installing compacted rows. The
 * helpers render the identity maps and tombstone flags as plain lists, so expectations read as
 * short literals. The fixture owns one corpus "c", and its upsert helper returns the chunk IDs
 * that each write assigns. The load tests build CorpusParts by hand to feed from_parts gaps,
 * duplicates and inconsistent identities.
 */
#include "core/corpus/corpus_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orrimund {
namespace {

// Used as an out-of-range lookup ID, as an ID too large to map, and as a counter that is already
// at its limit.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

RecordId rid(std::string_view text) {
  return RecordId::create(text).value();
}

Record make_record(std::string_view id) {
  // A record of type "Doc" with no fields and an empty optional last member, so only its ID
  // matters to the index.
  return Record{rid(id), RecordType::create("Doc").value(), {}, std::nullopt};
}

CorpusChunkInput make_chunk(std::string_view key, std::string text = "",
                            MetadataMap metadata = {}) {
  return CorpusChunkInput{ChunkKey::create(key).value(), std::move(text), std::move(metadata)};
}

// Each key gets the text "text of <key>", so key "a" yields "text of a", which the supersede test
// reads back from row 2.
std::vector<CorpusChunkInput> make_chunks(std::initializer_list<std::string_view> keys) {
  std::vector<CorpusChunkInput> chunks;
  for (std::string_view key : keys)
    chunks.push_back(make_chunk(key, "text of " + std::string(key)));
  return chunks;
}

ChunkIdentity identity(std::string_view record, std::string_view key) {
  return ChunkIdentity{rid(record), ChunkKey::create(key).value()};
}

// "r/a=2" for each forward entry, in map order.
std::vector<std::string> forward_entries(const CorpusIndex& corpus) {
  std::vector<std::string> out;
  // The tests rely on this order being by record ID and then by chunk key; for example, "q/d"
  // lists before "r/e" and "rr/c".
  for (const auto& [id, chunk_id] : corpus.chunk_identities()) {
    out.push_back(id.record_id.as_str() + "/" + id.chunk_key.as_str() + "=" +
                  std::to_string(chunk_id));
  }
  return out;
}

// "2=r/a" for each reverse entry, in map order.
std::vector<std::string> reverse_entries(const CorpusIndex& corpus) {
  std::vector<std::string> out;
  // The reverse map lists entries in ascending chunk ID order.
  for (const auto& [chunk_id, id] : corpus.chunk_identities_by_id()) {
    out.push_back(std::to_string(chunk_id) + "=" + id.record_id.as_str() + "/" +
                  id.chunk_key.as_str());
  }
  return out;
}

// Flags are indexed by row offset, not by chunk ID; the two differ once rows have been compacted
// or loaded with gaps.
std::vector<bool> deleted_flags(const CorpusIndex& corpus) {
  std::vector<bool> out;
  for (const StoredChunk& row : corpus.chunks())
    out.push_back(row.deleted);
  return out;
}

// Every member, compared one by one.
void expect_same_state(const CorpusIndex& a, const CorpusIndex& b) {
  EXPECT_EQ(a.corpus_id(), b.corpus_id());
  EXPECT_EQ(a.record_store(), b.record_store());
  EXPECT_EQ(a.chunks(), b.chunks());
  EXPECT_EQ(a.chunk_id_universe(), b.chunk_id_universe());
  // Offsets are compared slot by slot because the offset map is only reachable through offset_of.
  for (uint64_t id = 0; id < a.chunk_id_universe(); ++id)
    EXPECT_EQ(a.offset_of(id), b.offset_of(id));
  EXPECT_EQ(a.active_offsets(), b.active_offsets());
  EXPECT_EQ(a.generation(), b.generation());
  EXPECT_EQ(a.chunk_identities(), b.chunk_identities());
  EXPECT_EQ(a.chunk_identities_by_id(), b.chunk_identities_by_id());
  EXPECT_EQ(a.next_chunk_id(), b.next_chunk_id());
  EXPECT_EQ(a.record_versions(), b.record_versions());
}

// Copies only the stored inputs that from_parts takes. Offsets, record versions and the next chunk
// ID are left out, so a load has to derive them again from the rows.
CorpusParts parts_of(const CorpusIndex& corpus) {
  CorpusParts parts{
      corpus.corpus_id(), corpus.generation(), corpus.record_store(), corpus.chunks(), {}};
  for (const auto& [id, chunk_id] : corpus.chunk_identities()) {
    parts.chunk_identities.emplace_back(id, chunk_id);
  }
  return parts;
}

// A row with empty text and empty metadata. It is live unless stated otherwise, and its version
// defaults to 1.
StoredChunk row(uint64_t chunk_id, std::string document_id, bool deleted = false,
                uint64_t version = 1) {
  return StoredChunk{chunk_id, std::move(document_id), "", {}, deleted, version};
}

// The corpus ID defaults to "c" to match the index; a test passes another ID to produce a
// store/index mismatch.
RecordStore store_of(std::initializer_list<std::string_view> ids, std::string_view corpus = "c") {
  RecordStore store(CorpusId::create(corpus).value());
  for (std::string_view id : ids)
    EXPECT_TRUE(store.upsert(make_record(id)));
  return store;
}

class CorpusIndexTest : public ::testing::Test {
 protected:
  // Returns the chunk IDs assigned in input order. On failure it yields an empty vector after a
  // failed expectation, so later checks fail rather than abort; gtest only evaluates the streamed
  // error when the expectation fails.
  std::vector<uint64_t> upsert(std::string_view id, std::initializer_list<std::string_view> keys) {
    auto ids = corpus_.upsert(make_record(id), {}, make_chunks(keys));
    EXPECT_TRUE(ids.has_value()) << ids.error().display();
    return ids.value_or(std::vector<uint64_t>{});
  }

  // A fresh corpus for each test, with ID "c" and no records.
  CorpusIndex corpus_{CorpusId::create("c").value()};
};

TEST_F(CorpusIndexTest, NewCorpusIsEmpty) {
  EXPECT_EQ(corpus_.generation(), 0u);
  EXPECT_EQ(corpus_.next_chunk_id(), 0u);
  EXPECT_EQ(corpus_.chunk_id_universe(), 0u);
  EXPECT_EQ(corpus_.record_store().corpus_id().as_str(), "c");
  // An empty corpus already passes validation.
  EXPECT_TRUE(corpus_.validate());
}

// The first write assigns IDs 0 and 1 at generation 1. The rewrite with only "a" tombstones both
// old rows and takes ID 2. Generation and the record's version both become 2, and next_chunk_id
// becomes 3. Key "b" is absent from the new generation, so its identity is gone.
TEST_F(CorpusIndexTest, ReupsertSupersedesTheRecordsChunks) {
  EXPECT_EQ(upsert("r", {"a", "b"}), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(corpus_.generation(), 1u);
  EXPECT_EQ(upsert("r", {"a"}), (std::vector<uint64_t>{2}));

  EXPECT_EQ(deleted_flags(corpus_), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(corpus_.active_offsets(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(forward_entries(corpus_), (std::vector<std::string>{"r/a=2"}));
  EXPECT_EQ(reverse_entries(corpus_), (std::vector<std::string>{"2=r/a"}));
  const StoredChunk& live = corpus_.chunks()[2];
  // Field order is chunk ID, document ID, text, metadata, deleted, version; the version here is
  // the record's new version 2.
  EXPECT_EQ(live, (StoredChunk{2, "r", "text of a", {}, false, 2}));
  EXPECT_EQ(corpus_.record_versions().at("r"), 2u);
  EXPECT_EQ(corpus_.generation(), 2u);
  EXPECT_EQ(corpus_.next_chunk_id(), 3u);
  EXPECT_EQ(corpus_.chunk_id_for_identity(identity("r", "a")), 2u);
  EXPECT_EQ(corpus_.chunk_id_for_identity(identity("r", "b")), std::nullopt);
  EXPECT_TRUE(corpus_.validate());
}

TEST_F(CorpusIndexTest, SupersedeLeavesOtherRecordsAlone) {
  upsert("r", {"a", "b"});  // rows 0, 1
  upsert("rr", {"c"});      // row 2: a record ID that extends "r"
  upsert("q", {"d"});       // row 3
  upsert("r", {"e"});       // row 4
  // Only r's rows 0 and 1 are tombstoned; rr's row 2 survives even though its ID starts with "r".
  EXPECT_EQ(deleted_flags(corpus_), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(corpus_.active_offsets(), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(forward_entries(corpus_), (std::vector<std::string>{"q/d=3", "r/e=4", "rr/c=2"}));
  EXPECT_EQ(reverse_entries(corpus_), (std::vector<std::string>{"2=rr/c", "3=q/d", "4=r/e"}));
  EXPECT_EQ(corpus_.record_versions().at("r"), 2u);
  EXPECT_EQ(corpus_.record_versions().at("rr"), 1u);
  EXPECT_TRUE(corpus_.validate());
}

TEST_F(CorpusIndexTest, RecordWithoutChunksKeepsOnlyItsRecord) {
  upsert("r", {"a", "b"});
  // A write with no chunks still tombstones the old rows and advances generation and version, but
  // it keeps the record in the store.
  EXPECT_EQ(upsert("r", {}), std::vector<uint64_t>{});
  EXPECT_EQ(deleted_flags(corpus_), (std::vector<bool>{true, true}));
  EXPECT_TRUE(corpus_.active_offsets().empty());
  EXPECT_TRUE(corpus_.chunk_identities().empty());
  EXPECT_TRUE(corpus_.chunk_identities_by_id().empty());
  EXPECT_NE(corpus_.record_store().get("r"), nullptr);
  EXPECT_EQ(corpus_.generation(), 2u);
  EXPECT_EQ(corpus_.record_versions().at("r"), 2u);
  EXPECT_TRUE(corpus_.validate());
}

// The chunk's own metadata is laid over the projected map. For chunk a, year becomes 2021, page 3
// is added and lang "en" is kept. Chunk b, which has no metadata of its own, gets the projected
// map unchanged.
TEST_F(CorpusIndexTest, ChunkMetadataOverridesProjectedMetadata) {
  MetadataMap projected;
  projected.insert_or_assign("lang", MetadataValue::string("en"));
  projected.insert_or_assign("year", MetadataValue::integer(2020));
  MetadataMap own;
  own.insert_or_assign("year", MetadataValue::integer(2021));
  own.insert_or_assign("page", MetadataValue::integer(3));
  std::vector<CorpusChunkInput> chunks;
  chunks.push_back(make_chunk("a", "x", own));
  chunks.push_back(make_chunk("b", "y"));
  ASSERT_TRUE(corpus_.upsert(make_record("r"), projected, std::move(chunks)));

  MetadataMap merged = projected;
  merged.insert_or_assign("year", MetadataValue::integer(2021));
  merged.insert_or_assign("page", MetadataValue::integer(3));
  EXPECT_EQ(corpus_.chunks()[0].metadata, merged);
  EXPECT_EQ(corpus_.chunks()[1].metadata, projected);
}

TEST_F(CorpusIndexTest, FailedUpsertChangesNothing) {
  upsert("r", {"a", "b"});
  Record bad = make_record("r");
  // A NaN field makes the record fail canonical value checks.
  bad.fields.insert_or_assign(FieldName::create("x").value(),
                              RecordValue::f64(std::numeric_limits<double>::quiet_NaN()));
  // Keys k0 to k18 followed by a second k5, making 20 keys whose only repeat is the last one.
  const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 19; ++i)
      out.push_back(std::string("k").append(std::to_string(i)));
    out.push_back("k5");
    return out;
  }();

  struct Case {
    const char* name;
    Record record;
    std::vector<CorpusChunkInput> chunks;
    const char* error;
  };
  std::vector<Case> cases;
  // This input has a bad value and a repeated key, and the value error is the one reported.
  cases.push_back({"non-canonical value, checked before keys", bad, make_chunks({"a", "a"}),
                   "invalid canonical record value at 'x': non-finite floating-point values are "
                   "not canonical"});
  // With x, y, y, x, the key reported is y, whose repeat appears first when scanning in input
  // order.
  cases.push_back({"first repeat in input order", make_record("r"),
                   make_chunks({"x", "y", "y", "x"}),
                   "invalid ChunkKey 'y': must be unique within one record generation"});
  cases.push_back({"repeat among many chunks",
                   make_record("r"),
                   {},
                   "invalid ChunkKey 'k5': must be unique within one record generation"});
  // Fills the chunks of the case just pushed, the "repeat among many chunks" case.
  for (const std::string& key : names)
    cases.back().chunks.push_back(make_chunk(key));
  // Repeated keys are rejected for a record that is not yet in the store too.
  cases.push_back({"new record with repeated keys", make_record("s"), make_chunks({"a", "a"}),
                   "invalid ChunkKey 'a': must be unique within one record generation"});

  for (Case& c : cases) {
    // A full copy is taken before each attempt, so expect_same_state can show that even generation
    // and next ID stay untouched.
    const CorpusIndex before = corpus_;
    auto result = corpus_.upsert(std::move(c.record), {}, std::move(c.chunks));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
    expect_same_state(corpus_, before);
  }
}

TEST_F(CorpusIndexTest, RemovesOnlyTheNamedRecordsIdentities) {
  upsert("a", {"k1", "k2"});
  upsert("ab", {"k"});
  upsert("b", {"k"});
  // Removes the identities of "a" only. Those of "ab" stay, which shows that matching is by whole
  // record ID.
  corpus_.remove_chunk_identities_for_record(rid("a"));
  EXPECT_EQ(forward_entries(corpus_), (std::vector<std::string>{"ab/k=2", "b/k=3"}));
  EXPECT_EQ(reverse_entries(corpus_), (std::vector<std::string>{"2=ab/k", "3=b/k"}));
  // Removing identities neither tombstones rows nor drops the record from the store.
  EXPECT_EQ(deleted_flags(corpus_), (std::vector<bool>{false, false, false, false}));
  EXPECT_NE(corpus_.record_store().get("a"), nullptr);
}

TEST_F(CorpusIndexTest, HydratesLiveRowsOnly) {
  upsert("r", {"a"});  // ID 0, superseded below
  upsert("r", {"a"});  // ID 1
  // IDs are 0 (tombstoned), 99 (never assigned), 1 (live, asked for twice) and kMax.
  const uint64_t ids[] = {0, 99, 1, 1, kMax};
  // The result has one entry per requested ID, in order: null for a tombstoned, unknown or
  // out-of-range ID, otherwise a pointer to the row.
  std::vector<const StoredChunk*> rows = corpus_.hydrate_chunks(ids);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], nullptr);
  EXPECT_EQ(rows[1], nullptr);
  ASSERT_NE(rows[2], nullptr);
  EXPECT_EQ(rows[2]->chunk_id, 1u);
  // A repeated ID resolves to the very same row pointer.
  EXPECT_EQ(rows[3], rows[2]);
  EXPECT_EQ(rows[4], nullptr);
  // chunk_row does not look at the tombstone.
  ASSERT_NE(corpus_.chunk_row(0), nullptr);
  EXPECT_TRUE(corpus_.chunk_row(0)->deleted);

  const RecordId records[] = {rid("missing"), rid("r")};
  // Records are looked up the same way: one entry per ID, null when absent.
  std::vector<const Record*> hydrated = corpus_.hydrate_records(records);
  ASSERT_EQ(hydrated.size(), 2u);
  EXPECT_EQ(hydrated[0], nullptr);
  ASSERT_NE(hydrated[1], nullptr);
  EXPECT_EQ(hydrated[1]->id.as_str(), "r");
}

TEST_F(CorpusIndexTest, FromPartsRebuildsTheSameState) {
  upsert("r", {"a", "b"});
  upsert("s", {"c"});
  upsert("r", {"b"});
  // The corpus being rebuilt holds rows 0 to 3, with 0 and 1 tombstoned by r's rewrite.
  auto loaded = CorpusIndex::from_parts(parts_of(corpus_));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same_state(*loaded, corpus_);
  // The loaded copy keeps accepting writes where the original would.
  EXPECT_EQ(loaded->upsert(make_record("s"), {}, make_chunks({"d"})).value(),
            (std::vector<uint64_t>{4}));
  // The loaded copy gives ID 4, one past the highest row ID 3, and tombstones s's old row at
  // offset 2, leaving offsets 3 and 4 active.
  EXPECT_EQ(loaded->active_offsets(), (std::vector<uint64_t>{3, 4}));

  // Versions are derived from rows, so a record whose only write had no
  // chunks has no version after a load.
  upsert("t", {});
  auto reloaded = CorpusIndex::from_parts(parts_of(corpus_));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().display();
  EXPECT_EQ(corpus_.record_versions().count("t"), 1u);
  EXPECT_EQ(reloaded->record_versions().count("t"), 0u);
  EXPECT_NE(reloaded->record_store().get("t"), nullptr);
}

TEST(CorpusIndexLoadTest, DerivesOffsetsVersionsAndNextIdFromRows) {
  // IDs with gaps, a deleted row carrying the record's highest version, and
  // two rows sharing an ID (the later one wins the slot).
  CorpusParts parts{
      CorpusId::create("c").value(),
      7,
      store_of({"r", "s"}),
      {row(4, "r", true, 5), row(1, "s", false, 2), row(2, "r", false, 3), row(1, "s", false, 4)},
      {{identity("r", "a"), 2}, {identity("s", "b"), 1}}};
  // Traced from the rows: the highest ID is 4, so next ID and universe are 5. ID 1 maps to offset
  // 3, the later row. ID 4 maps to offset 0 although that row is deleted. Offsets 1, 2 and 3 are
  // live. Versions take each record's maximum over all rows, deleted rows included: r is max(5, 3)
  // and s is max(2, 4). Generation is taken from the parts as given.
  auto corpus = CorpusIndex::from_parts(std::move(parts));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().display();
  EXPECT_EQ(corpus->generation(), 7u);
  EXPECT_EQ(corpus->next_chunk_id(), 5u);
  EXPECT_EQ(corpus->chunk_id_universe(), 5u);
  EXPECT_EQ(corpus->offset_of(0), std::nullopt);
  EXPECT_EQ(corpus->offset_of(1), 3u);
  EXPECT_EQ(corpus->offset_of(2), 2u);
  EXPECT_EQ(corpus->offset_of(3), std::nullopt);
  EXPECT_EQ(corpus->offset_of(4), 0u);
  EXPECT_EQ(corpus->active_offsets(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(corpus->record_versions(), (CorpusIndex::RecordVersions{{"r", 5}, {"s", 4}}));
}

TEST(CorpusIndexLoadTest, SupersedesLiveRowsWhereverTheyLie) {
  // A stored corpus whose record r has live rows on both sides of s's row.
  CorpusParts parts{CorpusId::create("c").value(),
                    3,
                    store_of({"r", "s"}),
                    {row(0, "r"), row(1, "s"), row(2, "r"), row(3, "s", true)},
                    {{identity("r", "a"), 0}, {identity("r", "b"), 2}, {identity("s", "c"), 1}}};
  auto corpus = CorpusIndex::from_parts(std::move(parts));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().display();
  // Returns the offsets it tombstoned: both of r's live rows, even though s's row lies between
  // them.
  EXPECT_EQ(corpus->tombstone_record_rows("r"), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(corpus->active_offsets(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(deleted_flags(*corpus), (std::vector<bool>{true, false, true, true}));
  // A second call finds nothing live left to tombstone.
  EXPECT_TRUE(corpus->tombstone_record_rows("r").empty());

  ASSERT_TRUE(corpus->upsert(make_record("s"), {}, make_chunks({"c"})));
  // s's rows all carry version 1, so the rewrite gets version 2 and the next ID 4. The write also
  // tombstones s's live row at offset 1 and raises generation from 3 to 4.
  EXPECT_EQ(corpus->chunks().back(), (StoredChunk{4, "s", "text of c", {}, false, 2}));
  EXPECT_EQ(corpus->active_offsets(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(corpus->generation(), 4u);
}

TEST(CorpusIndexLoadTest, RefusesARepeatedIdentity) {
  // The same duplicate is worded differently depending on the IdentitySource passed to from_parts.
  const std::pair<CorpusIndex::IdentitySource, const char*> sources[] = {
      {CorpusIndex::IdentitySource::CorpusSnapshot,
       "invalid index format: canonical corpus repeats chunk identity r/a"},
      {CorpusIndex::IdentitySource::RecordPayload,
       "invalid index format: canonical record payload repeats chunk identity r/a"},
  };
  for (const auto& [source, message] : sources) {
    CorpusParts parts{CorpusId::create("c").value(),
                      0,
                      store_of({"r"}),
                      {row(0, "r"), row(1, "r")},
                      {{identity("r", "a"), 0}, {identity("r", "a"), 1}}};
    auto corpus = CorpusIndex::from_parts(std::move(parts), source);
    ASSERT_FALSE(corpus.has_value());
    EXPECT_EQ(corpus.error().display(), message);
  }
}

TEST(CorpusIndexLoadTest, ValidateReportsTheFirstFault) {
  using Pairs = std::vector<std::pair<ChunkIdentity, uint64_t>>;
  struct Case {
    const char* name;
    std::string store_corpus;
    std::vector<StoredChunk> rows;
    Pairs pairs;
    const char* error;  // "" when valid
  };
  // Each case loads into a corpus "c" whose store holds records r and s, built under the case's
  // corpus ID.
  const Case cases[] = {
      {"consistent",
       "c",
       {row(0, "r"), row(1, "r")},
       {{identity("r", "a"), 0}, {identity("r", "b"), 1}},
       ""},
      {"live row without identity is allowed",
       "c",
       {row(0, "r"), row(1, "r")},
       {{identity("r", "a"), 0}},
       ""},
      {"record store of another corpus",
       "d",
       {row(0, "r")},
       {{identity("r", "a"), 0}},
       "invalid index format: canonical record corpus does not match the index corpus"},
      {"identity of a missing record",
       "c",
       {row(0, "q")},
       {{identity("q", "a"), 0}},
       "invalid index format: chunk identity q/a references a missing canonical record"},
      {"ID beyond the table",
       "c",
       {row(0, "r")},
       {{identity("r", "a"), 9}},
       "invalid index format: chunk identity r/a references unavailable internal chunk ID 9"},
      {"ID in a gap of the table",
       "c",
       {row(0, "r"), row(2, "r")},
       {{identity("r", "a"), 1}},
       "invalid index format: chunk identity r/a references unavailable internal chunk ID 1"},
      {"deleted row",
       "c",
       {row(0, "r", true)},
       {{identity("r", "a"), 0}},
       "invalid index format: chunk identity r/a does not resolve to its active canonical "
       "record"},
      {"row of another record",
       "c",
       {row(0, "s")},
       {{identity("r", "a"), 0}},
       "invalid index format: chunk identity r/a does not resolve to its active canonical "
       "record"},
      // Two identities for one ID: the later pair owns the reverse entry, so
      // the message depends on which identity sorts first.
      {"shared ID, later pair sorts first",
       "c",
       {row(0, "r")},
       {{identity("r", "b"), 0}, {identity("r", "a"), 0}},
       "invalid index format: multiple external chunk identities resolve to internal chunk ID 0"},
      {"shared ID, earlier pair sorts first",
       "c",
       {row(0, "r")},
       {{identity("r", "a"), 0}, {identity("r", "b"), 0}},
       "invalid index format: reverse identity mapping is missing for internal chunk ID 0"},
  };
  for (const Case& c : cases) {
    RecordStore store = store_of({"r", "s"}, c.store_corpus);
    CorpusParts parts{CorpusId::create("c").value(), 0, store, c.rows, c.pairs};
    auto corpus = CorpusIndex::from_parts(std::move(parts));
    // A successful load converts to true and is compared as "".
    EXPECT_EQ(corpus ? "" : corpus.error().display(), c.error) << c.name;
  }

  // The store is built straight from a map whose key "r" holds a record with ID "x"; from_parts
  // rejects the mismatch by key.
  RecordStore::Records mismatched;
  mismatched.emplace(rid("r"), make_record("x"));
  auto corpus =
      CorpusIndex::from_parts(CorpusParts{CorpusId::create("c").value(),
                                          0,
                                          RecordStore(CorpusId::create("c").value(), mismatched),
                                          {},
                                          {}});
  ASSERT_FALSE(corpus.has_value());
  EXPECT_EQ(corpus.error().display(),
            "invalid canonical record value at 'r': record map key does not match the embedded "
            "RecordId");
}

// Every ID listed here, down to 2^61, is rejected. The message counts from zero, so "chunk 1" is
// the row at offset 1, and that row is checked even though it is deleted.
TEST(CorpusIndexLoadTest, RefusesChunkIdsTooLargeToMap) {
  const std::pair<uint64_t, const char*> cases[] = {
      {kMax,
       "invalid index format: internal chunk ID 18446744073709551615 of chunk 1 is too "
       "large to map"},
      {kMax - 1,
       "invalid index format: internal chunk ID 18446744073709551614 of chunk 1 is too "
       "large to map"},
      {uint64_t{1} << 61,
       "invalid index format: internal chunk ID 2305843009213693952 of chunk 1 "
       "is too large to map"},
  };
  for (const auto& [chunk_id, message] : cases) {
    CorpusParts parts{CorpusId::create("c").value(),
                      0,
                      store_of({"r"}),
                      {row(0, "r"), row(chunk_id, "r", true), row(3, "r")},
                      {}};
    auto corpus = CorpusIndex::from_parts(std::move(parts));
    ASSERT_FALSE(corpus.has_value());
    EXPECT_EQ(corpus.error().display(), message);
  }
}

// The generation and the only row's version start at kMax; an upsert leaves both at kMax instead
// of wrapping to zero.
TEST(CorpusIndexLoadTest, CountersSaturate) {
  CorpusParts parts{CorpusId::create("c").value(),
                    kMax,
                    store_of({"r"}),
                    {row(0, "r", false, kMax)},
                    {{identity("r", "a"), 0}}};
  auto corpus = CorpusIndex::from_parts(std::move(parts));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().display();
  EXPECT_EQ(corpus->next_record_version("r"), kMax);
  ASSERT_TRUE(corpus->upsert(make_record("r"), {}, make_chunks({"a"})));
  EXPECT_EQ(corpus->generation(), kMax);
  EXPECT_EQ(corpus->chunks().back().version, kMax);
  EXPECT_EQ(corpus->record_versions().at("r"), kMax);
}

TEST_F(CorpusIndexTest, EstimatesItsSizes) {
  MetadataMap metadata;
  metadata.insert_or_assign("lang", MetadataValue::string("en"));  // 4 + 2
  std::vector<CorpusChunkInput> chunks;
  chunks.push_back(make_chunk("k1", "hello", metadata));
  chunks.push_back(make_chunk("k2", "abc"));
  ASSERT_TRUE(corpus_.upsert(make_record("rec"), {}, std::move(chunks)));
  upsert("rec", {"k3"});  // rows: 3, active: 1, universe: 3, identities: rec/k3
  // Three rows give 3 × 8 bytes of chunk IDs and of versions, 3 tombstone bytes and 3 × "rec" for
  // document IDs. Texts are "hello", "abc" and "text of k3". 3 + 2 + 8 is the lengths of rec and
  // k3 plus eight bytes for the ID, taken twice.
  EXPECT_EQ(corpus_.size_estimate(), (CorpusSizeEstimate{
                                         .chunk_ids = 24,
                                         .document_ids = 9,
                                         .texts = 5 + 3 + 10,
                                         .metadata = 6,
                                         .tombstones = 3,
                                         .versions = 24,
                                         .offsets = 8 + 48,
                                         .record_store = 1 + 3 + 3,
                                         .chunk_identities = 2 * (3 + 2 + 8),
                                     }));
}

// The store holds rec and bare, so records is 2 even though bare has no rows.
TEST_F(CorpusIndexTest, ChunkStatsChargeEachRowItsShareOfTheEstimate) {
  MetadataMap metadata;
  metadata.insert_or_assign("lang", MetadataValue::string("en"));  // 4 + 2
  std::vector<CorpusChunkInput> chunks;
  chunks.push_back(make_chunk("k1", "hello", metadata));
  ASSERT_TRUE(corpus_.upsert(make_record("rec"), {}, std::move(chunks)));
  upsert("bare", {});
  upsert("rec", {"k2"});  // text "text of k2"; the first row is tombstoned
  // Each row: 17 fixed (chunk ID, tombstone, version), then its document ID,
  // text and metadata, then the caller's vector bytes.
  EXPECT_EQ(corpus_.chunk_stats(), (ChunkStats{.records = 2,
                                               .live_chunks = 1,
                                               .dead_chunks = 1,
                                               .live_bytes = 17 + 3 + 10,
                                               .dead_bytes = 17 + 3 + 5 + 6,
                                               .generation = 3}));
  // The argument adds 12 vector bytes to each row's share, live and dead alike.
  const ChunkStats with_vectors = corpus_.chunk_stats(12);
  EXPECT_EQ(with_vectors.live_bytes, 17 + 3 + 10 + 12u);
  EXPECT_EQ(with_vectors.dead_bytes, 17 + 3 + 5 + 6 + 12u);
}

// After these writes only ID 3 is live: r's first rows are tombstoned by its rewrite, and s's row
// by its empty write.
TEST_F(CorpusIndexTest, InstallsCompactedRows) {
  upsert("r", {"a", "b"});  // IDs 0, 1
  upsert("s", {"c"});       // ID 2
  upsert("r", {"b"});       // ID 3
  upsert("s", {});          // supersedes 2
  const CorpusIndex before = corpus_;
  std::vector<StoredChunk> live;
  for (uint64_t offset : corpus_.active_offsets())
    live.push_back(corpus_.chunks()[offset]);
  // Only the row table changes. Identities, versions, next ID and generation keep their old
  // values, and ID 3 moves to offset 0.
  corpus_.install_compacted_rows(std::move(live));

  EXPECT_EQ(corpus_.chunks().size(), 1u);
  EXPECT_EQ(corpus_.chunk_id_universe(), 4u);
  EXPECT_EQ(corpus_.offset_of(3), 0u);
  for (uint64_t id : {0, 1, 2})
    EXPECT_EQ(corpus_.offset_of(id), std::nullopt) << id;
  EXPECT_EQ(corpus_.active_offsets(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(corpus_.chunk_identities(), before.chunk_identities());
  EXPECT_EQ(corpus_.record_versions(), before.record_versions());
  EXPECT_EQ(corpus_.next_chunk_id(), 4u);
  EXPECT_EQ(corpus_.generation(), before.generation());
  EXPECT_TRUE(corpus_.validate());
  // Rows of a compacted record are still found and superseded.
  EXPECT_EQ(upsert("r", {"b"}), (std::vector<uint64_t>{4}));
  EXPECT_EQ(deleted_flags(corpus_), (std::vector<bool>{true, false}));
  EXPECT_EQ(corpus_.active_offsets(), (std::vector<uint64_t>{1}));

  // With no rows left, the universe drops to 0 even though next_chunk_id had reached 4; the
  // universe follows the rows.
  corpus_.install_compacted_rows({});
  EXPECT_EQ(corpus_.chunk_id_universe(), 0u);
  EXPECT_TRUE(corpus_.active_offsets().empty());
}

}  // namespace
}  // namespace orrimund

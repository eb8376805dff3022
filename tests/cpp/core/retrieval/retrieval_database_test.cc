/*
 * Tests RetrievalDatabaseBuilder and the RetrievalDatabase it builds. The builder queues
 * chunk-less records until the first record with chunks fixes the vector dimension and creates the
 * index. It then replays the queue, and later records go straight to the index. A failed upsert
 * must keep earlier state, identifiers are checked before anything is kept, and build needs at
 * least one searchable record. The built database is searched whole or within a candidate scope,
 * looked up by chunk id including tombstones, and saved and reloaded.
 */
#include "core/retrieval/retrieval_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace orrimund {
namespace {

// Every builder uses corpus "corpus" and the cosine metric; only the encoding varies, so a test
// can pass an encoding the index cannot use.
RetrievalDatabaseBuilder make_builder(VectorEncoding encoding = VectorEncoding::F32) {
  return RetrievalDatabaseBuilder(CorpusId::create("corpus").value(), VectorMetric::Cosine,
                                  encoding);
}

Record record(const std::string& id) {
  // Content is "body " plus the id, letting tests confirm the stored record is the one given;
  // fields stay empty.
  return Record{RecordId::create(id).value(), RecordType::create("Note").value(), {}, "body " + id};
}

RecordChunkInput chunk(const std::string& key, std::vector<float> embedding,
                       const std::string& text = "") {
  // Chunk metadata is empty, and text defaults to empty for tests that only look at vectors.
  return {ChunkKey::create(key).value(), text, std::move(embedding), {}};
}

// Pass-through that gives a brace list of chunks a concrete vector type at the call site.
std::vector<RecordChunkInput> chunks(std::vector<RecordChunkInput> list) {
  return list;
}

MetadataMap meta(const std::string& key, MetadataValue value) {
  MetadataMap map;
  map.insert_or_assign(key, std::move(value));
  return map;
}

// Keeps hit order, so expectations check ranking as well as membership.
std::vector<uint64_t> hit_ids(const auto& hits) {
  std::vector<uint64_t> ids;
  for (const auto& hit : hits)
    ids.push_back(hit.chunk_id);
  return ids;
}

TEST(RetrievalDatabaseBuilderTest, RecordsBeforeTheFirstChunkAreReplayedWhenTheIndexIsCreated) {
  RetrievalDatabaseBuilder builder = make_builder();
  // With no chunk seen yet, records are accepted but yield no chunk ids and leave the dimension
  // unknown.
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(builder.upsert_record(record(id), meta("p", MetadataValue::integer(1)), {}).value(),
              std::vector<uint64_t>{});
    EXPECT_EQ(builder.dimension(), std::nullopt);
  }
  // The first chunks fix the dimension at 2 and take ids 0 and 1, so the replayed queued records
  // use no chunk ids.
  EXPECT_EQ(builder.upsert_record(record("d"), {}, chunks({chunk("x", {1, 0}), chunk("y", {0, 1})}))
                .value(),
            (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(builder.dimension(), 2u);

  // Chunk-less records go straight to the index from now on.
  EXPECT_EQ(builder.upsert_record(record("e"), {}, {}).value(), std::vector<uint64_t>{});
  const RetrievalDatabase database = std::move(builder).build().value();
  const CorpusIndex& corpus = database.index().corpus();
  EXPECT_EQ(corpus.record_store().records().size(), 5u);
  EXPECT_EQ(corpus.record_store().get("a")->content, "body a");
  EXPECT_EQ(corpus.chunks().size(), 2u);
  EXPECT_EQ(corpus.generation(), 5u);  // one per record
  // Only record d carried chunks, so every chunk row belongs to it.
  for (const StoredChunk& row : corpus.chunks())
    EXPECT_EQ(row.document_id, "d");
  EXPECT_EQ(corpus.corpus_id().as_str(), "corpus");
}

TEST(RetrievalDatabaseBuilderTest, AFailedFirstIndexingUpsertKeepsTheBuilderCollecting) {
  struct Case {
    const char* name;
    VectorEncoding encoding;
    std::vector<RecordChunkInput> chunks;
    std::string message;
  };
  // Each case fails the first upsert that carries chunks. BinaryQuantized fails because the
  // builder cannot create an index with that encoding.
  Case cases[] = {
      {"empty first embedding", VectorEncoding::F32, chunks({chunk("x", {})}),
       "missing embedding: embedding must contain at least one value; pass the vector produced "
       "by your embedding model"},
      {"second chunk of another length", VectorEncoding::F32,
       chunks({chunk("x", {1, 0}), chunk("y", {1, 0, 0})}),
       "invalid vector dimension: expected 2, got 3; use the same embedding model for indexing "
       "and queries"},
      {"repeated chunk key", VectorEncoding::F32, chunks({chunk("x", {1, 0}), chunk("x", {0, 1})}),
       "invalid ChunkKey 'x': must be unique within one record generation"},
      {"unusable encoding", VectorEncoding::BinaryQuantized, chunks({chunk("x", {1, 0})}),
       "unsupported vector encoding 'BinaryQuantized'"},
  };
  for (Case& c : cases) {
    RetrievalDatabaseBuilder builder = make_builder(c.encoding);
    // A record is queued first, so the test can show the failure does not drop it.
    ASSERT_TRUE(builder.upsert_record(record("queued"), {}, {}).has_value());
    const auto result = builder.upsert_record(record("r"), {}, std::move(c.chunks));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.message) << c.name;
    // No dimension survives the failure: the recovery below uses dimension 3, which a kept
    // dimension of 2 would refuse.
    EXPECT_EQ(builder.dimension(), std::nullopt) << c.name;
    // With this encoding every later chunked upsert would fail the same way, so the recovery check
    // is skipped.
    if (c.encoding == VectorEncoding::BinaryQuantized)
      continue;

    // The queued record is still there, and is replayed by the next success.
    EXPECT_EQ(builder.upsert_record(record("r"), {}, chunks({chunk("x", {0, 1, 0})})).value(),
              std::vector<uint64_t>{0})
        << c.name;
    const RetrievalDatabase database = std::move(builder).build().value();
    EXPECT_NE(database.index().corpus().record_store().get("queued"), nullptr) << c.name;
    // Generation 2 counts the replayed queued record plus r, so nothing of the failed attempt was
    // counted.
    EXPECT_EQ(database.index().corpus().generation(), 2u) << c.name;
  }
}

TEST(RetrievalDatabaseBuilderTest, RejectedRecordsAreNotQueued) {
  RetrievalDatabaseBuilder builder = make_builder();
  // A list holding an infinite float fails canonical validation, and the message gives the path as
  // x[0].
  Record bad = record("bad");
  bad.fields.insert_or_assign(FieldName::create("x").value(),
                              RecordValue::list({RecordValue::f64(INFINITY)}));
  const auto result = builder.upsert_record(std::move(bad), {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "invalid canonical record value at 'x[0]': non-finite floating-point values are not "
            "canonical");
  // This success replays the queue, so the absence of "bad" after build shows the refused record
  // was never queued.
  ASSERT_TRUE(builder.upsert_record(record("good"), {}, chunks({chunk("k", {1})})).has_value());
  const RetrievalDatabase database = std::move(builder).build().value();
  EXPECT_EQ(database.index().corpus().record_store().get("bad"), nullptr);
}

TEST(RetrievalDatabaseBuilderTest, LaterRecordsMustMatchTheEstablishedDimension) {
  RetrievalDatabaseBuilder builder = make_builder();
  ASSERT_TRUE(builder.upsert_record(record("a"), {}, chunks({chunk("k", {1, 0, 0})})));
  // An empty embedding is reported as a missing embedding, not as a dimension of 0.
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{1, 0},
       "invalid vector dimension: expected 3, got 2; use the same embedding model for indexing "
       "and queries"},
      {{},
       "missing embedding: embedding must contain at least one value; pass the vector "
       "produced by your embedding model"},
  };
  for (const auto& [embedding, message] : cases) {
    const auto result = builder.upsert_record(record("b"), {}, chunks({chunk("k", embedding)}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), message);
  }
  // Neither refusal changed the dimension fixed by record a.
  EXPECT_EQ(builder.dimension(), 3u);
}

TEST(RetrievalDatabaseBuilderTest, BuildNeedsASearchableRecord) {
  const std::string message =
      "missing embedding: at least one searchable document is required before building a "
      "retrieval database";
  // An empty builder and one holding only queued records get the same refusal, since neither has
  // created an index.
  RetrievalDatabaseBuilder empty = make_builder();
  EXPECT_EQ(std::move(empty).build().error().display(), message);
  RetrievalDatabaseBuilder queued_only = make_builder();
  ASSERT_TRUE(queued_only.upsert_record(record("a"), {}, {}).has_value());
  EXPECT_EQ(std::move(queued_only).build().error().display(), message);
}

TEST(RetrievalDatabaseBuilderTest, DocumentIdsFollowTheRecordIdRule) {
  // A 0-byte and a 600-byte id fall on either side of the 1-512 byte rule that documents share
  // with records.
  for (const std::string& id : {std::string(), std::string(600, 'x')}) {
    RetrievalDatabaseBuilder builder = make_builder();
    const auto result = builder.upsert_document({id, "text", {}}, {1, 0});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "invalid RecordId '" + id + "': must contain 1-512 UTF-8 bytes");
    // The valid two-value embedding did not fix the dimension, so the id is checked before the
    // index is created.
    EXPECT_EQ(builder.dimension(), std::nullopt);
  }
}

// Records from JSON carry identifiers as written; the builder refuses those
// that break their rules before it keeps anything of the record, whether it
// would queue the record or write it to the index.
TEST(RetrievalDatabaseBuilderTest, RecordIdentifiersAreCheckedBeforeAnythingIsKept) {
  // The pattern text that closes every RecordType and FieldName refusal below.
  const std::string pattern = "must match [A-Za-z_][A-Za-z0-9_]{0,63}";
  const std::string long_id(513, 'r');
  const std::string long_key(10000, 'k');
  RecordMap nested;
  // unchecked skips validation, as identifiers read from JSON do; the leading digit breaks the
  // pattern.
  nested.insert_or_assign(FieldName::unchecked("9lives"), RecordValue::i64(1));
  struct Case {
    const char* name;
    Record record;
    std::vector<RecordChunkInput> chunks;
    std::string message;
  };
  auto note = [](std::string id) {
    return Record{RecordId::unchecked(std::move(id)), RecordType::create("Note").value(), {}, {}};
  };
  auto with_field = [&](std::string name, RecordValue value) {
    Record record = note("bad");
    record.fields.insert_or_assign(FieldName::unchecked(std::move(name)), std::move(value));
    return record;
  };
  auto keyed = [](std::string key) {
    return RecordChunkInput{ChunkKey::unchecked(std::move(key)), "text", {1, 0}, {}};
  };
  // The cases cover every identifier kind, including a key nested in a map inside a list, and an
  // empty chunk key that follows a valid one. Validation must therefore reach every depth and
  // every chunk.
  Case cases[] = {
      {"empty record ID", note(""), {}, "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"long record ID",
       note(long_id),
       {},
       "invalid RecordId '" + long_id + "': must contain 1-512 UTF-8 bytes"},
      {"malformed record ID",
       note("\xff"),
       {},
       "invalid RecordId '\xff': must contain 1-512 UTF-8 bytes"},
      {"record type",
       Record{RecordId::create("bad").value(), RecordType::unchecked("not-a-type"), {}, {}},
       {},
       "invalid RecordType 'not-a-type': " + pattern},
      {"field name",
       with_field("two words", RecordValue::null()),
       {},
       "invalid FieldName 'two words': " + pattern},
      {"nested map key",
       with_field("x", RecordValue::list({RecordValue::map(nested)})),
       {},
       "invalid FieldName '9lives': " + pattern},
      {"empty chunk key", note("bad"), chunks({keyed("k"), keyed("")}),
       "invalid ChunkKey '': must contain 1-512 UTF-8 bytes"},
      {"long chunk key", note("bad"), chunks({keyed(long_key)}),
       "invalid ChunkKey '" + long_key + "': must contain 1-512 UTF-8 bytes"},
  };
  for (Case& c : cases) {
    // Before the index exists (the record would be queued or create it).
    RetrievalDatabaseBuilder fresh = make_builder();
    auto refused = fresh.upsert_record(c.record, {}, c.chunks);
    ASSERT_FALSE(refused.has_value()) << c.name;
    // Every identifier fault has kind InvalidIdentity, whichever identifier broke its rule.
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidIdentity) << c.name;
    EXPECT_EQ(refused.error().display(), c.message) << c.name;
    EXPECT_EQ(fresh.dimension(), std::nullopt) << c.name;

    // With an index: nothing of the record reaches it.
    RetrievalDatabaseBuilder indexing = make_builder();
    // A good record creates the index first, so the refused upsert would otherwise go straight to
    // it.
    ASSERT_TRUE(indexing.upsert_record(record("good"), {}, chunks({chunk("k", {0, 1})})));
    refused = indexing.upsert_record(std::move(c.record), {}, std::move(c.chunks));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().display(), c.message) << c.name;
    const RetrievalDatabase database = std::move(indexing).build().value();
    // Generation, record count and chunk count all stay at one. Even the valid first chunk of the
    // empty-chunk-key case was not kept.
    EXPECT_EQ(database.index().corpus().generation(), 1u) << c.name;
    EXPECT_EQ(database.index().corpus().record_store().records().size(), 1u) << c.name;
    EXPECT_EQ(database.index().total_chunk_count(), 1u) << c.name;
  }
}

TEST(RetrievalDatabaseBuilderTest, DocumentsBecomeRecordsWithOneFilterableChunk) {
  RetrievalDatabaseBuilder builder = make_builder();
  MetadataMap metadata = meta("lang", MetadataValue::string("en"));
  metadata.insert_or_assign("year", MetadataValue::integer(2024));
  // The document id becomes both the record id and the chunk key, and its text both the content
  // and the chunk text. Metadata goes to the chunk, not to record fields, and the record type is
  // "Document".
  ASSERT_EQ(builder.upsert_document({"doc 1", "red apples", metadata}, {1, 0}).value(),
            std::vector<uint64_t>{0});
  ASSERT_EQ(builder.upsert_document({"doc 2", "green pears", {}}, {0, 1}).value(),
            std::vector<uint64_t>{1});
  const RetrievalDatabase database = std::move(builder).build().value();

  const Record* stored = database.index().corpus().record_store().get("doc 1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->record_type.as_str(), "Document");
  EXPECT_TRUE(stored->fields.empty());
  EXPECT_EQ(stored->content, "red apples");
  const StoredChunk* row = database.chunk(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text, "red apples");
  EXPECT_EQ(row->metadata, metadata);
  EXPECT_EQ(database.index().corpus().chunk_id_for_identity(
                {RecordId::create("doc 1").value(), ChunkKey::create("doc 1").value()}),
            0u);

  // Query {0,1} is closer to doc 2, yet only doc 1 has lang "en", so the single hit shows the
  // filter reads chunk metadata.
  SearchQuery query{{0, 1}, Filter(filter::Equals{"lang", MetadataValue::string("en")}), 10};
  EXPECT_EQ(hit_ids(database.semantic_search(query).value()), std::vector<uint64_t>{0});
}

class RetrievalDatabaseTest : public ::testing::Test {
 protected:
  // Chunks 0 and 1 belong to a, chunk 2 to the first b and chunk 3 to the second b. Upserting b
  // again tombstones chunk 2 and takes a new id rather than reusing it.
  void SetUp() override {
    RetrievalDatabaseBuilder builder = make_builder();
    ASSERT_TRUE(builder.upsert_record(
        record("a"), meta("group", MetadataValue::string("one")),
        chunks({chunk("x", {1, 0}, "red apple"), chunk("y", {0.8f, 0.2f}, "green apple")})));
    ASSERT_TRUE(builder.upsert_record(record("b"), {}, chunks({chunk("x", {0, 1}, "blue sky")})));
    // Supersedes chunk 2.
    ASSERT_TRUE(
        builder.upsert_record(record("b"), {}, chunks({chunk("x", {0.1f, 1}, "grey sky")})));
    database_.emplace(std::move(builder).build().value());
  }

  const RetrievalDatabase& database() const { return *database_; }

  std::optional<RetrievalDatabase> database_;
};

TEST_F(RetrievalDatabaseTest, SearchesLiveChunksWholeOrWithinAScope) {
  // Cosine against {1,0} gives chunk 0 a score of 1, chunk 1 about 0.97 and chunk 3 about 0.10.
  // Tombstoned chunk 2 is left out.
  const SearchQuery query{{1, 0}, std::nullopt, 10};
  EXPECT_EQ(hit_ids(database().semantic_search(query).value()), (std::vector<uint64_t>{0, 1, 3}));

  HybridQuery hybrid;
  hybrid.text = "apple";
  hybrid.embedding = {0, 1};
  // Against {0,1} the vector ranking is 3, 1, 0, and "apple" appears only in chunks 0 and 1; the
  // combined order still puts 3 first.
  EXPECT_EQ(hit_ids(database().hybrid_search(hybrid).value()), (std::vector<uint64_t>{3, 1, 0}));

  const CorpusIndex& corpus = database().index().corpus();
  const std::vector<uint64_t> members = {1, 3};
  // A scope made by the corpus carries its corpus id and generation, and restricts hits to members
  // 1 and 3 while keeping their order.
  const CandidateScope scope = corpus.candidate_scope(members).value();
  EXPECT_EQ(hit_ids(database().semantic_search_in_candidates(query, scope).value()),
            (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(hit_ids(database().hybrid_search_in_candidates(hybrid, scope).value()),
            (std::vector<uint64_t>{3, 1}));

  // Same generation and members under another corpus id, which both scoped searches refuse as
  // stale.
  const CandidateScope foreign = CandidateScope::from_sorted_ids(
      CorpusId::create("other").value(), corpus.generation(), members, corpus.chunk_id_universe());
  EXPECT_EQ(database().semantic_search_in_candidates(query, foreign).error().kind(),
            ErrorKind::StaleCandidateScope);
  EXPECT_EQ(database().hybrid_search_in_candidates(hybrid, foreign).error().kind(),
            ErrorKind::StaleCandidateScope);
}

TEST_F(RetrievalDatabaseTest, ChunkLookupIgnoresTombstonesButNotUnknownIds) {
  // Superseded chunk 2 is still returned, marked deleted; ids from 4 up were never assigned and
  // give null.
  ASSERT_NE(database().chunk(2), nullptr);
  EXPECT_TRUE(database().chunk(2)->deleted);
  EXPECT_EQ(database().chunk(3)->text, "grey sky");
  EXPECT_EQ(database().chunk(4), nullptr);
  EXPECT_EQ(database().chunk(UINT64_MAX), nullptr);
}

TEST_F(RetrievalDatabaseTest, SavedDatabasesLoadWithTheirRecordState) {
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) / "retrieval_database_test";
  std::filesystem::remove_all(root);
  const auto saved = database().save(root);
  // Builds without persistence report "not implemented yet", and the test skips there rather than
  // failing.
  if (!saved && saved.error().display().find("not implemented yet") != std::string::npos)
    GTEST_SKIP() << "index persistence is not available in this build";
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  const RetrievalDatabase loaded = RetrievalDatabase::load(root).value();
  // The directory is removed before the checks, so the searches below run on the loaded database
  // without its files.
  std::filesystem::remove_all(root);

  const CorpusIndex& before = database().index().corpus();
  const CorpusIndex& after = loaded.index().corpus();
  EXPECT_EQ(after.corpus_id(), before.corpus_id());
  EXPECT_EQ(after.generation(), before.generation());
  EXPECT_EQ(after.record_store().records(), before.record_store().records());
  EXPECT_EQ(after.chunks(), before.chunks());
  // The dimension is restored by load, with no insert to fix it again.
  EXPECT_EQ(loaded.dimension(), 2u);
  const SearchQuery query{{1, 0}, std::nullopt, 10};
  EXPECT_EQ(hit_ids(loaded.semantic_search(query).value()),
            hit_ids(database().semantic_search(query).value()));
}

TEST(RetrievalDatabaseLoadTest, AMissingDirectoryIsAPersistenceError) {
  // A directory that does not exist fails with kind Persistence.
  const auto loaded = RetrievalDatabase::load("/nonexistent/orrimund/retrieval");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Persistence);
}

}  // namespace
}  // namespace orrimund

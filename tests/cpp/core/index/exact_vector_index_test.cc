/*
 * Tests ExactVectorIndex through its public calls: record upserts with chunk lists, deletions,
 * filtered and scoped vector search one query at a time or in batches, and decoding of stored
 * embeddings. Record writes move the corpus generation, though a delete that finds nothing does
 * not, and candidate scopes built at one generation are refused once it has moved. The main check
 * rebuilds each answer by brute force: it scores every active row that a filter matches through
 * the same store and encoding, sorts by score and chunk id, and compares hits and score bits with
 * the index. It then requires batch search to equal single searches.
 */
#include "core/index/exact_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/index/hybrid_search.h"
#include "core/numbered_name.h"

namespace orrimund {
namespace {

// Unwraps with value(), so every caller passes a configuration the index accepts; cosine with f32
// vectors unless told otherwise.
ExactVectorIndex make_index(uint64_t dimension, VectorMetric metric = VectorMetric::Cosine,
                            VectorEncoding encoding = VectorEncoding::F32) {
  return ExactVectorIndex::try_with_config(dimension, metric, encoding).value();
}

// A record of type Doc with no fields, enough to carry chunks under the given id.
Record record(const std::string& id) {
  return Record{RecordId::create(id).value(), RecordType::create("Doc").value(), {}, std::nullopt};
}

// The key must pass ChunkKey::create; text and metadata default to empty.
RecordChunkInput chunk(const std::string& key, std::vector<float> embedding,
                       const std::string& text = "", MetadataMap metadata = {}) {
  return {ChunkKey::create(key).value(), text, std::move(embedding), std::move(metadata)};
}

MetadataMap meta(const std::string& key, MetadataValue value) {
  MetadataMap map;
  map.insert_or_assign(key, std::move(value));
  return map;
}

// Takes auto so it serves both single-search hit lists and the per-query lists of a batch.
std::vector<uint64_t> ids_of(const auto& hits) {
  std::vector<uint64_t> ids;
  for (const auto& hit : hits)
    ids.push_back(hit.chunk_id);
  return ids;
}

std::vector<float> scores_of(const std::vector<SearchHit>& hits) {
  std::vector<float> scores;
  for (const SearchHit& hit : hits)
    scores.push_back(hit.score);
  return scores;
}

TEST(ExactVectorIndexTest, FailedUpsertsChangeNothing) {
  ExactVectorIndex index = make_index(2);
  // This first upsert sets the generation to 1, which every failed case below must leave as it is,
  // with no chunks stored.
  ASSERT_TRUE(index.upsert_record(record("r"), {}, {}).has_value());
  const char* wrong_length =
      "invalid vector dimension: expected 2, got {}; use the same embedding model for indexing "
      "and queries";
  struct Case {
    std::vector<std::pair<const char*, std::vector<float>>> chunks;
    std::string message;
  };
  const Case cases[] = {
      {{{"a", {1, 0}}, {"b", {1, 0, 0}}}, wrong_length},
      // The dimension is checked before the keys.
      {{{"a", {1, 0}}, {"a", {1}}}, wrong_length},
      {{{"a", {1, 0}}, {"a", {0, 1}}},
       "invalid ChunkKey 'a': must be unique within one record generation"},
  };
  for (const Case& c : cases) {
    std::vector<RecordChunkInput> chunks;
    for (const auto& [key, embedding] : c.chunks)
      chunks.push_back(chunk(key, embedding));
    // The wrong length in each message is that of the last chunk's embedding: 3 in the first case,
    // 1 in the second.
    std::string expected = c.message;
    if (const size_t at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, std::to_string(c.chunks.back().second.size()));
    }
    const auto result = index.upsert_record(record("r"), {}, std::move(chunks));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), expected);
    EXPECT_EQ(index.corpus().generation(), 1u);
    EXPECT_EQ(index.total_chunk_count(), 0u);
  }
  // A record field holding NaN is refused even when there are no chunks.
  Record bad = record("r");
  bad.fields.insert_or_assign(FieldName::create("x").value(), RecordValue::f64(NAN));
  EXPECT_EQ(index.upsert_record(std::move(bad), {}, {}).error().display(),
            "invalid canonical record value at 'x': non-finite floating-point values are not "
            "canonical");
}

TEST(ExactVectorIndexTest, ReupsertSupersedesChunksEverywhere) {
  ExactVectorIndex index = make_index(2);
  std::vector<RecordChunkInput> first;
  first.push_back(chunk("a", {1, 0}, "apple pie", meta("lang", MetadataValue::string("en"))));
  first.push_back(chunk("b", {0, 1}, "banana"));
  // Chunk ids count up from 0 across the whole index.
  EXPECT_EQ(index.upsert_record(record("r"), {}, std::move(first)).value(),
            (std::vector<uint64_t>{0, 1}));
  const uint64_t scope_ids[] = {0, 1};
  // The scope is built at generation 1, before the second upsert, and is used below to show it
  // goes stale.
  const CandidateScope scope = index.corpus().candidate_scope(scope_ids).value();

  std::vector<RecordChunkInput> second;
  second.push_back(chunk("a", {1, 1}, "cherry"));
  // The replacement chunk gets a fresh id 2; the superseded ids are not reused, and
  // total_chunk_count still counts them.
  EXPECT_EQ(index.upsert_record(record("r"), {}, std::move(second)).value(),
            std::vector<uint64_t>{2});
  EXPECT_EQ(index.live_chunk(0), nullptr);
  EXPECT_EQ(index.total_chunk_count(), 3u);
  EXPECT_EQ(index.active_chunk_count(), 1u);
  EXPECT_EQ(ids_of(index.search_vector_candidates({{1, 0}}, 10, nullptr).value()),
            std::vector<uint64_t>{2});
  // Text, metadata and vector entries of the superseded chunks must all be gone: neither old word
  // nor the old lang value finds anything.
  EXPECT_TRUE(keyword_search(index, "apple banana", 10, nullptr).value().empty());
  const Filter english = filter::Equals{"lang", MetadataValue::string("en")};
  EXPECT_TRUE(index.search_vector_candidates({{1, 0}}, 10, &english).value().empty());
  EXPECT_EQ(index.search_vector_in_candidates(scope, {{1, 0}}, 10, nullptr).error().display(),
            "stale candidate scope: expected corpus 'default' generation 2, got corpus "
            "'default' generation 1; rebuild the scope from the active index");
  EXPECT_TRUE(index.validate_record_state().has_value());

  // No chunks: the record stays, its chunks leave every search.
  EXPECT_TRUE(index.upsert_record(record("r"), {}, {}).has_value());
  EXPECT_EQ(index.active_chunk_count(), 0u);
  EXPECT_NE(index.corpus().record_store().get("r"), nullptr);
  // The empty upsert still moves the generation, from 2 to 3.
  EXPECT_EQ(index.corpus().generation(), 3u);
}

TEST(ExactVectorIndexTest, DeletionCountsRowsAndMovesTheGenerationOnlyOnChange) {
  ExactVectorIndex index = make_index(2);
  std::vector<RecordChunkInput> chunks;
  chunks.push_back(chunk("a", {1, 0}));
  chunks.push_back(chunk("b", {0, 1}));
  ASSERT_TRUE(index.upsert_record(record("r"), {}, std::move(chunks)).has_value());
  ASSERT_TRUE(index.upsert_record(record("empty"), {}, {}).has_value());
  // Deleting an unknown id returns 0 and leaves the generation at 2, its value after the two
  // upserts.
  EXPECT_EQ(index.delete_document("unknown"), 0u);
  EXPECT_EQ(index.corpus().generation(), 2u);
  EXPECT_EQ(index.delete_document(""), 0u);  // not a record ID: nothing, no error
  // The record "empty" exists, so deleting it is a change: it removes no chunks, hence 0, yet the
  // generation moves to 3.
  EXPECT_EQ(index.delete_document("empty"), 0u);
  EXPECT_EQ(index.corpus().generation(), 3u);
  EXPECT_EQ(index.delete_document("r"), 2u);
  // Deleted chunks become tombstones and still count in the total, while the record store is now
  // empty.
  EXPECT_EQ(index.tombstoned_chunk_count(), 2u);
  EXPECT_EQ(index.total_chunk_count(), 2u);
  EXPECT_EQ(index.corpus().record_store().size(), 0u);
}

TEST(ExactVectorIndexTest, ChunkMetadataOverridesProjectedMetadata) {
  ExactVectorIndex index = make_index(1, VectorMetric::DotProduct);
  MetadataMap projected = meta("source", MetadataValue::string("wiki"));
  projected.insert_or_assign("lang", MetadataValue::string("en"));
  std::vector<RecordChunkInput> chunks;
  // Chunk a's own lang de replaces the projected en; chunk b keeps both projected values, so
  // source matches two chunks and lang de only chunk 0.
  chunks.push_back(chunk("a", {1}, "", meta("lang", MetadataValue::string("de"))));
  chunks.push_back(chunk("b", {2}));
  ASSERT_TRUE(index.upsert_record(record("r"), projected, std::move(chunks)).has_value());
  const Filter wiki = filter::Equals{"source", MetadataValue::string("wiki")};
  EXPECT_EQ(index.search_vector_candidates({{1}}, 10, &wiki).value().size(), 2u);
  const Filter german = filter::Equals{"lang", MetadataValue::string("de")};
  EXPECT_EQ(ids_of(index.search_vector_candidates({{1}}, 10, &german).value()),
            std::vector<uint64_t>{0});
}

TEST(ExactVectorIndexTest, VectorScoresUnderEachMetric) {
  struct Case {
    VectorMetric metric;
    VectorEncoding encoding;
    std::vector<float> query;
    std::vector<float> expected;  // scores of (5, 0) and (0, 3), best first
    float tolerance;
  };
  // Under cosine, (2, 0) against the unit forms (1, 0) and (0, 1) gives 1 and 0; dot product gives
  // 2 × 5 = 10 and 0. Quantized encodings get a tolerance, while BF16 gets none because 5, 3 and 2
  // fit its mantissa; the zero query must score exactly 0 against both rows.
  const Case cases[] = {
      {VectorMetric::Cosine, VectorEncoding::F32, {2, 0}, {1, 0}, 0},
      {VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized, {2, 0}, {1, 0}, 1e-4f},
      {VectorMetric::Cosine, VectorEncoding::F16, {2, 0}, {1, 0}, 1e-3f},
      {VectorMetric::DotProduct, VectorEncoding::F32, {2, 0}, {10, 0}, 0},
      {VectorMetric::DotProduct, VectorEncoding::BF16, {2, 0}, {10, 0}, 0},
      {VectorMetric::Cosine, VectorEncoding::F32, {0, 0}, {0, 0}, 0},  // zero query
  };
  for (const Case& c : cases) {
    ExactVectorIndex index = make_index(2, c.metric, c.encoding);
    std::vector<RecordChunkInput> chunks;
    chunks.push_back(chunk("a", {5, 0}));
    chunks.push_back(chunk("b", {0, 3}));
    ASSERT_TRUE(index.upsert_record(record("r"), {}, std::move(chunks)).has_value());
    const std::vector<float> scores =
        scores_of(index.search_vector_candidates(c.query, 10, nullptr).value());
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_NEAR(scores[0], c.expected[0], c.tolerance);
    EXPECT_NEAR(scores[1], c.expected[1], c.tolerance);
  }
}

TEST(ExactVectorIndexTest, TiesGoToSmallerChunkIdsAndLimitsHold) {
  ExactVectorIndex index = make_index(2);
  std::vector<RecordChunkInput> chunks;
  // Ten identical vectors score exactly alike, so order falls to chunk id, 0 through 9.
  for (int i = 0; i < 10; ++i)
    chunks.push_back(chunk(test_support::numbered_name("k", i), {1, 1}));
  ASSERT_TRUE(index.upsert_record(record("r"), {}, std::move(chunks)).has_value());
  EXPECT_EQ(ids_of(index.search_vector_candidates({{1, 1}}, 1, nullptr).value()),
            std::vector<uint64_t>{0});
  EXPECT_EQ(ids_of(index.search_vector_candidates({{1, 1}}, 3, nullptr).value()),
            (std::vector<uint64_t>{0, 1, 2}));
  // A limit of 0 returns nothing, but the next line shows the query's dimension is still checked.
  EXPECT_TRUE(index.search_vector_candidates({{1, 1}}, 0, nullptr).value().empty());
  EXPECT_EQ(index.search_vector_candidates({{1}}, 0, nullptr).error().display(),
            "invalid vector dimension: expected 2, got 1; use the same embedding model for "
            "indexing and queries");
}

// Compares raw bits, so +0.0 against -0.0, which compare equal as floats, counts as a difference.
std::vector<uint32_t> bits_of(const std::vector<SearchHit>& hits) {
  std::vector<uint32_t> bits;
  for (const SearchHit& hit : hits)
    bits.push_back(std::bit_cast<uint32_t>(hit.score));
  return bits;
}

// A batch search must answer each query exactly as the search of that query
// alone: the same hits, in the same order, with the same score bits, with
// and without filters and scopes, at limits below and above the matches.
void expect_batches_match_single_searches(const ExactVectorIndex& index, std::mt19937& random) {
  const uint64_t dimension = index.dimension();
  std::normal_distribution<float> normal;
  // 37 queries of the index's dimension, drawn from a normal distribution.
  std::vector<float> values(37 * dimension);
  for (float& x : values)
    x = normal(random);
  // Two queries equal, so that their ties and ranks must agree too.
  std::copy_n(values.begin(), dimension, values.begin() + 5 * dimension);
  // The scope keeps active rows whose offset is not a multiple of 3, listed by chunk id in
  // ascending order.
  std::vector<uint64_t> scope_ids;
  for (uint64_t row : index.corpus().active_offsets()) {
    if (row % 3 != 0)
      scope_ids.push_back(index.corpus().chunks()[row].chunk_id);
  }
  std::sort(scope_ids.begin(), scope_ids.end());
  const CandidateScope scope = index.corpus().candidate_scope(scope_ids).value();
  // An equality filter and a range filter are tried beside no filter; both use n, which the caller
  // sets to 0 through 9.
  const Filter narrow = filter::Equals{"n", MetadataValue::integer(7)};
  const Filter checked = filter::Range{"n", MetadataValue::integer(2), MetadataValue::integer(8)};
  // The duplicated query 5 is only in the batch of 37; counts 1 and 3 check short batches.
  for (size_t count : {1u, 3u, 37u}) {
    const QueryBatch batch{values.data(), count, dimension};
    for (const Filter* f : {static_cast<const Filter*>(nullptr), &narrow, &checked}) {
      // At most 40 records of up to 3 chunks leave at most 120 active rows, so limit 1000 compares
      // whole result lists.
      for (uint64_t limit : {1u, 7u, 1000u}) {
        const auto all = index.search_vector_candidates_batch(batch, limit, f).value();
        const auto scoped = index.search_vector_in_candidates_batch(scope, batch, limit, f).value();
        ASSERT_EQ(all.size(), count);
        ASSERT_EQ(scoped.size(), count);
        for (size_t q = 0; q < count; ++q) {
          const auto single = index.search_vector_candidates(batch.query(q), limit, f).value();
          EXPECT_EQ(ids_of(all[q]), ids_of(single)) << "query " << q << " limit " << limit;
          EXPECT_EQ(bits_of(all[q]), bits_of(single)) << "query " << q << " limit " << limit;
          const auto in_scope =
              index.search_vector_in_candidates(scope, batch.query(q), limit, f).value();
          EXPECT_EQ(ids_of(scoped[q]), ids_of(in_scope)) << "query " << q << " limit " << limit;
          EXPECT_EQ(bits_of(scoped[q]), bits_of(in_scope)) << "query " << q << " limit " << limit;
        }
      }
    }
  }
}

// Exact search must equal scoring every live row that matches and sorting.
TEST(ExactVectorIndexTest, AgreesWithBruteForceUnderRandomWrites) {
  // Each encoding restarts the same seed, so every round sees the same writes and queries and only
  // the encoding differs.
  for (VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::I8ScalarQuantized,
                                  VectorEncoding::F16, VectorEncoding::BF16}) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    ExactVectorIndex index = make_index(8, VectorMetric::Cosine, encoding);
    // 300 writes over 40 record ids: one in five is a delete, which may hit an id never written;
    // the rest replace the record with 0 to 3 chunks.
    for (int op = 0; op < 300; ++op) {
      const std::string id = test_support::numbered_name("r", random() % 40);
      if (random() % 5 == 0) {
        index.delete_document(id);
        continue;
      }
      std::vector<RecordChunkInput> chunks;
      // c counts down from random() % 4, so a record can get no chunks, and its chunk keys,
      // numbered by c, stay unique within it.
      for (int c = random() % 4; c > 0; --c) {
        std::vector<float> v(8);
        for (float& x : v)
          x = normal(random);
        // "n" on every chunk; "tag" (a string, or an integer of the same
        // digit) and "x" (a float, sometimes -0.0) on some.
        MetadataMap metadata = meta("n", MetadataValue::integer(random() % 10));
        // tag is the string 0 or 1 half the time, the integer 1 a quarter of the time and absent
        // otherwise.
        if (const int tag = random() % 4; tag < 2) {
          metadata.insert_or_assign("tag", MetadataValue::string(std::to_string(tag)));
        } else if (tag == 2) {
          metadata.insert_or_assign("tag", MetadataValue::integer(1));
        }
        if (random() % 2 == 0)
          metadata.insert_or_assign("x", MetadataValue::floating(random() % 2 ? 0.5 : -0.0));
        chunks.push_back(chunk(test_support::numbered_name("c", c), v, "", std::move(metadata)));
      }
      ASSERT_TRUE(index.upsert_record(record(id), {}, std::move(chunks)).has_value());
    }
    using V = MetadataValue;
    // Filters mix kinds on one field, zero against negative zero, an empty In, empty And and Or,
    // and a range with no upper bound; the expected side uses matches(), so the index must agree
    // with it on each.
    const std::vector<Filter> filters = {
        filter::Range{"n", V::integer(3), V::integer(6)},
        filter::NotEquals{"n", V::integer(2)},
        filter::Equals{"n", V::integer(7)},
        filter::Equals{"tag", V::string("1")},
        filter::Equals{"tag", V::integer(1)},
        filter::NotEquals{"tag", V::string("0")},
        filter::In{"n", {V::integer(1), V::integer(4), V::string("4")}},
        filter::In{"tag", {}},
        filter::Exists{"tag"},
        filter::Equals{"x", V::floating(0.0)},
        filter::NotEquals{"x", V::floating(-0.0)},
        filter::And{{filter::Exists{"x"}, filter::NotEquals{"n", V::integer(5)}}},
        filter::And{{filter::Equals{"tag", V::string("0")},
                     filter::Range{"n", V::integer(2), std::nullopt}}},
        filter::Or{{filter::Equals{"n", V::integer(0)}, filter::Equals{"tag", V::string("1")}}},
        filter::And{},
        filter::Or{},
    };
    // The null entry runs the search without a filter.
    std::vector<const Filter*> cases = {nullptr};
    for (const Filter& f : filters)
      cases.push_back(&f);
    for (int q = 0; q < 20; ++q) {
      std::vector<float> query(8);
      for (float& x : query)
        x = normal(random);
      for (const Filter* f : cases) {
        // The brute force normalizes and encodes the query itself, then scores each row with the
        // store's score_at, so expected scores carry the same rounding as the index's.
        std::vector<float> normalized = query;
        normalize_in_place(normalized);
        const EncodedQuery encoded = encode_query_owned(encoding, normalized).value();
        std::vector<SearchHit> expected;
        // Only active offsets are scored, so superseded and deleted rows never enter the expected
        // list.
        for (uint64_t row : index.corpus().active_offsets()) {
          const StoredChunk& stored = index.corpus().chunks()[row];
          if (f != nullptr && !matches(*f, stored.metadata).value())
            continue;
          const float score =
              index.retrieval().store().score_at(VectorMetric::Cosine, encoded, row, 8).value();
          expected.push_back({stored.document_id, stored.chunk_id, score, score});
        }
        // Higher score first; scores with identical bits fall back to the smaller chunk id, the
        // tie rule tested above.
        std::sort(expected.begin(), expected.end(), [](const SearchHit& a, const SearchHit& b) {
          return std::bit_cast<int32_t>(a.score) != std::bit_cast<int32_t>(b.score)
                     ? a.score > b.score
                     : a.chunk_id < b.chunk_id;
        });
        // Keeps the top 7, the limit passed to the index below.
        if (expected.size() > 7)
          expected.resize(7);
        const auto actual = index.search_vector_candidates(query, 7, f).value();
        // On failure the message names the filter's position in filters, or -1 for no filter.
        EXPECT_EQ(ids_of(actual), ids_of(expected)) << (f ? f - filters.data() : -1);
        EXPECT_EQ(scores_of(actual), scores_of(expected));
      }
    }
    // The index left by the random writes then serves as data for the batch check.
    expect_batches_match_single_searches(index, random);
  }
}

TEST(ExactVectorIndexTest, BatchSearchFailsWhereItsFirstQueryWould) {
  ExactVectorIndex index = make_index(2);
  std::vector<RecordChunkInput> chunks;
  chunks.push_back(chunk("a", {1, 0}, "", meta("n", MetadataValue::integer(1))));
  ASSERT_TRUE(index.upsert_record(record("r"), {}, std::move(chunks)).has_value());
  // Six floats read as three queries of two or, with the wrong dimension, as two queries of three.
  const float values[] = {1, 0, 0, 1, 1, 1};
  const QueryBatch three_by_two{values, 3, 2};
  const QueryBatch two_by_three{values, 2, 3};
  const uint64_t ids[] = {0};
  const CandidateScope scope = index.corpus().candidate_scope(ids).value();

  // No queries: nothing to answer and nothing to fail.
  EXPECT_TRUE(index.search_vector_candidates_batch({values, 0, 3}, 10, nullptr).value().empty());
  // An empty batch succeeds even with dimension 3 against an index of 2, while a non-empty one
  // with that dimension fails with its first query's error even at limit 0.
  EXPECT_EQ(index.search_vector_candidates_batch(two_by_three, 0, nullptr).error().display(),
            index.search_vector_candidates(two_by_three.query(0), 0, nullptr).error().display());
  // At limit 0 a valid batch still answers each of its three queries, with an empty list.
  const auto none = index.search_vector_candidates_batch(three_by_two, 0, nullptr).value();
  ASSERT_EQ(none.size(), 3u);
  EXPECT_TRUE(none[0].empty() && none[1].empty() && none[2].empty());
  // A string bound on the range over n is refused, with the same message for the batch as for its
  // first query alone.
  const Filter bad_range = filter::Range{"n", MetadataValue::string("x"), std::nullopt};
  EXPECT_EQ(
      index.search_vector_candidates_batch(three_by_two, 10, &bad_range).error().display(),
      index.search_vector_candidates(three_by_two.query(0), 10, &bad_range).error().display());

  // A scope of an older generation is stale for every query.
  std::vector<RecordChunkInput> more;
  more.push_back(chunk("b", {0, 1}));
  // Upserting another record moves the generation past the one the scope was built at.
  ASSERT_TRUE(index.upsert_record(record("s"), {}, std::move(more)).has_value());
  EXPECT_EQ(
      index.search_vector_in_candidates_batch(scope, three_by_two, 10, nullptr).error().display(),
      index.search_vector_in_candidates(scope, three_by_two.query(0), 10, nullptr)
          .error()
          .display());
}

TEST(ExactVectorIndexTest, DocumentsBecomeRecords) {
  ExactVectorIndex index = make_index(1);
  Document document{"doc", "", {}};
  // The timestamp metadata becomes an i64 record field, and the record's type is Document.
  document.metadata.insert_or_assign("year", MetadataValue::timestamp_millis(5));
  std::vector<ChunkInput> chunks = {{"one", {1}, {}}, {"two", {2}, {}}};
  EXPECT_EQ(index.upsert_document(document, chunks).value(), (std::vector<uint64_t>{0, 1}));
  const Record* stored = index.corpus().record_store().get("doc");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->record_type.as_str(), "Document");
  EXPECT_EQ(*stored->fields.find("year"), RecordValue::i64(5));
  // The second chunk is found under key ordinal-1 and has id 1.
  EXPECT_EQ(index.corpus().chunk_id_for_identity(
                {RecordId::create("doc").value(), ChunkKey::create("ordinal-1").value()}),
            1u);

  Document bad_key{"doc2", "", {}};
  bad_key.metadata.insert_or_assign("not-a-field", MetadataValue::boolean(true));
  // Metadata keys must also be valid field names; the hyphen fails the pattern.
  EXPECT_EQ(index.upsert_document(bad_key, {}).error().display(),
            "invalid FieldName 'not-a-field': must match [A-Za-z_][A-Za-z0-9_]{0,63}");
  EXPECT_EQ(index.upsert_document(Document{"", "", {}}, {}).error().display(),
            "invalid RecordId '': must contain 1-512 UTF-8 bytes");
}

TEST(ExactVectorIndexTest, DecodesStoredVectorsOfLiveChunks) {
  // Dot product stores vectors as given, so f32 comes back exactly.
  ExactVectorIndex index = make_index(3, VectorMetric::DotProduct);
  auto upsert = [&](const std::string& id, std::vector<float> embedding) {
    std::vector<RecordChunkInput> chunks;
    chunks.push_back(chunk("k", std::move(embedding)));
    return index.upsert_record(record(id), {}, std::move(chunks)).value().at(0);
  };
  // Ids come out 0, 1 and 2; the third upsert supersedes the first chunk of a.
  const uint64_t superseded = upsert("a", {1, 2, 3});
  const uint64_t b = upsert("b", {-0.5f, 0, 7});
  const uint64_t a = upsert("a", {4, 5, 6});

  // Ids may repeat and arrive in any order; out is filled id by id, dimension floats each.
  const uint64_t ids[] = {a, b, a};
  std::vector<float> out(9);
  EXPECT_EQ(index.decode_chunk_embeddings(ids, out), std::nullopt);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, -0.5f, 0, 7, 4, 5, 6}));
  // With no ids nothing is written and no failure is reported.
  EXPECT_EQ(index.decode_chunk_embeddings({}, {}), std::nullopt);
  for (const uint64_t missing : {superseded, uint64_t{99}}) {
    const uint64_t with_missing[] = {b, missing, a};
    // A superseded or never-assigned id is reported by its position in the list, here 1.
    EXPECT_EQ(index.decode_chunk_embeddings(with_missing, out), std::optional<size_t>(1));
  }

  // Under cosine the stored vectors are the unit-length ones.
  ExactVectorIndex cosine = make_index(2);
  std::vector<RecordChunkInput> chunks;
  // (3, 4) has length 5, so its unit form is (0.6, 0.8).
  chunks.push_back(chunk("k", {3, 4}));
  const uint64_t id = cosine.upsert_record(record("r"), {}, std::move(chunks)).value().at(0);
  std::vector<float> unit(2);
  EXPECT_EQ(cosine.decode_chunk_embeddings(std::span(&id, 1), unit), std::nullopt);
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
}

TEST(ExactVectorIndexTest, BinaryQuantizedIsRefused) {
  // try_with_config refuses the encoding itself, before any data is written.
  EXPECT_EQ(
      ExactVectorIndex::try_with_config(3, VectorMetric::Cosine, VectorEncoding::BinaryQuantized)
          .error()
          .display(),
      "unsupported vector encoding 'BinaryQuantized'");
}

}  // namespace
}  // namespace orrimund

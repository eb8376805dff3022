/*
 * Tests GraphRetrievalDatabase, which joins a graph over records with vector and hybrid search
 * over their chunks. random_database builds sixty citing papers with random embeddings and an rid
 * field on each chunk, and walk runs a graph query from one paper. The tests check that searches
 * scoped to a graph result, or to its projection, equal unscoped searches restricted to the
 * selected records. They also check that stale results are refused first, and how the builder
 * handles records with and without embeddings and what makes build fail.
 */
#include "graph/retrieval_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orrimund::graph {
namespace {

// Every embedding here has eight values, and so does the database dimension.
constexpr uint64_t kDimension = 8;
constexpr int kPapers = 60;

// Papers cite earlier papers; every fifth paper has no chunks.
GraphSchema paper_schema() {
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {}}};
  // Papers link through their cites field, where repeated targets are deduplicated and a missing
  // target is an error; the walks below also traverse cited_by.
  schema.relationships = {{"cites",
                           "Paper",
                           "Paper",
                           {"cites"},
                           Cardinality::Many,
                           MissingTargetPolicy::Error,
                           DuplicateReferencePolicy::Deduplicate,
                           false,
                           "cited_by"}};
  return schema;
}

std::string paper_id(int i) {
  return "p" + std::to_string(i);
}

// The cites field lists target IDs as strings; content, when present, is the text paired with an
// embedding.
Record paper(const std::string& id, std::vector<std::string> cites,
             std::optional<std::string> content = std::nullopt) {
  RecordValue::List targets;
  for (std::string& target : cites)
    targets.push_back(RecordValue::string(std::move(target)));
  std::vector<RecordMap::Entry> fields;
  fields.emplace_back(FieldName::unchecked("cites"), RecordValue::list(std::move(targets)));
  return Record{RecordId::unchecked(id), RecordType::unchecked("paper"),
                RecordMap::from_entries(std::move(fields)).value(), std::move(content)};
}

// Standard normal values drawn from the caller's generator, so each call advances it.
std::vector<float> random_embedding(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> embedding(kDimension);
  for (float& value : embedding)
    value = normal(random);
  return embedding;
}

// Each chunk's rows carry its record's ID under "rid", for filters that
// select exactly the chunks of chosen records.
GraphRetrievalDatabase random_database(uint32_t seed, VectorMetric metric,
                                       VectorEncoding encoding) {
  static const char* const kWords[] = {"graph", "vector", "search", "river", "stone", "lantern"};
  std::mt19937 random(seed);
  GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), paper_schema(), metric, encoding);
  for (int i = 0; i < kPapers; ++i) {
    std::vector<std::string> cites;
    // Paper 0 cites nothing, which also keeps random() % i off zero. The others pick three earlier
    // papers, possibly the same one twice.
    for (int c = 0; i > 0 && c < 3; ++c)
      cites.push_back(paper_id(static_cast<int>(random() % i)));
    std::vector<RecordChunkInput> chunks;
    // Papers 0, 5, 10 and so on get no chunks; the rest get one or two.
    const int chunk_count = i % 5 == 0 ? 0 : 1 + static_cast<int>(random() % 2);
    for (int c = 0; c < chunk_count; ++c) {
      std::string text = std::string(kWords[random() % 6]) + " " + kWords[random() % 6];
      MetadataMap metadata;
      // A random lang lets the "en" filter below exclude some chunks.
      metadata.insert_or_assign("lang", MetadataValue::string(random() % 2 ? "en" : "de"));
      chunks.push_back({ChunkKey::unchecked("k" + std::to_string(c)), std::move(text),
                        random_embedding(random), std::move(metadata)});
    }
    MetadataMap projected;
    projected.insert_or_assign("rid", MetadataValue::string(paper_id(i)));
    builder.upsert_record_chunks(paper(paper_id(i), std::move(cites)), projected, std::move(chunks))
        .value();
  }
  return std::move(builder).build().value();
}

GraphResult walk(const GraphRetrievalDatabase& database, const std::string& seed,
                 std::vector<Traverse> traversals) {
  // The limits sit well above what walks over sixty papers with at most three hops need.
  const GraphQuery query{NodesSeed{{{"Paper", NodeSource::record(seed)}}},
                         std::move(traversals),
                         8,
                         10'000,
                         10'000,
                         1 << 20};
  return database.graph_query(query, nullptr).value();
}

// The selection's records, as a filter on "rid", joined with `filter`.
Filter selection_filter(const GraphResult& result, const std::optional<Filter>& filter) {
  // One rid value per matched record, so the filter passes exactly those records' chunks; And then
  // adds the caller's filter.
  filter::In in{"rid", {}};
  for (size_t i = 0; i < result.matches.size(); ++i)
    in.values.push_back(MetadataValue::string(result.match(i).node.source.record_id));
  if (!filter)
    return Filter(std::move(in));
  return Filter(filter::And{{Filter(std::move(in)), *filter}});
}

void expect_same_hybrid_hits(const std::vector<HybridHit>& scoped,
                             const std::vector<HybridHit>& expected) {
  // Every field is compared exactly, scores included, so scoped and unscoped fusion must agree bit
  // for bit.
  ASSERT_EQ(scoped.size(), expected.size());
  for (size_t i = 0; i < scoped.size(); ++i) {
    EXPECT_EQ(scoped[i].chunk_id, expected[i].chunk_id);
    EXPECT_EQ(scoped[i].score, expected[i].score);
    EXPECT_EQ(scoped[i].vector_score, expected[i].vector_score);
    EXPECT_EQ(scoped[i].keyword_score, expected[i].keyword_score);
    EXPECT_EQ(scoped[i].vector_rank, expected[i].vector_rank);
    EXPECT_EQ(scoped[i].keyword_rank, expected[i].keyword_rank);
    EXPECT_EQ(scoped[i].matched_terms, expected[i].matched_terms);
  }
}

TEST(GraphRetrievalDatabaseTest, ScopedSearchesEqualUnscopedSearchesConfinedToTheSelection) {
  const VectorEncoding encodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                      VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized};
  const std::optional<Filter> filters[] = {
      std::nullopt, Filter(filter::Equals{"lang", MetadataValue::string("en")})};
  uint32_t seed = 1;
  size_t scoped_hits = 0;
  for (const VectorEncoding encoding : encodings) {
    for (const VectorMetric metric : {VectorMetric::Cosine, VectorMetric::DotProduct}) {
      SCOPED_TRACE(testing::Message() << "encoding " << static_cast<int>(encoding) << " metric "
                                      << static_cast<int>(metric));
      const GraphRetrievalDatabase database = random_database(seed++, metric, encoding);
      // A limit equal to the total chunk count makes the unscoped search rank every chunk, so
      // filtering it afterwards cannot lose a member.
      const uint64_t everything = database.retrieval().index().total_chunk_count();
      std::mt19937 random(seed);
      for (int trial = 0; trial < 12; ++trial) {
        // Walks alternate direction with 0..1, 0..2 or 0..3 hops; the zero minimum always includes
        // the seed paper.
        const GraphResult result = walk(
            database, paper_id(static_cast<int>(random() % kPapers)),
            {{trial % 2 ? "cites" : "cited_by", false, 0, 1 + static_cast<uint64_t>(trial % 3)}});
        const CandidateProjection projection = database.project_candidates(result).value();
        std::set<uint64_t> members;
        // The projection's chunk IDs, used to restrict the full ranking.
        for (const uint64_t id : projection.scope.ids())
          members.insert(id);
        const std::optional<Filter>& filter = filters[trial % 2];

        const SearchQuery query{random_embedding(random), filter, 5};
        const std::vector<SearchHit> scoped =
            database.semantic_search_in_selection(query, result).value();
        std::vector<SearchHit> expected =
            database.semantic_search({query.embedding, filter, everything}).value();
        // The expected hits are the full ranking minus non-members, cut to the limit; scores must
        // match exactly, not just the order.
        std::erase_if(expected,
                      [&](const SearchHit& hit) { return !members.contains(hit.chunk_id); });
        expected.resize(std::min<size_t>(expected.size(), query.limit));
        const std::vector<SearchHit> projected =
            database.semantic_search_in_projection(query, projection).value();
        ASSERT_EQ(scoped.size(), expected.size());
        ASSERT_EQ(projected.size(), expected.size());
        for (size_t i = 0; i < scoped.size(); ++i) {
          EXPECT_EQ(scoped[i].chunk_id, expected[i].chunk_id);
          EXPECT_EQ(scoped[i].score, expected[i].score);
          EXPECT_EQ(projected[i].chunk_id, expected[i].chunk_id);
        }
        scoped_hits += scoped.size();

        HybridQuery hybrid{"graph river", query.embedding, filter, 5, 8, 8, {}};
        const std::vector<HybridHit> scoped_hybrid =
            database.hybrid_search_in_selection(hybrid, result).value();
        expect_same_hybrid_hits(database.hybrid_search_in_projection(hybrid, projection).value(),
                                scoped_hybrid);
        // The selection's records as an rid filter, joined with the trial's filter, make the plain
        // hybrid search equal the scoped one.
        hybrid.filter = selection_filter(result, filter);
        expect_same_hybrid_hits(scoped_hybrid, database.hybrid_search(hybrid).value());
      }
    }
  }
  // Guards against runs where selections are mostly empty and the comparisons prove little.
  EXPECT_GT(scoped_hits, 100u);
}

TEST(GraphRetrievalDatabaseTest, StaleSelectionsAreRefusedBeforeAnythingElse) {
  const GraphRetrievalDatabase database =
      random_database(7, VectorMetric::Cosine, VectorEncoding::I8ScalarQuantized);
  const GraphResult fresh = walk(database, paper_id(9), {{"cites", false, 0, 2}});
  GraphResult later = fresh;
  later.generation += 1;
  GraphResult other_corpus = fresh;
  other_corpus.corpus_id = "d";
  // The wrong dimension would fail too; staleness is reported first.
  const SearchQuery query{std::vector<float>(kDimension + 1, 1.0f), std::nullopt, 5};
  const HybridQuery hybrid{"graph", query.embedding, std::nullopt, 5, 8, 8, {}};
  // A later generation and another corpus ID are both stale, and the hybrid path reports the
  // identical message.
  for (const GraphResult* result : {&later, &other_corpus}) {
    const auto vector = database.semantic_search_in_selection(query, *result);
    ASSERT_FALSE(vector.has_value());
    EXPECT_EQ(vector.error().kind(), GraphErrorKind::StaleGeneration);
    const auto fused = database.hybrid_search_in_selection(hybrid, *result);
    ASSERT_FALSE(fused.has_value());
    EXPECT_EQ(fused.error().display(), vector.error().display());
  }
  EXPECT_EQ(database.semantic_search_in_selection(query, later).error().display(),
            "stale graph generation: stale graph result belongs to corpus 'c' generation " +
                std::to_string(fresh.generation + 1) + ", active is 'c' generation " +
                std::to_string(fresh.generation));
  // The fresh result passes the staleness check and then fails on the nine-value embedding, which
  // shows the order of the checks.
  EXPECT_EQ(database.semantic_search_in_selection(query, fresh).error().kind(),
            GraphErrorKind::DimensionMismatch);
}

TEST(GraphRetrievalDatabaseTest, SelectionsWithoutChunksGiveNoHits) {
  const GraphRetrievalDatabase database =
      random_database(3, VectorMetric::Cosine, VectorEncoding::F32);
  std::mt19937 random(5);
  const SearchQuery query{random_embedding(random), std::nullopt, 10};
  const HybridQuery hybrid{"graph river stone", query.embedding, std::nullopt, 10, 50, 50, {}};
  // Paper 0 has no chunks; "cites" from it leads nowhere.
  const GraphResult chunkless = walk(database, paper_id(0), {});
  const GraphResult no_match = walk(database, paper_id(0), {{"cites", false, 1, 1}});
  // A selection whose only record has no chunks and a walk with no matches both give empty hits,
  // not errors.
  for (const GraphResult* result : {&chunkless, &no_match}) {
    EXPECT_TRUE(database.semantic_search_in_selection(query, *result).value().empty());
    EXPECT_TRUE(database.hybrid_search_in_selection(hybrid, *result).value().empty());
  }
  // The unscoped search fills its limit of 10, so the empty results come from the scope, not from
  // an empty database.
  EXPECT_EQ(database.semantic_search(query).value().size(), 10u);
}

// Two builds of one corpus ID that reach the same generation number their
// chunks in the order records arrived; a selection from one must still
// confine a search of the other to the chunks of the selected records.
TEST(GraphRetrievalDatabaseTest, SelectionsFromAnotherBuildAtTheSameGenerationFollowTheirNodes) {
  auto build = [](std::vector<std::string> order) {
    GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), paper_schema(),
                                          VectorMetric::Cosine, VectorEncoding::F32);
    for (const std::string& id : order) {
      // Each record's content becomes its one chunk, paired with the same two-value embedding.
      builder.upsert_record_with_embedding(paper(id, {}, "text of " + id), {}, {1.0f, 0.5f})
          .value();
    }
    return std::move(builder).build().value();
  };
  const GraphRetrievalDatabase first = build({"a", "b"});
  const GraphRetrievalDatabase second = build({"b", "a"});
  const GraphResult selection = walk(first, "a", {});
  // Precondition: both builds end at the same generation, so the generation check alone cannot
  // tell them apart.
  ASSERT_EQ(selection.generation, second.corpus().generation());

  const auto hits = second.semantic_search_in_selection({{1.0f, 0.5f}, std::nullopt, 5}, selection);
  ASSERT_EQ(hits.value().size(), 1u);
  // Only a's chunk is searched in the second build, although its position there differs.
  EXPECT_EQ(hits.value()[0].document_id, "a");
  const GraphCandidateProjection listed =
      second.project_candidate_identities(selection, nullptr).value();
  ASSERT_EQ(listed.candidates.size(), 1u);
  EXPECT_EQ(listed.candidates[0].record_id.as_str(), "a");
}

TEST(GraphRetrievalDatabaseBuilderTest, RecordsWithAndWithoutEmbeddingsBecomeNodes) {
  GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), paper_schema(),
                                        VectorMetric::DotProduct, VectorEncoding::F32);
  // A record without an embedding adds no chunk and leaves the dimension unset.
  EXPECT_EQ(builder.upsert_record(paper("early", {}, "no embedding"), {}).value().size(), 0u);
  EXPECT_FALSE(builder.dimension().has_value());

  const auto contentless = builder.upsert_record_with_embedding(paper("bare", {}), {}, {1, 2, 3});
  ASSERT_FALSE(contentless.has_value());
  EXPECT_EQ(contentless.error().display(),
            "record 'bare' has no content to pair with the embedding");
  // A rejected upsert does not set the dimension either.
  EXPECT_FALSE(builder.dimension().has_value());

  const std::vector<uint64_t> ids =
      builder.upsert_record_with_embedding(paper("late", {"early"}, "late text"), {}, {1, 2, 3})
          .value();
  ASSERT_EQ(ids.size(), 1u);
  // The first accepted embedding fixes the dimension at 3, so a two-value one is then rejected.
  EXPECT_EQ(builder.dimension(), 3u);
  const auto mismatch = builder.upsert_record_with_embedding(paper("x", {}, "x"), {}, {1, 2});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), GraphErrorKind::DimensionMismatch);

  const GraphRetrievalDatabase database = std::move(builder).build().value();
  const StoredChunk* chunk = database.retrieval().chunk(ids[0]);
  ASSERT_NE(chunk, nullptr);
  // The chunk's text is the record's content.
  EXPECT_EQ(chunk->text, "late text");
  const GraphCandidateProjection listed =
      database.project_candidate_identities(walk(database, "late", {}), nullptr).value();
  ASSERT_EQ(listed.candidates.size(), 1u);
  // The chunk key is the record ID.
  EXPECT_EQ(listed.candidates[0].chunk_key.as_str(), "late");
  // The chunkless record is a node all the same.
  const GraphResult cited = walk(database, "late", {{"cites", false, 1, 1}});
  ASSERT_EQ(cited.matches.size(), 1u);
  EXPECT_EQ(cited.match(0).node.source.record_id, "early");
}

TEST(GraphRetrievalDatabaseBuilderTest, BuildFailures) {
  GraphRetrievalDatabaseBuilder chunkless(CorpusId::unchecked("c"), paper_schema(),
                                          VectorMetric::Cosine, VectorEncoding::F32);
  chunkless.upsert_record(paper("a", {}), {}).value();
  // Records alone give no searchable chunk, so build fails even though the upsert succeeded.
  const auto empty = std::move(chunkless).build();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), GraphErrorKind::MissingEmbedding);
  EXPECT_EQ(empty.error().display(),
            "missing embedding: at least one searchable document is required before building a "
            "retrieval database");

  GraphSchema unmapped = paper_schema();
  // The schema now maps type article, while the records are of type paper.
  unmapped.record_nodes[0].record_type = "article";
  GraphRetrievalDatabaseBuilder mismatched(CorpusId::unchecked("c"), unmapped, VectorMetric::Cosine,
                                           VectorEncoding::F32);
  mismatched.upsert_record_with_embedding(paper("a", {}, "text"), {}, {1}).value();
  // The upsert is accepted; the mismatch only surfaces at build, as InvalidRecord.
  EXPECT_EQ(std::move(mismatched).build().error().kind(), GraphErrorKind::InvalidRecord);
}

}  // namespace
}  // namespace orrimund::graph

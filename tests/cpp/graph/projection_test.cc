/*
 * Checks how a GraphDatabase turns a graph query result into chunk candidates. Each test builds a
 * small corpus with sample_database and runs a seed-only query through query. It then passes the
 * GraphResult to project_candidates or project_candidate_identities. Both check that the result
 * still belongs to the database's corpus and generation before they count or list chunks.
 */
#include "graph/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/database.h"

namespace orrimund::graph {
namespace {

// Paper "a" has chunks x and y; paper "b" has none; chunks are nodes.
GraphDatabase sample_database() {
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {}}};
  // Chunks become "Chunk" nodes tied to their papers by "has_chunk" edges, so both records and
  // chunks can serve as seeds below.
  schema.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", std::nullopt};
  GraphDatabaseBuilder builder(CorpusId::unchecked("c"), schema);
  for (const char* id : {"a", "b"}) {
    Record record{RecordId::unchecked(id), RecordType::unchecked("paper"), RecordMap{},
                  std::nullopt};
    std::vector<CorpusChunkInput> chunks;
    if (std::string(id) == "a") {
      chunks.push_back({ChunkKey::unchecked("x"), "first", {}});
      chunks.push_back({ChunkKey::unchecked("y"), "second", {}});
    }
    builder.upsert_input(std::move(record), {}, std::move(chunks)).value();
  }
  return std::move(builder).build().value();
}

GraphResult query(const GraphDatabase& database, std::vector<NodeId> seeds) {
  // There are no traversals, so zero hops suffice and each seed is its own match; the caps of 100
  // sit far above the few seeds used.
  GraphQuery q{NodesSeed{std::move(seeds)}, {}, 0, 100, 100, 1 << 20};
  return database.graph_query(q, nullptr).value();
}

TEST(GraphProjectionTest, MatchesProjectOntoDistinctChunks) {
  const GraphDatabase database = sample_database();
  const struct {
    std::vector<NodeId> seeds;
    std::vector<std::string> keys;
  } cases[] = {
      // A record and one of its chunks reach chunk x once.
      {{{"Paper", NodeSource::record("a")}, {"Chunk", NodeSource::chunk("a", "x")}}, {"x", "y"}},
      {{{"Chunk", NodeSource::chunk("a", "y")}}, {"y"}},
      {{{"Paper", NodeSource::record("b")}}, {}},  // a record without chunks
  };
  for (const auto& c : cases) {
    const GraphResult result = query(database, c.seeds);
    const CandidateProjection projection = database.project_candidates(result).value();
    // One source node per seed, since the seeds within each case are distinct.
    EXPECT_EQ(projection.source_nodes, c.seeds.size());
    // Chunks are counted once each: in the first case x is reached from both the record and
    // itself, yet the count is 2.
    EXPECT_EQ(projection.projected_chunks, c.keys.size());
    const GraphCandidateProjection listed =
        database.project_candidate_identities(result, nullptr).value();
    std::vector<std::string> keys;
    for (const ChunkIdentity& identity : listed.candidates)
      keys.push_back(identity.chunk_key.as_str());
    // The listing order is checked as well as its contents.
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(listed.projected_chunks_after_filter, c.keys.size());
  }
}

TEST(GraphProjectionTest, ResultsOfAnotherGenerationOrCorpusAreStale) {
  const GraphDatabase database = sample_database();
  GraphResult result = query(database, {{"Paper", NodeSource::record("a")}});
  const uint64_t generation = result.generation;
  // A generation one past the database's own makes the result stale.
  result.generation = generation + 1;
  const auto stale = database.project_candidates(result);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), GraphErrorKind::StaleGeneration);
  // The message names the result's corpus and generation first, then the active ones.
  EXPECT_EQ(stale.error().display(),
            "stale graph generation: stale graph result belongs to corpus 'c' generation " +
                std::to_string(generation + 1) + ", active is 'c' generation " +
                std::to_string(generation));
  result.generation = generation;
  // Restoring the generation but naming another corpus is still stale, so both fields must match.
  result.corpus_id = "d";
  EXPECT_EQ(database.project_candidates(result).error().kind(), GraphErrorKind::StaleGeneration);
}

}  // namespace
}  // namespace orrimund::graph

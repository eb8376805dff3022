/*
 * Tests graph construction from a corpus of records with chunks. build_graph and
 * GraphEngine::build turn records into nodes, reference fields into edges with inverse edges and
 * provenance, and chunks into nodes linked to their record. Each test fixes a schema through
 * schema_with, builds, and compares node IDs, edges rendered as text by edge_lines, property
 * postings, projections, diagnostics or the error message. The last test checks that input order
 * does not change the result.
 */
#include "graph/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/corpus_fixture.h"

namespace orrimund::graph {
namespace {

// Papers cite papers (many) and have an author (one); chunks are nodes.
GraphSchema schema_with(Cardinality cardinality, MissingTargetPolicy missing,
                        DuplicateReferencePolicy duplicates, bool allow_self = false) {
  // Record type "paper" maps to label Paper with queryable properties year and venue.name;
  // "person" maps to Person with none.
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {{"year"}, {"venue", "name"}}},
                         {"person", "Person", {}}};
  // cites links Paper to Paper from the field cites under the policies passed in, and gets an
  // inverse named cited_by.
  schema.relationships = {{"cites",
                           "Paper",
                           "Paper",
                           {"cites"},
                           cardinality,
                           missing,
                           duplicates,
                           allow_self,
                           "cited_by"}};
  // Chunks become Chunk nodes joined to their record by has_chunk edges.
  schema.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", std::nullopt};
  return schema;
}

GraphSchema many_schema() {
  return schema_with(Cardinality::Many, MissingTargetPolicy::Error,
                     DuplicateReferencePolicy::Error);
}

// Each edge renders as "relationship source -> target #occurrence", with "/chunk_key" after a
// chunk's record id, so whole edge lists compare as strings in edge order.
std::vector<std::string> edge_lines(const GraphStorage& storage) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < storage.edge_count(); ++i) {
    const GraphPathEdge edge = storage.edge(i);
    std::string line = edge.relationship + " " + edge.source.source.record_id;
    if (edge.source.source.kind == NodeSource::Kind::Chunk)
      line += "/" + edge.source.source.chunk_key;
    line += " -> " + edge.target.source.record_id;
    if (edge.target.source.kind == NodeSource::Kind::Chunk)
      line += "/" + edge.target.source.chunk_key;
    lines.push_back(line + " #" + std::to_string(edge.occurrence));
  }
  return lines;
}

TEST(GraphBuilderTest, RecordsChunksAndReferencesBecomeAGraph) {
  const CorpusIndex corpus = corpus_of({
      {"p2", "paper", {{"cites", list({"p1"})}, {"year", RecordValue::i64(2024)}}, {"b", "a"}},
      {"p1", "paper", {{"year", RecordValue::i64(2024)}}, {}},
      {"ada", "person", {}, {}},
  });
  // p2 has two chunks, so the graph holds 2 chunk nodes plus 3 record nodes.
  const GraphEngine engine = GraphEngine::build(corpus, many_schema()).value();
  const GraphStorage& storage = *engine.storage;
  ASSERT_EQ(storage.node_count(), 5u);
  // Chunk nodes sort before Paper and Person, and chunk a comes before b although b was written
  // first. p1, p2 and ada follow, putting p1 at 2, p2 at 3 and ada at 4.
  EXPECT_EQ(storage.nodes().id(0), (NodeId{"Chunk", NodeSource::chunk("p2", "a")}));
  EXPECT_EQ(storage.nodes().id(2), (NodeId{"Paper", NodeSource::record("p1")}));
  EXPECT_EQ(storage.nodes().id(4), (NodeId{"Person", NodeSource::record("ada")}));
  // Edges come out grouped by relationship name, with the derived cited_by first; the has_chunk
  // occurrences count 0 and 1 over p2's chunks in sorted key order.
  EXPECT_EQ(edge_lines(storage),
            (std::vector<std::string>{"cited_by p1 -> p2 #0", "cites p2 -> p1 #0",
                                      "has_chunk p2 -> p2/a #0", "has_chunk p2 -> p2/b #1"}));
  // The inverse edge starts at p1, but its provenance names record p2 and field cites, which
  // produced it.
  const GraphPathEdge inverse = storage.edge(0);
  EXPECT_TRUE(inverse.provenance.derived_inverse);
  EXPECT_EQ(inverse.provenance.source_record_id, "p2");
  EXPECT_EQ(inverse.provenance.source_field, (FieldPath{"cites"}));
  // has_chunk edges are built in, carry rule index 1 and have no source field.
  const GraphPathEdge owns = storage.edge(2);
  EXPECT_TRUE(owns.provenance.built_in);
  EXPECT_EQ(owns.provenance.schema_rule_index, 1u);
  EXPECT_FALSE(owns.provenance.source_field.has_value());
  EXPECT_EQ(storage.edge(3).provenance.source_record_id, "p2");

  // Both papers have year 2024, so the posting holds their node ids 2 and 3.
  const auto year = storage.property_postings("Paper", {"year"}, GraphScalar::i64(2024));
  EXPECT_EQ(std::vector<uint32_t>(year.begin(), year.end()), (std::vector<uint32_t>{2, 3}));
  // venue.name is queryable from the schema alone, though no record sets it.
  EXPECT_TRUE(storage.is_queryable("Paper", {"venue", "name"}));
  // The record with two chunks projects to two entries, and a single chunk projects to one.
  const auto projected = storage.projection({"Paper", NodeSource::record("p2")});
  EXPECT_EQ(std::vector<uint64_t>(projected.begin(), projected.end()),
            (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(storage.projection({"Chunk", NodeSource::chunk("p2", "b")}).size(), 1u);
  EXPECT_TRUE(storage.diagnostics().empty());
}

TEST(GraphBuilderTest, ReferencePolicies) {
  using enum Cardinality;
  struct Case {
    const char* name;
    GraphSchema schema;
    RecordValue cites;  // the field value of paper "p2"
    std::vector<std::string> edges;
    std::string error;  // empty when the build succeeds
    size_t diagnostics = 0;
  };
  const auto schema = [](Cardinality c, MissingTargetPolicy m, DuplicateReferencePolicy d,
                         bool self = false) { return schema_with(c, m, d, self); };
  constexpr auto kError = MissingTargetPolicy::Error;
  constexpr auto kOmit = MissingTargetPolicy::OmitEdge;
  constexpr auto kRepeat = DuplicateReferencePolicy::Error;
  constexpr auto kDedupe = DuplicateReferencePolicy::Deduplicate;
  // An empty error means the build must succeed with these edges and this many diagnostics;
  // otherwise the message only has to start with the given text. In the long list, z1 to z9 are
  // all missing and z1 to z8 repeat; deduplication leaves nine missing targets, hence nine
  // diagnostics, and the two q1 references give one edge pair. A target of the wrong record type
  // is an error even when missing targets are omitted.
  const Case cases[] = {
      {"dedupe",
       schema(Many, kError, kDedupe),
       list({"q1", "q1"}),
       {"cited_by q1 -> p2 #0", "cites p2 -> q1 #0"},
       ""},
      {"repeat",
       schema(Many, kError, kRepeat),
       list({"q1", "q1"}),
       {},
       "invalid graph record 'p2': relationship 'cites' repeats target 'q1'"},
      {"optional null", schema(OptionalOne, kError, kRepeat), RecordValue::null(), {}, ""},
      {"one null",
       schema(One, kError, kRepeat),
       RecordValue::null(),
       {},
       "invalid graph record 'p2': relationship 'cites' requires one reference"},
      {"text for many",
       schema(Many, kError, kRepeat),
       text("q1"),
       {},
       "invalid graph record 'p2': relationship 'cites' field value does not match its "
       "cardinality"},
      {"list for one",
       schema(One, kError, kRepeat),
       list({"q1"}),
       {},
       "invalid graph record 'p2': relationship 'cites' field value does not match its "
       "cardinality"},
      {"integer in list",
       schema(Many, kError, kRepeat),
       RecordValue::list({RecordValue::i64(1)}),
       {},
       "invalid graph record 'p2': relationship 'cites' requires a list of RecordId strings"},
      {"missing, error",
       schema(Many, kError, kRepeat),
       list({"zz"}),
       {},
       "relationship 'cites' from record 'p2' references missing target 'zz'"},
      {"missing, omitted twice", schema(Many, kOmit, kDedupe), list({"zz", "zz"}), {}, "", 1},
      {"repeat in a long list",
       schema(Many, kOmit, kDedupe),
       list({"q1", "z1", "z2", "z3", "z4", "z5", "z6", "z7", "z8", "z9", "z8", "z7", "z6", "z5",
             "z4", "z3", "z2", "z1", "q1"}),
       {"cited_by q1 -> p2 #0", "cites p2 -> q1 #0"},
       "",
       9},
      {"wrong type, even omitted",
       schema(Many, kOmit, kDedupe),
       list({"ada"}),
       {},
       "invalid graph record 'p2': relationship 'cites' target 'ada' has record type 'person', "
       "expected 'paper'"},
      {"self refused",
       schema(Many, kError, kRepeat),
       list({"p2"}),
       {},
       "invalid graph record 'p2': relationship 'cites' does not allow self edges"},
      {"self allowed",
       schema(Many, kError, kRepeat, true),
       list({"p2"}),
       {"cited_by p2 -> p2 #0", "cites p2 -> p2 #0"},
       ""},
      {"empty id",
       schema(Many, kError, kRepeat),
       list({""}),
       {},
       "Orrimund core operation failed: invalid RecordId ''"},
  };
  for (const Case& c : cases) {
    GraphSchema without_chunks = c.schema;
    // Chunk nodes are dropped, so only cites and cited_by edges appear.
    without_chunks.chunk_nodes.reset();
    // The target sorts after the source, so the source's field is read first.
    const CorpusIndex corpus = corpus_of({{"q1", "paper", {}, {}},
                                          {"p2", "paper", {{"cites", c.cites}}, {}},
                                          {"ada", "person", {}, {}}});
    // build_graph returns the storage itself or an error with display(), whereas
    // GraphEngine::build exposes it through storage.
    const auto built = build_graph(corpus, without_chunks);
    if (c.error.empty()) {
      ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().display();
      EXPECT_EQ(edge_lines(*built), c.edges) << c.name;
      EXPECT_EQ(built->diagnostics().size(), c.diagnostics) << c.name;
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_TRUE(built.error().display().starts_with(c.error))
          << c.name << ": " << built.error().display();
    }
  }
  const CorpusIndex corpus = corpus_of({{"p2", "paper", {{"cites", list({"zz"})}}, {}}});
  // One missing target under OmitEdge leaves no edge and one diagnostic naming the relationship,
  // the source and the target.
  const auto omitted = build_graph(corpus, schema(Many, kOmit, kDedupe)).value();
  EXPECT_EQ(omitted.diagnostics()[0], "omitted cites from p2 to missing zz");
}

TEST(GraphBuilderTest, RecordFaults) {
  // A record type with no node mapping fails the build; a float value for the queryable year fails
  // too, since only String, I64 and Bool are accepted.
  EXPECT_EQ(build_graph(corpus_of({{"x", "book", {}, {}}}), many_schema()).error().display(),
            "invalid graph record 'x': record type 'book' has no node mapping");
  EXPECT_EQ(
      build_graph(corpus_of({{"p", "paper", {{"year", RecordValue::f64(1.5)}}, {}}}), many_schema())
          .error()
          .display(),
      "invalid graph record 'p': queryable graph properties support String, I64, and Bool");
}

TEST(GraphBuilderTest, EmptyCorpusAndRepeatability) {
  const GraphStorage empty = build_graph(corpus_of({}), many_schema()).value();
  EXPECT_TRUE(empty.nodes().empty());
  EXPECT_EQ(empty.edge_count(), 0u);
  // With no nodes, the outgoing offsets hold a single 0.
  EXPECT_EQ(empty.outgoing().offsets, (std::vector<uint64_t>{0}));

  // The same records written in another order give an equal storage.
  const std::vector<Input> inputs = {
      {"a", "paper", {{"cites", list({"b", "c"})}, {"year", RecordValue::i64(1)}}, {"0", "1"}},
      {"b", "paper", {{"cites", list({"c"})}}, {"0"}},
      {"c", "paper", {{"year", RecordValue::i64(1)}}, {}},
  };
  // Reversing the input order must leave nodes, edge rows, adjacency in both directions and
  // properties equal.
  const std::vector<Input> reversed(inputs.rbegin(), inputs.rend());
  const GraphStorage first = build_graph(corpus_of(inputs), many_schema()).value();
  const GraphStorage second = build_graph(corpus_of(reversed), many_schema()).value();
  EXPECT_EQ(first.nodes(), second.nodes());
  EXPECT_TRUE(std::ranges::equal(first.edge_rows(), second.edge_rows()));
  EXPECT_EQ(first.outgoing(), second.outgoing());
  EXPECT_EQ(first.incoming(), second.incoming());
  EXPECT_TRUE(std::ranges::equal(first.properties(), second.properties()));
  // Internal chunk IDs follow the order chunks were written in, so only the
  // projected nodes and their counts can agree.
  EXPECT_EQ(first.projections().offsets, second.projections().offsets);
}

}  // namespace
}  // namespace orrimund::graph

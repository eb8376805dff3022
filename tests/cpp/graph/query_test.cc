/*
 * Tests the graph query engine against hand-built storages. storage_of turns a GraphLayout into
 * GraphStorage, query_of fills a query with every limit at its hard cap, and run executes it for
 * corpus "corpus" at generation 7 and drops the timings. The tests cover limit validation, seed
 * resolution, quoted error text, match order, paths, truncation by each limit, equality seeds,
 * chunk ownership and cancellation. reference_search redoes the breadth-first search plainly, so
 * the random-graph test can compare the engine's matches, paths, counters and truncation against
 * it.
 */
#include "graph/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "graph/builder.h"
#include "graph/controls.h"
#include "graph/quoted_text.h"

namespace orrimund::graph {
namespace {

NodeId record_node(std::string type, std::string id) {
  return {std::move(type), NodeSource::record(std::move(id))};
}

NodeId chunk_node(std::string type, std::string id, std::string key) {
  return {std::move(type), NodeSource::chunk(std::move(id), std::move(key))};
}

struct Edge {
  std::string relationship;
  uint32_t source;
  uint32_t target;
};

struct GraphLayout {
  std::vector<NodeId> nodes;  // any order
  std::vector<Edge> edges;    // any order
  // Copied into storage unchanged; each posting list holds node ordinals after sorting, so {0, 2}
  // in article_storage means a and c.
  std::vector<PropertyPostings> properties;
  std::vector<QueryableField> queryable_fields;
  std::vector<std::string> diagnostics;
};

// One rule per relationship; repeated edges get rising occurrences.
std::shared_ptr<const GraphStorage> storage_of(GraphLayout layout) {
  GraphStorageParts parts;
  // Sorting makes each node's ordinal its rank in NodeId order. The layouts here choose ids whose
  // sorted order equals the order listed, so Edge endpoints keep the meaning the layout intends.
  std::sort(layout.nodes.begin(), layout.nodes.end());
  for (const NodeId& node : layout.nodes)
    EXPECT_TRUE(parts.nodes.append(NodeView::of(node)));
  // Rule indices follow the map's alphabetical order, so in article_storage "cites" gets rule 0
  // and "link" rule 1.
  std::map<std::string, uint32_t> rule_of;
  for (const Edge& edge : layout.edges)
    rule_of.emplace(edge.relationship, 0);
  for (auto& [relationship, rule] : rule_of) {
    rule = static_cast<uint32_t>(parts.rules.size());
    parts.rules.push_back({relationship, std::nullopt, FieldPath{"ref"}});
  }
  // This order fixes each edge's index in storage: all edges of one relationship are contiguous,
  // sorted by source and then target.
  std::sort(layout.edges.begin(), layout.edges.end(), [](const Edge& a, const Edge& b) {
    return std::tie(a.relationship, a.source, a.target) <
           std::tie(b.relationship, b.source, b.target);
  });
  for (size_t i = 0; i < layout.edges.size(); ++i) {
    const Edge& edge = layout.edges[i];
    uint32_t occurrence = 0;
    // Only an identical neighbour counts as a repeat, and the sort makes repeats adjacent; three
    // copies of r 0->1 get occurrences 0, 1 and 2.
    if (i > 0 && std::tie(edge.relationship, edge.source, edge.target) ==
                     std::tie(layout.edges[i - 1].relationship, layout.edges[i - 1].source,
                              layout.edges[i - 1].target))
      occurrence = parts.edges.back().occurrence + 1;
    parts.edges.push_back({edge.source, edge.target, occurrence,
                           EdgeRow::pack(rule_of[edge.relationship], false, false)});
  }
  parts.properties = std::move(layout.properties);
  parts.queryable_fields = std::move(layout.queryable_fields);
  parts.diagnostics = std::move(layout.diagnostics);
  auto storage = GraphStorage::from_parts(std::move(parts));
  EXPECT_TRUE(storage.has_value()) << storage.error().display();
  return std::make_shared<const GraphStorage>(std::move(*storage));
}

GraphQuery query_of(Seed seed, std::vector<Traverse> traversals = {}) {
  GraphQuery query;
  query.seed = std::move(seed);
  query.traversals = std::move(traversals);
  // Every limit starts at its hard cap, so a test lowers only the one it studies; the caps
  // themselves are accepted, as the at_caps query shows.
  query.max_hops = kMaxQueryHops;
  query.max_visited = kMaxQueryVisited;
  query.max_results = kMaxQueryResults;
  query.max_working_bytes = kMaxQueryWorkingBytes;
  return query;
}

GraphExpected<GraphResult> run(const std::shared_ptr<const GraphStorage>& storage,
                               const GraphQuery& query, const CancellationToken* token = nullptr) {
  // Corpus ID "corpus" and generation 7 are echoed back in every result.
  ORRIMUND_ASSIGN_OR_RETURN(TimedGraphResult timed,
                            execute_with_timings(storage, "corpus", 7, query, token));
  return std::move(timed.result);
}

// "record id@depth" per match, in result order.
std::vector<std::string> matches_of(const GraphResult& result) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < result.matches.size(); ++i) {
    // Depth is the total number of hops on the match's path, summed across all steps.
    const GraphMatch match = result.match(i);
    lines.push_back(match.node.source.record_id + "@" + std::to_string(match.depth));
  }
  return lines;
}

// Each match owns depth consecutive entries of path_edges starting at path_begin. The entries are
// storage edge indices, so a match at depth 0 has an empty path.
std::vector<uint32_t> path_of(const GraphResult& result, size_t i) {
  const MatchRef& match = result.matches[i];
  return {result.path_edges.begin() + static_cast<ptrdiff_t>(match.path_begin),
          result.path_edges.begin() + static_cast<ptrdiff_t>(match.path_begin + match.depth)};
}

// Articles a..e: a links to b and c, c to d, d to b; e stands alone.
// a cites e. Ordinals follow the ids.
std::shared_ptr<const GraphStorage> article_storage() {
  GraphLayout layout;
  for (const char* id : {"a", "b", "c", "d", "e"})
    layout.nodes.push_back(record_node("Article", id));
  layout.edges = {{"link", 0, 1}, {"link", 0, 2}, {"link", 2, 3}, {"link", 3, 1}, {"cites", 0, 4}};
  // With a=0 through e=4, lang "en" is on a and c, open on e, pages 3 on d and pages 4 on b.
  layout.properties = {{"Article", {"lang"}, GraphScalar::string("en"), {0, 2}},
                     {"Article", {"open"}, GraphScalar::boolean(true), {4}},
                     {"Article", {"pages"}, GraphScalar::i64(3), {3}},
                     {"Article", {"pages"}, GraphScalar::i64(4), {1}}};
  layout.queryable_fields = {{"Article", {"lang"}}, {"Article", {"open"}}, {"Article", {"pages"}}};
  layout.diagnostics = {"omitted x", "omitted y"};
  return storage_of(std::move(layout));
}

NodesSeed articles(std::vector<std::string> ids) {
  NodesSeed seed;
  for (std::string& id : ids)
    seed.nodes.push_back(record_node("Article", std::move(id)));
  return seed;
}

TEST(GraphQueryTest, LimitsAreCheckedInOrderBeforeSeeds) {
  const auto storage = article_storage();
  struct Case {
    const char* name;
    void (*change)(GraphQuery&);
    std::string detail;
  };
  // Cases follow which check wins. The step count beats the caps, the caps beat positivity, and
  // positivity beats the hop bounds.
  const std::vector<Case> cases = {
      {"too many steps, over every cap",
       [](GraphQuery& q) {
         // Both 33 steps and a visited limit over its cap are set here, yet only the step count is
         // reported.
         q.traversals.assign(33, {"link", false, 1, 1});
         q.max_visited = kMaxQueryVisited + 1;
       },
       "steps 33 > 32"},
      {"hops cap, zero results", [](GraphQuery& q) { q.max_hops = 65, q.max_results = 0; },
       "one or more caller limits exceed hard safety caps"},
      {"visited cap", [](GraphQuery& q) { q.max_visited = kMaxQueryVisited + 1; },
       "one or more caller limits exceed hard safety caps"},
      {"results cap", [](GraphQuery& q) { q.max_results = kMaxQueryResults + 1; },
       "one or more caller limits exceed hard safety caps"},
      {"bytes cap", [](GraphQuery& q) { q.max_working_bytes = kMaxQueryWorkingBytes + 1; },
       "one or more caller limits exceed hard safety caps"},
      {"zero visited, bad bounds",
       [](GraphQuery& q) {
         // The zero visited limit is reported even though the step's 3..2 bounds are also bad.
         q.max_visited = 0;
         q.traversals = {{"link", false, 3, 2}};
       },
       "visited, result, and working-byte limits must be positive"},
      {"zero results", [](GraphQuery& q) { q.max_results = 0; },
       "visited, result, and working-byte limits must be positive"},
      {"zero bytes", [](GraphQuery& q) { q.max_working_bytes = 0; },
       "visited, result, and working-byte limits must be positive"},
      {"min above max, first bad step named",
       [](GraphQuery& q) {
         // The second step is the first bad one and is the one named; its quote is printed
         // unescaped, and the third step's 0..65 is never reported.
         q.traversals = {{"link", false, 1, 1}, {"li'nk", true, 3, 2}, {"x", false, 0, 65}};
       },
       "relationship 'li'nk' has invalid hop bounds 3..2"},
      {"max above 64", [](GraphQuery& q) { q.traversals = {{"cites", false, 0, 65}}; },
       "relationship 'cites' has invalid hop bounds 0..65"},
  };
  for (const Case& c : cases) {
    // An unavailable seed too: limits are reported first.
    GraphQuery query = query_of(articles({"missing"}));
    c.change(query);
    const auto result = run(storage, query);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), GraphErrorKind::LimitExceeded) << c.name;
    EXPECT_EQ(result.error().display(),
              "graph query limit exceeds the engine safety cap: " + c.detail)
        << c.name;
  }

  // Exactly kMaxQuerySteps copies of a 0..64 step, with every limit at its cap, still form a valid
  // query.
  GraphQuery at_caps = query_of(articles({"a"}), {{"link", false, 0, 64}});
  at_caps.traversals.resize(kMaxQuerySteps, at_caps.traversals[0]);
  EXPECT_TRUE(run(storage, at_caps).has_value());
}

TEST(GraphQueryTest, UnresolvableSeedsAreInvalidQueries) {
  GraphLayout layout;
  // One record node and one chunk node of the same record; only T's title field is queryable.
  layout.nodes = {record_node("T", "r"), chunk_node("T", "r", "k")};
  layout.queryable_fields = {{"T", {"title"}}};
  const auto storage = storage_of(layout);
  struct Case {
    Seed seed;
    std::string detail;
  };
  // Only the missing node q is named, although r resolves. Names use debug-style quoting that
  // escapes the double quote, the backslash and the newline.
  const std::vector<Case> cases = {
      {NodesSeed{{record_node("T", "r"), record_node("T", "q")}},
       R"(seed node NodeId { node_type: NodeType("T"), source: Record(RecordId("q")) } is )"
       "unavailable"},
      {NodesSeed{{chunk_node("T\"", "r\\", "k\n")}},
       R"(seed node NodeId { node_type: NodeType("T\""), source: Chunk(ChunkIdentity { )"
       R"(record_id: RecordId("r\\"), chunk_key: ChunkKey("k\n") }) } is unavailable)"},
      {EqualsSeed{"T", {"title", "lang"}, {GraphScalar::string("x")}},
       R"(field [FieldName("title"), FieldName("lang")] is not declared queryable for node )"
       "type 'T'"},
      {EqualsSeed{"U", {"title"}, {}},
       R"(field [FieldName("title")] is not declared queryable for node type 'U')"},
  };
  for (const Case& c : cases) {
    // Equality seeds fail on an undeclared field path or node type even when they carry no values.
    const auto result = run(storage, query_of(c.seed));
    ASSERT_FALSE(result.has_value()) << c.detail;
    EXPECT_EQ(result.error().kind(), GraphErrorKind::InvalidQuery);
    EXPECT_EQ(result.error().display(), "invalid graph query: " + c.detail);
  }
}

TEST(GraphQueryTest, QuotedTextsEscapeWhatWouldNotReadBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xe2\x80\xa8", R"("\u{a0}|\u{ad}|\u{200b}|\u{2028}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                                 // combining acute accent
      {"\xee\x80\x80|\xf4\x8f\xbf\xbf", R"("\u{e000}|\u{10ffff}")"},  // private use
      {"\xff|\xc3|\xed\xa0\x80|\xc0\xaf", R"("\xFF|\xC3|\xED\xA0\x80|\xC0\xAF")"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(quoted_text(text), expected) << expected;
  EXPECT_EQ(render_field_path({}), "[]");
  EXPECT_EQ(render_field_path({"title", "lang"}), R"([FieldName("title"), FieldName("lang")])");
  EXPECT_EQ(render_node_id(record_node("T", "r")),
            R"(NodeId { node_type: NodeType("T"), source: Record(RecordId("r")) })");
}

TEST(GraphQueryTest, WithoutTraversalsSeedsMatchInNodeIdOrder) {
  const auto storage = article_storage();
  // Duplicate seeds collapse, and the rest come back sorted by NodeId, not in request order.
  const auto result = run(storage, query_of(articles({"d", "a", "d", "b"}))).value();
  EXPECT_EQ(matches_of(result), (std::vector<std::string>{"a@0", "b@0", "d@0"}));
  EXPECT_TRUE(result.path_edges.empty());
  // seed_count counts distinct seeds, and each seed is one visited state.
  EXPECT_EQ(result.seed_count, 3u);
  EXPECT_EQ(result.result_count, 3u);
  EXPECT_EQ(result.visited_states, 3u);
  EXPECT_EQ(result.traversed_edges, 0u);
  // These are the two diagnostic strings stored by article_storage, not anything found by this
  // query.
  EXPECT_EQ(result.diagnostics, 2u);
  EXPECT_EQ(result.corpus_id, "corpus");
  EXPECT_EQ(result.generation, 7u);
  EXPECT_FALSE(result.truncated.has_value());

  // An empty seed list is a valid query that yields an empty result, not an error.
  const auto none = run(storage, query_of(NodesSeed{})).value();
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.seed_count, 0u);
}

TEST(GraphQueryTest, TraversalsMatchByDepthThenNodeId) {
  const auto storage = article_storage();
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    std::vector<Traverse> traversals;
    std::vector<std::string> matches;
  };
  // Each node matches once, at the first depth it reaches; equal depths sort by NodeId.
  const std::vector<Case> cases = {
      {"zero to two hops", {"a"}, {{"link", false, 0, 2}}, {"a@0", "b@1", "c@1", "d@2"}},
      {"b at depth 1, not 3", {"a"}, {{"link", false, 1, 3}}, {"b@1", "c@1", "d@2"}},
      {"exactly two hops", {"a"}, {{"link", false, 2, 2}}, {"d@2"}},
      {"incoming", {"b"}, {{"link", true, 1, 2}}, {"a@1", "d@1", "c@2"}},
      {"two steps", {"c"}, {{"link", true, 1, 1}, {"cites", false, 1, 1}}, {"e@2"}},
      {"zero-hop step between",
       {"a"},
       {{"cites", false, 0, 0}, {"link", false, 1, 1}},
       {"b@1", "c@1"}},
      {"unknown relationship", {"a"}, {{"likes", false, 1, 3}}, {}},
      {"unknown relationship, zero hops allowed", {"a"}, {{"likes", false, 0, 3}}, {"a@0"}},
  };
  // Going incoming from b follows a->b and d->b backwards, then c->d gives c at depth 2. Two steps
  // add their hops, so e sits at 2. A 0..0 step hands the state on unchanged, and an unknown
  // relationship has no edges, so only a zero minimum lets the seed through.
  for (const Case& c : cases) {
    const auto result = run(storage, query_of(articles(c.seeds), c.traversals));
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(matches_of(*result), c.matches) << c.name;
    EXPECT_FALSE(result->truncated.has_value()) << c.name;
  }
}

TEST(GraphQueryTest, MatchesCarryTheirPaths) {
  const auto storage = article_storage();
  // Edge order: cites a->e (0), link a->b (1), a->c (2), c->d (3), d->b (4).
  const auto result = run(storage, query_of(articles({"a"}), {{"link", false, 1, 3}})).value();
  ASSERT_EQ(matches_of(result), (std::vector<std::string>{"b@1", "c@1", "d@2"}));
  EXPECT_EQ(path_of(result, 0), (std::vector<uint32_t>{1}));
  // d's path runs a->c (edge 2) and then c->d (edge 3).
  EXPECT_EQ(path_of(result, 2), (std::vector<uint32_t>{2, 3}));
  const GraphMatch d = result.match(2);
  EXPECT_EQ(d.node, record_node("Article", "d"));
  ASSERT_EQ(d.path.size(), 2u);
  // Path entries resolve to full edge records equal to the storage's own.
  EXPECT_EQ(d.path[0], storage->edge(2));
  EXPECT_EQ(d.path[1].source, record_node("Article", "c"));
  EXPECT_EQ(d.path[1].target, record_node("Article", "d"));
  EXPECT_EQ(d.path[1].relationship, "link");
  // a's two links, c's one and d's one back to b; b has none.
  EXPECT_EQ(result.traversed_edges, 4u);
}

TEST(GraphQueryTest, LargeResultsKeepDepthThenNodeIdOrder) {
  // A hub links to every even node, each even node to the next odd one.
  constexpr uint32_t kNodes = 1201;
  GraphLayout layout;
  for (uint32_t i = 0; i < kNodes; ++i)
    layout.nodes.push_back(record_node("N", std::to_string(10'000 + i)));
  // Even ordinals 2..1200 hang off the hub and odd ordinals 1..1199 off them, 600 of each. The
  // 10'000 offset keeps every id five digits long, so string order equals numeric order.
  for (uint32_t i = 2; i < kNodes; i += 2) {
    layout.edges.push_back({"r", 0, i});
    layout.edges.push_back({"r", i, i - 1});
  }
  const auto storage = storage_of(layout);
  // The hub is ordinal 0; it is not matched, because the step needs at least one hop.
  const NodesSeed hub{{storage->nodes().id(0)}};
  const auto result = run(storage, query_of(hub, {{"r", false, 1, 2}})).value();
  std::vector<std::pair<uint32_t, uint32_t>> expected;  // depth, ordinal
  for (uint32_t i = 2; i < kNodes; i += 2)
    expected.emplace_back(1, i);
  for (uint32_t i = 1; i < kNodes; i += 2)
    expected.emplace_back(2, i);
  std::vector<std::pair<uint32_t, uint32_t>> actual;
  for (const MatchRef& match : result.matches)
    actual.emplace_back(match.depth, match.node);
  // 1200 matches: all evens at depth 1 in ordinal order, then all odds at depth 2.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(path_of(result, result.matches.size() - 1).size(), 2u);
}

TEST(GraphQueryTest, LimitsTruncate) {
  const auto storage = article_storage();
  struct Case {
    const char* name;
    std::vector<std::string> seeds;
    std::vector<Traverse> traversals;
    void (*limit)(GraphQuery&);
    std::vector<std::string> matches;
    // Set only when a limit actually cut work short. One result from one seed leaves nothing
    // pending, so it is not truncated.
    std::optional<TruncationReason> truncated;
  };
  // With seeds b and a, a is admitted and matched first, since seeds run in NodeId order. A limit
  // of one result or one visited state then leaves b out.
  const std::vector<Case> cases = {
      {"one result of two seeds",
       {"b", "a"},
       {},
       [](GraphQuery& q) { q.max_results = 1; },
       {"a@0"},
       TruncationReason::MaxResults},
      {"one result of one seed",
       {"a"},
       {},
       [](GraphQuery& q) { q.max_results = 1; },
       {"a@0"},
       std::nullopt},
      {"one state of two seeds",
       {"b", "a"},
       {},
       [](GraphQuery& q) { q.max_visited = 1; },
       {"a@0"},
       TruncationReason::MaxVisited},
      {"47 bytes fit no state",
       {"a"},
       {},
       [](GraphQuery& q) { q.max_working_bytes = 47; },
       {},
       TruncationReason::MaxWorkingBytes},
      {"48 bytes fit the seed",
       {"a"},
       {{"link", false, 1, 1}},
       [](GraphQuery& q) { q.max_working_bytes = 48; },
       {},
       TruncationReason::MaxWorkingBytes},
      {"paths stop at the query's hops",
       {"a"},
       {{"link", false, 1, 3}},
       [](GraphQuery& q) { q.max_hops = 1; },
       {"b@1", "c@1"},
       TruncationReason::MaxHops},
      {"no hops allows zero-hop steps",
       {"a"},
       {{"link", false, 0, 2}},
       [](GraphQuery& q) { q.max_hops = 0; },
       {"a@0"},
       TruncationReason::MaxHops},
      {"no hops and a step that needs one",
       {"a"},
       {{"link", false, 1, 2}},
       [](GraphQuery& q) { q.max_hops = 0; },
       {},
       TruncationReason::MaxHops},
  };
  for (const Case& c : cases) {
    GraphQuery query = query_of(articles(c.seeds), c.traversals);
    c.limit(query);
    // A queued state costs 48 bytes plus 4 per path edge, as reference_search models. So 47 bytes
    // admit no seed. 48 bytes admit the seed but not its 52-byte successor, so the step that needs
    // one hop finds nothing.
    const auto result = run(storage, query);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(matches_of(*result), c.matches) << c.name;
    // max_hops caps the total path length. At 1, b and c match but d at depth 2 is cut off; at 0,
    // only a zero-hop step can finish.
    EXPECT_EQ(result->truncated, c.truncated) << c.name;
  }
  EXPECT_EQ(truncation_reason_name(TruncationReason::MaxWorkingBytes), "MaxWorkingBytes");
}

TEST(GraphQueryTest, EqualitySeedsUnionEveryValue) {
  const auto storage = article_storage();
  const EqualsSeed pages_or_lang{"Article",
                                 {"pages"},
                                 {GraphScalar::i64(4), GraphScalar::i64(3), GraphScalar::i64(99),
                                  GraphScalar::string("en"), GraphScalar::boolean(true)}};
  // Values are unioned across kinds, but only postings stored under this field match. Pages 4
  // gives b and pages 3 gives d, 99 matches nothing, and "en" and true are not pages values.
  const auto result = run(storage, query_of(pages_or_lang)).value();
  EXPECT_EQ(matches_of(result), (std::vector<std::string>{"b@0", "d@0"}));

  const EqualsSeed mixed{"Article",
                         {"lang"},
                         {GraphScalar::string("en"), GraphScalar::i64(3),
                          GraphScalar::boolean(true), GraphScalar::string("en")}};
  // Under lang only "en" matches: pages 3 and open true live under other fields, and the repeated
  // "en" adds nothing.
  EXPECT_EQ(matches_of(run(storage, query_of(mixed)).value()),
            (std::vector<std::string>{"a@0", "c@0"}));
}

TEST(GraphQueryTest, MixedKindValuesFindEachKind) {
  GraphLayout layout;
  for (const char* id : {"a", "b", "c", "d"})
    layout.nodes.push_back(record_node("T", id));
  // With a=0 through d=3: string "1" on a, integer 1 on c, and true on b and c; d has no value.
  layout.properties = {{"T", {"v"}, GraphScalar::string("1"), {0}},
                     {"T", {"v"}, GraphScalar::i64(1), {2}},
                     {"T", {"v"}, GraphScalar::boolean(true), {1, 2}}};
  layout.queryable_fields = {{"T", {"v"}}};
  const auto storage = storage_of(layout);
  const EqualsSeed seed{
      "T", {"v"}, {GraphScalar::boolean(true), GraphScalar::i64(1), GraphScalar::string("1")}};
  // Each kind matches on its own, so string "1" does not find c's integer 1. c is found twice yet
  // counted once in seed_count.
  const auto result = run(storage, query_of(seed)).value();
  EXPECT_EQ(matches_of(result), (std::vector<std::string>{"a@0", "b@0", "c@0"}));
  EXPECT_EQ(result.seed_count, 3u);
}

TEST(GraphQueryTest, IncomingOwnershipLeadsFromChunkToRecord) {
  CorpusIndex corpus(CorpusId::unchecked("c"));
  Record record{RecordId::unchecked("p1"), RecordType::unchecked("paper"),
                RecordMap::from_entries({}).value(), std::nullopt};
  corpus
      .upsert(std::move(record), {},
              {{ChunkKey::unchecked("k1"), "one", {}}, {ChunkKey::unchecked("k2"), "two", {}}})
      .value();
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {}}};
  schema.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", std::nullopt};
  // Built by build_graph from a CorpusIndex instead of storage_of, so the has_chunk edges and
  // their occurrences come from the real builder.
  const auto storage = std::make_shared<const GraphStorage>(build_graph(corpus, schema).value());

  const NodesSeed chunk{{chunk_node("Chunk", "p1", "k2")}};
  // has_chunk runs from the paper to its chunk, so reaching the owner from a chunk needs incoming.
  const auto result = run(storage, query_of(chunk, {{"has_chunk", true, 1, 1}})).value();
  ASSERT_EQ(result.matches.size(), 1u);
  const GraphMatch match = result.match(0);
  EXPECT_EQ(match.node, record_node("Paper", "p1"));
  ASSERT_EQ(match.path.size(), 1u);
  EXPECT_EQ(match.path[0].source, record_node("Paper", "p1"));
  EXPECT_EQ(match.path[0].target, chunk_node("Chunk", "p1", "k2"));
  EXPECT_TRUE(match.path[0].provenance.built_in);
  // The edge to k2, the record's second chunk, carries occurrence 1.
  EXPECT_EQ(match.path[0].occurrence, 1u);

  // Going outward from the chunk finds no has_chunk edge.
  EXPECT_TRUE(run(storage, query_of(chunk, {{"has_chunk", false, 1, 1}})).value().matches.empty());
}

TEST(GraphQueryTest, ACancelledTokenDropsTheResult) {
  const auto storage = article_storage();
  CancellationToken token;
  token.cancel();
  // With a seed queued, the token is consulted, and the whole result becomes an error rather than
  // a partial result.
  const auto result = run(storage, query_of(articles({"a"}), {{"link", false, 1, 3}}), &token);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "graph query was cancelled");
  // No state is dequeued without seeds, so nothing looks at the token.
  EXPECT_TRUE(run(storage, query_of(NodesSeed{}), &token).has_value());
}

// The search as a plain transcription: whole paths per state, ordered
// containers, no parent links or probing.
struct ReferenceResult {
  // One tuple per match, sorted by depth and then node ordinal like the engine's output.
  std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> matches;  // node, depth, path
  // Number of distinct (node, step, hops) states admitted.
  uint64_t visited = 0;
  // Edges whose near end is the expanded state's node, counted before their far ends are admitted.
  uint64_t traversed = 0;
  std::optional<TruncationReason> truncated;
};

ReferenceResult reference_search(const GraphStorage& storage, const GraphQuery& query,
                                 const std::vector<uint32_t>& seeds) {
  // step indexes query.traversals, hops counts edges taken within that step, and path holds every
  // edge index since the seed.
  struct State {
    std::vector<uint32_t> path;
    uint64_t step, hops;
    uint32_t node;
  };
  ReferenceResult out;
  // A state is keyed by node, step and hops, not by path, so a second route to the same state is
  // dropped.
  std::set<std::tuple<uint32_t, uint64_t, uint64_t>> visited;
  std::deque<State> queue;
  uint64_t bytes = 0;
  // Returns false only when a cap stops the search, after recording why; an already visited state
  // returns true without being queued. The visited cap is tested before the byte cap. A seed costs
  // 48 bytes and a two-edge state 56.
  const auto enqueue = [&](State state) {
    if (visited.count({state.node, state.step, state.hops}) != 0)
      return true;
    if (visited.size() >= query.max_visited) {
      out.truncated = TruncationReason::MaxVisited;
      return false;
    }
    const uint64_t cost = 48 + 4 * state.path.size();
    if (bytes + cost > query.max_working_bytes) {
      out.truncated = TruncationReason::MaxWorkingBytes;
      return false;
    }
    bytes += cost;
    visited.insert({state.node, state.step, state.hops});
    queue.push_back(std::move(state));
    return true;
  };
  // Seeds arrive as sorted, deduplicated ordinals and are admitted until a cap refuses one.
  for (uint32_t seed : seeds) {
    if (!enqueue({{}, 0, 0, seed}))
      break;
  }
  // Keyed by node ordinal; emplace keeps the first path found for a node.
  std::map<uint32_t, std::vector<uint32_t>> found;
  bool stop = false;
  while (!queue.empty() && !stop) {
    State state = std::move(queue.front());
    queue.pop_front();
    // A state past the last step is a match. Reaching max_results ends the search, and counts as
    // truncation only if states are still queued.
    if (state.step == query.traversals.size()) {
      found.emplace(state.node, state.path);
      if (found.size() >= query.max_results) {
        if (!queue.empty())
          out.truncated = TruncationReason::MaxResults;
        break;
      }
      continue;
    }
    const Traverse& t = query.traversals[state.step];
    // With no hops taken yet and a zero minimum, the step can be skipped in place: same node and
    // path, next step, no edge.
    if (state.hops == 0 && t.min_hops == 0 && !enqueue({state.path, state.step + 1, 0, state.node}))
      break;
    // The step's maximum is reached, so no further edges are taken within it.
    if (state.hops >= t.max_hops)
      continue;
    // The whole path is at the query's hop limit. This state ends and MaxHops is recorded, but
    // other states go on.
    if (state.path.size() >= query.max_hops) {
      out.truncated = TruncationReason::MaxHops;
      continue;
    }
    // Scans every edge of the relationship and keeps those whose near end is this node; the
    // direction picks which end counts as near.
    const EdgeRange range = storage.relationship_edges(t.relationship);
    for (uint32_t edge = range.begin; edge < range.end && !stop; ++edge) {
      const EdgeRow& row = storage.edge_rows()[edge];
      if ((t.incoming ? row.target : row.source) != state.node)
        continue;
      ++out.traversed;
      std::vector<uint32_t> path = state.path;
      path.push_back(edge);
      const uint32_t next = t.incoming ? row.source : row.target;
      // One edge can end this step, when the minimum is met, and also continue it with hops + 1,
      // when below the maximum. With bounds 1..3, a first hop does both.
      if (state.hops + 1 >= t.min_hops && !enqueue({path, state.step + 1, 0, next}))
        stop = true;
      if (!stop && state.hops + 1 < t.max_hops &&
          !enqueue({path, state.step, state.hops + 1, next}))
        stop = true;
    }
  }
  for (const auto& [node, path] : found)
    out.matches.emplace_back(node, static_cast<uint32_t>(path.size()), path);
  // A stable sort by depth keeps the map's ascending node order within each depth.
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
  out.visited = visited.size();
  return out;
}

TEST(GraphQueryTest, AgreesWithAPlainSearchOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const auto below = [&](uint32_t n) {
      return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
    };
    GraphLayout layout;
    // Every fourth graph is large and dense enough to grow the visited set.
    const bool large = seed % 4 == 0;
    const uint32_t node_count = large ? 300 + below(300) : 2 + below(30);
    for (uint32_t i = 0; i < node_count; ++i)
      layout.nodes.push_back(record_node("N", std::to_string(1000 + i)));
    const uint32_t edge_count = large ? node_count * 4 : below(node_count * 3);
    for (uint32_t i = 0; i < edge_count; ++i)
      layout.edges.push_back({below(3) == 0 ? "s" : "r", below(node_count), below(node_count)});
    const auto storage = storage_of(layout);

    for (int q = 0; q < 25; ++q) {
      NodesSeed seeds;
      std::vector<uint32_t> seed_ordinals;
      // Seed ordinals may repeat; the reference gets them sorted and unique, matching how the
      // engine handles seeds.
      for (uint32_t i = 0, n = 1 + below(large ? 20 : 3); i < n; ++i) {
        seed_ordinals.push_back(below(node_count));
        seeds.nodes.push_back(storage->nodes().id(seed_ordinals.back()));
      }
      std::sort(seed_ordinals.begin(), seed_ordinals.end());
      seed_ordinals.erase(std::unique(seed_ordinals.begin(), seed_ordinals.end()),
                          seed_ordinals.end());
      std::vector<Traverse> steps;
      for (uint32_t i = 0, n = below(4); i < n; ++i) {
        const uint32_t min_hops = below(3);
        // No edge ever uses t, which covers an unknown relationship.
        const char* relationship = below(8) == 0 ? "t" : (below(2) == 0 ? "r" : "s");
        steps.push_back({relationship, below(2) == 0, min_hops, min_hops + below(3)});
      }
      GraphQuery query = query_of(seeds, steps);
      // max_hops of 0..7 and the optional low caps reach every truncation reason; a byte cap under
      // 48 admits no seed at all.
      query.max_hops = below(8);
      if (below(3) == 0)
        query.max_visited = 1 + below(60);
      if (below(3) == 0)
        query.max_results = 1 + below(8);
      if (below(3) == 0)
        query.max_working_bytes = 40 + below(3000);

      const GraphResult result = run(storage, query).value();
      const ReferenceResult expected = reference_search(*storage, query, seed_ordinals);
      const std::string where = "graph " + std::to_string(seed) + " query " + std::to_string(q);
      ASSERT_EQ(result.matches.size(), expected.matches.size()) << where;
      for (size_t i = 0; i < expected.matches.size(); ++i) {
        const auto& [node, depth, path] = expected.matches[i];
        EXPECT_EQ(result.matches[i].node, node) << where;
        EXPECT_EQ(result.matches[i].depth, depth) << where;
        EXPECT_EQ(path_of(result, i), path) << where;
      }
      EXPECT_EQ(result.visited_states, expected.visited) << where;
      EXPECT_EQ(result.traversed_edges, expected.traversed) << where;
      EXPECT_EQ(result.truncated, expected.truncated) << where;
      EXPECT_EQ(result.seed_count, seed_ordinals.size()) << where;
    }
  }
}

}  // namespace
}  // namespace orrimund::graph

/*
 * Tests the in-memory graph storage: how node ids and scalar values order, how the CSR adjacency
 * builder works, how the node table works, and how a GraphStorage is assembled by from_parts.
 * sample_parts builds one small, consistent set of parts: three nodes, two rules, five edge rows,
 * property postings, queryable paths and projections. Later tests either read that set back
 * through neighbour, edge, posting and projection lookups, or spoil one field at a time to check
 * that from_parts refuses it. Parts must arrive already sorted, because from_parts checks their
 * order and does not sort them.
 */
#include "graph/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orrimund::graph {
namespace {

// Node id whose source is a whole record with the given id.
NodeId record_node(std::string type, std::string id) {
  return {std::move(type), NodeSource::record(std::move(id))};
}

// Node id whose source is a chunk, named by a record id and a chunk key.
NodeId chunk_node(std::string type, std::string id, std::string key) {
  return {std::move(type), NodeSource::chunk(std::move(id), std::move(key))};
}

// The list pins the order: type bytes come first ("A" < "AB" < "B"). Within a type, record sources
// come before chunk sources even when the record id is larger ("zz" comes before chunk "a").
// Record ids compare by bytes, and chunks compare by id, then by key.
TEST(GraphStorageTest, NodeIdOrder) {
  // Each strictly before the next.
  const std::vector<NodeId> ordered = {
      record_node("A", "z"),      record_node("A", "zz"),       chunk_node("A", "a", "k"),
      chunk_node("A", "a", "k2"), chunk_node("A", "b", "a"),    record_node("AB", "a"),
      record_node("B", "\x7f"),   record_node("B", "\xc3\xa9"),  // bytes compare unsigned
  };
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
    // The converse is checked too, so a comparison that returned true both ways would fail.
    EXPECT_FALSE(ordered[i] < ordered[i - 1]) << i;
  }
  EXPECT_EQ(record_node("A", "x"), record_node("A", "x"));
}

// Scalars order by kind first (strings, then 64-bit integers, then booleans), then by value within
// a kind, with false before true.
TEST(GraphStorageTest, ScalarOrder) {
  const std::vector<GraphScalar> ordered = {
      GraphScalar::string(""), GraphScalar::string("b"),    GraphScalar::i64(-5),
      GraphScalar::i64(3),     GraphScalar::boolean(false), GraphScalar::boolean(true)};
  for (size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
}

// Items are (node, neighbour) pairs, and each becomes an entry whose edge number is its position
// in items, grouped by node in input order. Node 0 gets item 1 as {1, 1}, and node 1 gets items 0
// and 3 as {0, 0} and {1, 3}. Item 2 names node 5, past the two nodes, and is dropped, so the
// offsets run 0, 1, 3.
TEST(GraphStorageTest, CsrSkipsKeysOutsideTheNodes) {
  const std::vector<std::pair<uint32_t, uint32_t>> items = {{1, 0}, {0, 1}, {5, 0}, {1, 1}};
  const CsrAdjacency csr = CsrAdjacency::build(2, items);
  EXPECT_EQ(csr.offsets, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(csr.entries, (std::vector<AdjacencyEntry>{{1, 1}, {0, 0}, {1, 3}}));
  // Ordinals at or past the node count, up to UINT32_MAX, give an empty range.
  EXPECT_TRUE(csr.of(2).empty());
  EXPECT_TRUE(csr.of(UINT32_MAX).empty());
}

TEST(GraphStorageTest, NodeTableKeepsNodeIdOrder) {
  NodeTable table;
  const std::vector<NodeId> nodes = {record_node("A", "a"), chunk_node("A", "a", "k"),
                                     chunk_node("A", "ab", ""), record_node("B", "a")};
  for (const NodeId& node : nodes)
    ASSERT_TRUE(table.append(NodeView::of(node)));
  // append accepts only an id strictly after the last one, so both a duplicate and an earlier id
  // are refused and the size stays the same.
  EXPECT_FALSE(table.append(NodeView::of(record_node("B", "a"))));  // not after the last
  EXPECT_FALSE(table.append(NodeView::of(record_node("A", "z"))));
  ASSERT_EQ(table.size(), nodes.size());
  // Lookups bisect until the table is indexed, then hash; both agree.
  for (const bool indexed : {false, true}) {
    if (indexed)
      table.index();
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(table.id(i), nodes[i]);
      EXPECT_EQ(table.find(nodes[i]), i);
    }
    // The three misses sort between two stored ids, after the last id, and in a type with no
    // nodes.
    EXPECT_FALSE(table.find(record_node("A", "ab")).has_value());
    EXPECT_FALSE(table.find(chunk_node("B", "a", "k")).has_value());
    EXPECT_FALSE(table.find(record_node("C", "a")).has_value());
  }
}

// Two articles and a person; article a cites b, and both have author p.
GraphStorageParts sample_parts() {
  GraphStorageParts parts;
  for (const NodeId& node :
       {record_node("Article", "a"), record_node("Article", "b"), record_node("Person", "p")})
    EXPECT_TRUE(parts.nodes.append(NodeView::of(node)));
  // Rule 0 is relationship "author", with inverse "wrote", read from field authors. Rule 1 is
  // "cites" and has no inverse.
  parts.rules = {{"author", "wrote", FieldPath{"authors"}}, {"cites", std::nullopt, {{"cites"}}}};
  // Rows are (source, target, 0, packed rule index and flags). They are sorted by relationship
  // name: the two author rows, the cites row, then the two inverse rows that read as "wrote". Rows
  // that share a relationship run in ascending endpoint order.
  parts.edges = {{0, 2, 0, EdgeRow::pack(0, false, false)},
                 {1, 2, 0, EdgeRow::pack(0, false, false)},
                 {0, 1, 0, EdgeRow::pack(1, false, false)},
                 {2, 0, 0, EdgeRow::pack(0, true, false)},
                 {2, 1, 0, EdgeRow::pack(0, true, false)}};
  // Each property lists, in ascending order, the ordinals of the nodes that hold that value; the
  // properties themselves follow type order.
  parts.properties = {{"Article", {"year"}, GraphScalar::i64(2020), {0, 1}},
                      {"Person", {"name"}, GraphScalar::string("Ada"), {2}}};
  parts.queryable_fields = {
      {"Article", {"venue", "name"}}, {"Article", {"year"}}, {"Person", {"name"}}};
  // Projections are CSR: node i's chunk ids are chunk_ids[offsets[i], offsets[i+1]). So node 0 has
  // {3, 7}, node 1 has none, and node 2 has {9}.
  parts.projections = {{0, 2, 2, 3}, {3, 7, 9}};
  parts.diagnostics = {"one line"};
  return parts;
}

TEST(GraphStorageTest, NeighborsByRelationshipAndDirection) {
  const GraphStorage storage = GraphStorage::from_parts(sample_parts()).value();
  // Follows one node in one direction, limited to the edges of one relationship, and returns
  // (neighbour, edge row) pairs. Along the way it checks that each edge row names that
  // relationship.
  const auto walk = [&](uint32_t ordinal, bool incoming, std::string_view relationship) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // neighbour, edge
    for (const AdjacencyEntry& entry :
         storage.neighbors(ordinal, incoming, storage.relationship_edges(relationship))) {
      EXPECT_EQ(storage.relationship_of(storage.edge_rows()[entry.edge]), relationship);
      seen.emplace_back(entry.neighbor, entry.edge);
    }
    return seen;
  };
  using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(walk(0, false, "author"), (Seen{{2, 0}}));
  EXPECT_EQ(walk(0, false, "cites"), (Seen{{1, 2}}));
  EXPECT_EQ(walk(2, true, "author"), (Seen{{0, 0}, {1, 1}}));
  // Inverse rows are stored edges in their own right: p's outgoing "wrote" edges are rows 3 and 4,
  // and relationship_of reports the rule's inverse name for them.
  EXPECT_EQ(walk(2, false, "wrote"), (Seen{{0, 3}, {1, 4}}));
  EXPECT_EQ(walk(1, true, "cites"), (Seen{{0, 2}}));
  // p has no outgoing "author" edges, because author edges leave the articles.
  EXPECT_TRUE(walk(2, false, "author").empty());
  EXPECT_TRUE(walk(0, false, "author_").empty());  // exact relationship bytes
  EXPECT_TRUE(walk(3, false, "author").empty());   // ordinal == node count

  // Row 4 runs p to b as the inverse of b's author edge. Its provenance names record b and the
  // rule's field path, and has the inverse flag set.
  const GraphPathEdge wrote = storage.edge(4);
  EXPECT_EQ(wrote.relationship, "wrote");
  EXPECT_EQ(wrote.source, record_node("Person", "p"));
  EXPECT_EQ(wrote.target, record_node("Article", "b"));
  EXPECT_EQ(wrote.provenance, (EdgeProvenance{"b", FieldPath{"authors"}, 0, true, false}));
}

TEST(GraphStorageTest, Lookups) {
  const GraphStorage storage = GraphStorage::from_parts(sample_parts()).value();
  EXPECT_EQ(storage.nodes().find(record_node("Person", "p")), 2u);
  EXPECT_FALSE(storage.nodes().find(record_node("Person", "q")).has_value());

  // Postings match on type, field path and value together, so the string "2020" misses the i64
  // 2020.
  const auto postings = storage.property_postings("Article", {"year"}, GraphScalar::i64(2020));
  EXPECT_EQ(std::vector<uint32_t>(postings.begin(), postings.end()), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(storage.property_postings("Article", {"year"}, GraphScalar::i64(2021)).empty());
  EXPECT_TRUE(storage.property_postings("Article", {"year"}, GraphScalar::string("2020")).empty());

  // A queryable path must match whole: "venue" alone is only a prefix of a listed path.
  EXPECT_TRUE(storage.is_queryable("Article", {"venue", "name"}));
  EXPECT_FALSE(storage.is_queryable("Article", {"venue"}));
  EXPECT_FALSE(storage.is_queryable("Person", {"year"}));

  const auto chunks = storage.projection(record_node("Article", "a"));
  EXPECT_EQ(std::vector<uint64_t>(chunks.begin(), chunks.end()), (std::vector<uint64_t>{3, 7}));
  EXPECT_TRUE(storage.projection(record_node("Article", "b")).empty());
  // Ordinal 3 equals the node count, so its range is empty.
  EXPECT_TRUE(storage.projection(3).empty());
  EXPECT_EQ(storage.diagnostics().size(), 1u);
}

// Each case spoils one part of the sample, and from_parts must answer InvalidSnapshot. Target 3
// equals the node count, rule 2 is past the two rules, and rule 1 has no inverse to flag. The
// swaps break source order or relationship order. The projection cases drop the closing offset, or
// repeat chunk 3 under node 0.
TEST(GraphStorageTest, InconsistentPartsAreRefused) {
  const struct {
    const char* name;
    void (*spoil)(GraphStorageParts&);
  } cases[] = {
      {"edge to a missing node", [](GraphStorageParts& p) { p.edges[0].target = 3; }},
      {"missing rule",
       [](GraphStorageParts& p) { p.edges[2].rule_and_flags = EdgeRow::pack(2, false, false); }},
      {"inverse the rule lacks",
       [](GraphStorageParts& p) { p.edges[2].rule_and_flags = EdgeRow::pack(1, true, false); }},
      {"edges out of order", [](GraphStorageParts& p) { std::swap(p.edges[0], p.edges[1]); }},
      {"relationships out of order",
       [](GraphStorageParts& p) { std::swap(p.edges[1], p.edges[2]); }},
      {"postings out of order", [](GraphStorageParts& p) { p.properties[0].ordinals = {1, 0}; }},
      {"postings to a missing node",
       [](GraphStorageParts& p) { p.properties[0].ordinals = {0, 3}; }},
      {"properties out of order",
       [](GraphStorageParts& p) { std::swap(p.properties[0], p.properties[1]); }},
      {"projection offsets short", [](GraphStorageParts& p) { p.projections.offsets.pop_back(); }},
      {"projection repeats", [](GraphStorageParts& p) { p.projections.chunk_ids[1] = 3; }},
  };
  for (const auto& c : cases) {
    GraphStorageParts parts = sample_parts();
    c.spoil(parts);
    const auto storage = GraphStorage::from_parts(std::move(parts));
    ASSERT_FALSE(storage.has_value()) << c.name;
    EXPECT_EQ(storage.error().kind(), GraphErrorKind::InvalidSnapshot) << c.name;
  }
}

// Even with no edges, both CSR indexes hold node count plus one offsets, all zero, and any
// relationship name gives an empty edge range.
TEST(GraphStorageTest, WithoutEdgesTheIndexesAreEmpty) {
  GraphStorageParts parts;
  parts.nodes.append(NodeView::of(record_node("A", "1")));
  parts.nodes.append(NodeView::of(record_node("A", "2")));
  const GraphStorage storage = GraphStorage::from_parts(std::move(parts)).value();
  EXPECT_EQ(storage.outgoing().offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(storage.outgoing().entries.empty());
  EXPECT_EQ(storage.incoming().offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(storage.relationship_edges("any").empty());
}

}  // namespace
}  // namespace orrimund::graph

#include "graph/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orrimund::graph {
namespace {

NodeId record_node(std::string type, std::string id) {
  return {std::move(type), NodeSource::record(std::move(id))};
}

NodeId chunk_node(std::string type, std::string id, std::string key) {
  return {std::move(type), NodeSource::chunk(std::move(id), std::move(key))};
}

TEST(GraphStorageTest, NodeIdOrder) {
  // Each strictly before the next.
  const std::vector<NodeId> ordered = {
      record_node("A", "z"),      record_node("A", "zz"),       chunk_node("A", "a", "k"),
      chunk_node("A", "a", "k2"), chunk_node("A", "b", "a"),    record_node("AB", "a"),
      record_node("B", "\x7f"),   record_node("B", "\xc3\xa9"),  // bytes compare unsigned
  };
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
    EXPECT_FALSE(ordered[i] < ordered[i - 1]) << i;
  }
  EXPECT_EQ(record_node("A", "x"), record_node("A", "x"));
}

TEST(GraphStorageTest, ScalarOrder) {
  const std::vector<GraphScalar> ordered = {
      GraphScalar::string(""), GraphScalar::string("b"),    GraphScalar::i64(-5),
      GraphScalar::i64(3),     GraphScalar::boolean(false), GraphScalar::boolean(true)};
  for (size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LT(ordered[i - 1], ordered[i]) << i;
}

TEST(GraphStorageTest, CsrSkipsKeysOutsideTheNodes) {
  const std::vector<std::pair<uint32_t, uint32_t>> items = {{1, 0}, {0, 1}, {5, 0}, {1, 1}};
  const CsrAdjacency csr = CsrAdjacency::build(2, items);
  EXPECT_EQ(csr.offsets, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(csr.entries, (std::vector<AdjacencyEntry>{{1, 1}, {0, 0}, {1, 3}}));
  EXPECT_TRUE(csr.of(2).empty());
  EXPECT_TRUE(csr.of(UINT32_MAX).empty());
}

// Two articles and a person; article a cites b, and both have author p.
GraphStorage sample_storage() {
  GraphStorageParts parts;
  parts.nodes = {record_node("Article", "a"), record_node("Article", "b"),
                 record_node("Person", "p")};
  const auto edge = [&](std::string relationship, uint32_t from, uint32_t to) {
    StoredEdge stored;
    stored.edge.relationship = std::move(relationship);
    stored.edge.source = parts.nodes[from];
    stored.edge.target = parts.nodes[to];
    stored.edge.provenance.source_record_id = parts.nodes[from].source.record_id;
    stored.source_ordinal = from;
    stored.target_ordinal = to;
    return stored;
  };
  parts.edges = {edge("author", 0, 2), edge("author", 1, 2), edge("cites", 0, 1)};
  EXPECT_TRUE(std::is_sorted(
      parts.edges.begin(), parts.edges.end(),
      [](const StoredEdge& x, const StoredEdge& y) { return edge_before(x.edge, y.edge); }));
  parts.properties = {{"Article", {"year"}, GraphScalar::i64(2020), {0, 1}},
                      {"Person", {"name"}, GraphScalar::string("Ada"), {2}}};
  parts.queryable_fields = {
      {"Article", {"venue", "name"}}, {"Article", {"year"}}, {"Person", {"name"}}};
  parts.projections = {{parts.nodes[0], {3, 7}}, {parts.nodes[2], {9}}};
  parts.diagnostics = {"one line"};
  return GraphStorage::from_parts(std::move(parts)).value();
}

TEST(GraphStorageTest, NeighborsByRelationshipAndDirection) {
  const GraphStorage storage = sample_storage();
  const auto walk = [&](uint32_t ordinal, bool incoming, std::string_view relationship) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // neighbour, edge
    storage.for_each_neighbor(ordinal, incoming, relationship,
                              [&](const AdjacencyEntry& entry, const StoredEdge& edge) {
                                EXPECT_EQ(edge.edge.relationship, relationship);
                                seen.emplace_back(entry.neighbor, entry.edge);
                              });
    return seen;
  };
  using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(walk(0, false, "author"), (Seen{{2, 0}}));
  EXPECT_EQ(walk(0, false, "cites"), (Seen{{1, 2}}));
  EXPECT_EQ(walk(2, true, "author"), (Seen{{0, 0}, {1, 1}}));
  EXPECT_EQ(walk(1, true, "cites"), (Seen{{0, 2}}));
  EXPECT_TRUE(walk(2, false, "author").empty());
  EXPECT_TRUE(walk(0, false, "author_").empty());  // exact relationship bytes
  EXPECT_TRUE(walk(3, false, "author").empty());   // ordinal == node count
}

TEST(GraphStorageTest, Lookups) {
  const GraphStorage storage = sample_storage();
  EXPECT_EQ(storage.ordinal_of(record_node("Person", "p")), 2u);
  EXPECT_FALSE(storage.ordinal_of(record_node("Person", "q")).has_value());
  EXPECT_FALSE(storage.ordinal_of(chunk_node("Person", "p", "0")).has_value());

  const auto postings = storage.property_postings("Article", {"year"}, GraphScalar::i64(2020));
  EXPECT_EQ(std::vector<uint32_t>(postings.begin(), postings.end()), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(storage.property_postings("Article", {"year"}, GraphScalar::i64(2021)).empty());
  EXPECT_TRUE(storage.property_postings("Article", {"year"}, GraphScalar::string("2020")).empty());

  EXPECT_TRUE(storage.is_queryable("Article", {"venue", "name"}));
  EXPECT_FALSE(storage.is_queryable("Article", {"venue"}));
  EXPECT_FALSE(storage.is_queryable("Person", {"year"}));

  const auto chunks = storage.projection(record_node("Article", "a"));
  EXPECT_EQ(std::vector<uint64_t>(chunks.begin(), chunks.end()), (std::vector<uint64_t>{3, 7}));
  EXPECT_TRUE(storage.projection(record_node("Article", "b")).empty());
  EXPECT_EQ(storage.diagnostics().size(), 1u);
}

TEST(GraphStorageTest, WithoutEdgesTheIndexesAreEmpty) {
  GraphStorageParts parts;
  parts.nodes = {record_node("A", "1"), record_node("A", "2")};
  const GraphStorage storage = GraphStorage::from_parts(std::move(parts)).value();
  EXPECT_EQ(storage.outgoing().offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(storage.outgoing().entries.empty());
  EXPECT_EQ(storage.incoming().offsets, (std::vector<uint64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace orrimund::graph

// The immutable in-memory graph: nodes in NodeId order with dense 32-bit
// ordinals, edges in edge order, outgoing and incoming CSR adjacency, the
// equality property index, the declared queryable fields, the projection of
// nodes onto internal chunk IDs, and the build diagnostics.
//
// Everything is a flat array. A node is a few offsets into one text arena,
// not an object; an edge is 16 bytes, its relationship, source record and
// source field being implied by the rule that made it. Whole NodeIds and
// GraphPathEdges are materialised only for results.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph_error.h"
#include "graph/schema.h"

namespace orrimund::graph {

// Nodes and edges are numbered by u32, so a graph holds at most this many
// of each.
inline constexpr uint64_t kMaxGraphOrdinals = UINT32_MAX;

// Where a node comes from: a record, or one chunk of a record.
struct NodeSource {
  enum class Kind : uint8_t { Record, Chunk };  // records sort first

  Kind kind = Kind::Record;
  std::string record_id;
  std::string chunk_key;  // empty for a record

  static NodeSource record(std::string record_id) {
    return {Kind::Record, std::move(record_id), {}};
  }
  static NodeSource chunk(std::string record_id, std::string chunk_key) {
    return {Kind::Chunk, std::move(record_id), std::move(chunk_key)};
  }

  // Kind, then record ID bytes, then chunk key bytes.
  friend auto operator<=>(const NodeSource&, const NodeSource&) = default;
  friend bool operator==(const NodeSource&, const NodeSource&) = default;
};

// A node's identity. Ordered by node type bytes (a prefix first), then
// source; this is the order of the node list, so of the ordinals.
struct NodeId {
  std::string node_type;
  NodeSource source;

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// A NodeId that borrows its texts; same order and equality.
struct NodeView {
  std::string_view node_type;
  NodeSource::Kind kind = NodeSource::Kind::Record;
  std::string_view record_id;
  std::string_view chunk_key;  // empty for a record

  static NodeView of(const NodeId& node) {
    return {node.node_type, node.source.kind, node.source.record_id, node.source.chunk_key};
  }
  NodeId to_id() const {
    return {std::string(node_type), {kind, std::string(record_id), std::string(chunk_key)}};
  }

  friend std::strong_ordering operator<=>(const NodeView&, const NodeView&) = default;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

// The nodes of a graph in NodeId order; a node's position is its ordinal.
// Node types are kept once each; a node is its type's position and an
// offset into one text arena holding record ID then chunk key.
class NodeTable {
 public:
  uint32_t size() const { return static_cast<uint32_t>(type_of_.size()); }
  bool empty() const { return type_of_.empty(); }

  // Appends `node` as the next ordinal. False, with nothing appended, when
  // it does not sort strictly after the last node or the table is full.
  bool append(const NodeView& node);
  void reserve(size_t nodes, size_t text_bytes);
  // Builds the hash index that find() uses once the last node is in; until
  // then find() bisects.
  void index();

  // REQUIRES: ordinal < size().
  NodeView operator[](uint32_t ordinal) const;
  NodeId id(uint32_t ordinal) const { return (*this)[ordinal].to_id(); }
  std::optional<uint32_t> find(const NodeView& node) const;
  std::optional<uint32_t> find(const NodeId& node) const { return find(NodeView::of(node)); }

  // Bytes held, for size reports.
  size_t memory_bytes() const;

 private:
  std::vector<std::string> types_;  // distinct, ascending
  std::vector<uint32_t> type_of_;   // per node, an index into types_
  std::vector<uint8_t> kind_of_;    // per node, a NodeSource::Kind
  std::vector<uint64_t> text_end_;  // per node, the end of its texts in text_
  std::vector<uint32_t> key_at_;    // per node, where the chunk key starts in its text
  std::string text_;
  // Open addressing over ordinals, at most half full; empty until index().
  // A seed lookup then costs a probe or two instead of a bisection whose
  // every step misses the cache.
  std::vector<uint32_t> slots_;

  size_t hash_of(uint32_t type, const NodeView& node) const;
  std::optional<uint32_t> bisect(const NodeView& node) const;

 public:
  // The index is derived data: two tables with the same nodes are equal.
  friend bool operator==(const NodeTable& a, const NodeTable& b) {
    return a.types_ == b.types_ && a.type_of_ == b.type_of_ && a.kind_of_ == b.kind_of_ &&
           a.text_end_ == b.text_end_ && a.key_at_ == b.key_at_ && a.text_ == b.text_;
  }
};

// What made an edge. A reference rule is the schema relationship of the
// same index; the ownership rule, one past the last, is the chunk nodes'.
struct EdgeRule {
  std::string relationship;
  std::optional<std::string> inverse_relationship;
  std::optional<FieldPath> source_field;  // absent for ownership

  friend bool operator==(const EdgeRule&, const EdgeRule&) = default;
};

// The rules of a storage built from `schema`: one per relationship, in the
// schema's order, then the ownership rule when chunks are nodes.
std::vector<EdgeRule> edge_rules(const GraphSchema& schema);

// One stored edge. Its relationship is the rule's (or the rule's inverse),
// its provenance record is the source's record (or, for an inverse, the
// target's) and its source field is the rule's.
struct EdgeRow {
  uint32_t source = 0;  // ordinals
  uint32_t target = 0;
  uint32_t occurrence = 0;
  uint32_t rule_and_flags = 0;  // rule index << 2 | derived inverse << 1 | built in

  static constexpr uint32_t kMaxRules = UINT32_MAX >> 2;
  static uint32_t pack(uint32_t rule, bool derived_inverse, bool built_in) {
    return rule << 2 | uint32_t{derived_inverse} << 1 | uint32_t{built_in};
  }
  uint32_t rule() const { return rule_and_flags >> 2; }
  bool derived_inverse() const { return (rule_and_flags & 2) != 0; }
  bool built_in() const { return (rule_and_flags & 1) != 0; }

  friend bool operator==(const EdgeRow&, const EdgeRow&) = default;
};
static_assert(sizeof(EdgeRow) == 16);

struct EdgeProvenance {
  std::string source_record_id;           // the record whose data made the edge
  std::optional<FieldPath> source_field;  // the rule's field; absent for ownership
  uint32_t schema_rule_index = 0;         // the relationship's canonical index
  bool derived_inverse = false;           // made as the inverse of another edge
  bool built_in = false;                  // chunk ownership edges and their inverses

  friend bool operator==(const EdgeProvenance&, const EdgeProvenance&) = default;
};

// A traversed edge as query results show it.
struct GraphPathEdge {
  std::string relationship;
  NodeId source;
  NodeId target;
  uint32_t occurrence = 0;  // position of the reference within its field
  EdgeProvenance provenance;

  friend bool operator==(const GraphPathEdge&, const GraphPathEdge&) = default;
};

// A neighbour's ordinal and the index of the edge that leads there.
struct AdjacencyEntry {
  uint32_t neighbor = 0;
  uint32_t edge = 0;

  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

// Compressed sparse rows: the entries of node n are
// entries[offsets[n] .. offsets[n + 1]), in ascending edge index order.
struct CsrAdjacency {
  std::vector<uint64_t> offsets;  // node count + 1, starting at 0, non-decreasing
  std::vector<AdjacencyEntry> entries;

  // From (key ordinal, neighbour ordinal) per edge, in edge order; an item
  // whose key is not below `node_count` is skipped.
  static CsrAdjacency build(uint32_t node_count,
                            std::span<const std::pair<uint32_t, uint32_t>> key_and_neighbor);

  std::span<const AdjacencyEntry> of(uint32_t ordinal) const;
  friend bool operator==(const CsrAdjacency&, const CsrAdjacency&) = default;
};

// The edges of one relationship: edge indexes [begin, end). Edges are
// sorted by relationship first, so each relationship is one run.
struct EdgeRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool empty() const { return begin == end; }
};

// A queryable property value: strings before integers before booleans,
// then by value.
struct GraphScalar {
  enum class Kind : uint8_t { String, I64, Bool };

  Kind kind = Kind::String;
  std::string text;
  int64_t integer = 0;
  bool flag = false;

  static GraphScalar string(std::string text) { return {Kind::String, std::move(text), 0, false}; }
  static GraphScalar i64(int64_t value) { return {Kind::I64, {}, value, false}; }
  static GraphScalar boolean(bool value) { return {Kind::Bool, {}, 0, value}; }

  friend auto operator<=>(const GraphScalar&, const GraphScalar&) = default;
  friend bool operator==(const GraphScalar&, const GraphScalar&) = default;
};

// One equality posting list: the ascending ordinals of the nodes of
// `node_type` whose value at `field` is `value`.
struct PropertyPostings {
  std::string node_type;
  FieldPath field;
  GraphScalar value;
  std::vector<uint32_t> ordinals;

  friend bool operator==(const PropertyPostings&, const PropertyPostings&) = default;
};

struct QueryableField {
  std::string node_type;
  FieldPath field;

  friend auto operator<=>(const QueryableField&, const QueryableField&) = default;
  friend bool operator==(const QueryableField&, const QueryableField&) = default;
};

// The internal chunk IDs each node projects onto, by ordinal: the IDs of
// node n are chunk_ids[offsets[n] .. offsets[n + 1]), ascending, no repeats.
// Both empty when no node projects anywhere.
struct ProjectionTable {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> chunk_ids;

  friend bool operator==(const ProjectionTable&, const ProjectionTable&) = default;
};

// What a storage is made of, each part already in its order.
struct GraphStorageParts {
  NodeTable nodes;
  std::vector<EdgeRule> rules;
  std::vector<EdgeRow> edges;                    // edge order (see edge_before)
  std::vector<PropertyPostings> properties;      // by (node type, field, value)
  std::vector<QueryableField> queryable_fields;  // ascending, no repeats
  ProjectionTable projections;
  std::vector<std::string> diagnostics;  // in the order the build produced them
};

class GraphStorage {
 public:
  // Checks the parts against each other and derives both adjacency indexes
  // and the relationship runs. Fails with InvalidSnapshot on an edge count
  // past 2^32 - 1 ("edge count exceeds the u32 ordinal envelope"), an edge
  // naming a node or rule that does not exist or an inverse its rule lacks,
  // edges out of order, posting lists or projections that are unsorted or
  // name missing nodes.
  static GraphExpected<GraphStorage> from_parts(GraphStorageParts parts);

  const NodeTable& nodes() const { return parts_.nodes; }
  uint32_t node_count() const { return parts_.nodes.size(); }
  uint32_t edge_count() const { return static_cast<uint32_t>(parts_.edges.size()); }
  std::span<const EdgeRule> rules() const { return parts_.rules; }
  std::span<const EdgeRow> edge_rows() const { return parts_.edges; }

  std::string_view relationship_of(const EdgeRow& row) const {
    const EdgeRule& rule = parts_.rules[row.rule()];
    return row.derived_inverse() ? *rule.inverse_relationship : rule.relationship;
  }
  // The whole edge, with its nodes and provenance. REQUIRES: index < edge_count().
  GraphPathEdge edge(uint32_t index) const;

  // The run of edges of `relationship` (byte equality); empty when none.
  EdgeRange relationship_edges(std::string_view relationship) const;

  // The adjacency entries of `ordinal` in the outgoing (or incoming) index
  // whose edges lie in `range`, in stored order: one contiguous slice, as
  // each node's entries ascend by edge index. An ordinal outside the index
  // gives nothing. This is how queries walk the graph.
  std::span<const AdjacencyEntry> neighbors(uint32_t ordinal, bool incoming, EdgeRange range) const;
  const CsrAdjacency& outgoing() const { return outgoing_; }
  const CsrAdjacency& incoming() const { return incoming_; }

  // The posting list of (node type, field, value); empty when none.
  std::span<const uint32_t> property_postings(std::string_view node_type, const FieldPath& field,
                                              const GraphScalar& value) const;
  std::span<const PropertyPostings> properties() const { return parts_.properties; }
  bool is_queryable(std::string_view node_type, const FieldPath& field) const;
  std::span<const QueryableField> queryable_fields() const { return parts_.queryable_fields; }

  // The chunk IDs a node projects onto; empty when none.
  std::span<const uint64_t> projection(uint32_t ordinal) const;
  std::span<const uint64_t> projection(const NodeId& node) const;
  const ProjectionTable& projections() const { return parts_.projections; }

  std::span<const std::string> diagnostics() const { return parts_.diagnostics; }

  // Bytes held by nodes, edges and both adjacency indexes.
  size_t memory_bytes() const;

 private:
  struct RelationshipRun {
    std::string relationship;
    EdgeRange edges;
  };

  GraphStorage(GraphStorageParts parts, CsrAdjacency outgoing, CsrAdjacency incoming,
               std::vector<RelationshipRun> runs)
      : parts_(std::move(parts)),
        outgoing_(std::move(outgoing)),
        incoming_(std::move(incoming)),
        runs_(std::move(runs)) {}

  GraphStorageParts parts_;
  CsrAdjacency outgoing_;
  CsrAdjacency incoming_;
  std::vector<RelationshipRun> runs_;  // ascending by relationship
};

}  // namespace orrimund::graph

// The immutable in-memory graph: sorted nodes with dense 32-bit ordinals,
// sorted edges with provenance, outgoing and incoming CSR adjacency, the
// equality property index, the declared queryable fields, the projection of
// nodes onto internal chunk IDs, and the build diagnostics. Everything is a
// flat sorted array searched by bisection; nothing is mutated once built.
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

struct StoredEdge {
  GraphPathEdge edge;
  uint32_t source_ordinal = 0;
  uint32_t target_ordinal = 0;

  friend bool operator==(const StoredEdge&, const StoredEdge&) = default;
};

// The position of `node` in a sorted, duplicate-free node list.
std::optional<uint32_t> ordinal_in(std::span<const NodeId> nodes, const NodeId& node);

// The edge list order: relationship bytes, source, target, occurrence.
bool edge_before(const GraphPathEdge& a, const GraphPathEdge& b);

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

// The internal chunk IDs (ascending, no repeats) a node projects onto.
struct ChunkProjection {
  NodeId node;
  std::vector<uint64_t> chunk_ids;

  friend bool operator==(const ChunkProjection&, const ChunkProjection&) = default;
};

// What a storage is made of, each part already in its order (see the
// fields of GraphStorage).
struct GraphStorageParts {
  std::vector<NodeId> nodes;
  std::vector<StoredEdge> edges;
  std::vector<PropertyPostings> properties;
  std::vector<QueryableField> queryable_fields;
  std::vector<ChunkProjection> projections;
  std::vector<std::string> diagnostics;
};

class GraphStorage {
 public:
  // Takes sorted parts and derives both adjacency indexes. Fails with
  // InvalidSnapshot "node count exceeds the u32 ordinal envelope" or "edge
  // count exceeds the u32 ordinal envelope" past 2^32 - 1 of either.
  // REQUIRES: every part in its documented order, ordinals consistent.
  static GraphExpected<GraphStorage> from_parts(GraphStorageParts parts);

  // Calls visit(entry, stored edge) for the entries of `ordinal` in the
  // outgoing (or incoming) index whose edge has exactly `relationship`, in
  // stored order. An ordinal outside the index visits nothing. Allocates
  // nothing: this is how queries walk the graph.
  template <typename Visit>
  void for_each_neighbor(uint32_t ordinal, bool incoming, std::string_view relationship,
                         Visit&& visit) const {
    for (const AdjacencyEntry& entry : (incoming ? incoming_ : outgoing_).of(ordinal)) {
      const StoredEdge& edge = parts_.edges[entry.edge];
      if (edge.edge.relationship == relationship)
        visit(entry, edge);
    }
  }

  std::span<const NodeId> nodes() const { return parts_.nodes; }
  std::optional<uint32_t> ordinal_of(const NodeId& node) const {
    return ordinal_in(parts_.nodes, node);
  }
  std::span<const StoredEdge> edges() const { return parts_.edges; }
  const CsrAdjacency& outgoing() const { return outgoing_; }
  const CsrAdjacency& incoming() const { return incoming_; }
  // The posting list of (node type, field, value); empty when none.
  std::span<const uint32_t> property_postings(std::string_view node_type, const FieldPath& field,
                                              const GraphScalar& value) const;
  std::span<const PropertyPostings> properties() const { return parts_.properties; }
  bool is_queryable(std::string_view node_type, const FieldPath& field) const;
  std::span<const QueryableField> queryable_fields() const { return parts_.queryable_fields; }
  // The chunk IDs a node projects onto; empty when none.
  std::span<const uint64_t> projection(const NodeId& node) const;
  std::span<const ChunkProjection> projections() const { return parts_.projections; }
  std::span<const std::string> diagnostics() const { return parts_.diagnostics; }

 private:
  GraphStorage(GraphStorageParts parts, CsrAdjacency outgoing, CsrAdjacency incoming)
      : parts_(std::move(parts)), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  GraphStorageParts parts_;
  CsrAdjacency outgoing_;
  CsrAdjacency incoming_;
};

}  // namespace orrimund::graph

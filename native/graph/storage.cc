#include "graph/storage.h"

#include <algorithm>
#include <tuple>

namespace orrimund::graph {
namespace {

// -1, 0 or 1 as (node_type, field) sorts before, with or after the key.
int compare_type_and_field(std::string_view node_type, const FieldPath& field,
                           std::string_view key_type, const FieldPath& key_field) {
  if (const int order = node_type.compare(key_type); order != 0)
    return order < 0 ? -1 : 1;
  if (field == key_field)
    return 0;
  return field < key_field ? -1 : 1;
}

}  // namespace

std::optional<uint32_t> ordinal_in(std::span<const NodeId> nodes, const NodeId& node) {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node)
    return std::nullopt;
  return static_cast<uint32_t>(it - nodes.begin());
}

bool edge_before(const GraphPathEdge& a, const GraphPathEdge& b) {
  return std::tie(a.relationship, a.source, a.target, a.occurrence) <
         std::tie(b.relationship, b.source, b.target, b.occurrence);
}

CsrAdjacency CsrAdjacency::build(uint32_t node_count,
                                 std::span<const std::pair<uint32_t, uint32_t>> key_and_neighbor) {
  // Counting first, then placing: two passes over the items and no bucket
  // per node.
  CsrAdjacency csr;
  csr.offsets.assign(size_t{node_count} + 1, 0);
  for (const auto& [key, neighbor] : key_and_neighbor) {
    if (key < node_count)
      ++csr.offsets[size_t{key} + 1];
  }
  for (size_t i = 1; i < csr.offsets.size(); ++i)
    csr.offsets[i] += csr.offsets[i - 1];
  csr.entries.resize(csr.offsets.back());
  std::vector<uint64_t> next(csr.offsets.begin(), csr.offsets.end() - 1);
  for (size_t edge = 0; edge < key_and_neighbor.size(); ++edge) {
    const auto& [key, neighbor] = key_and_neighbor[edge];
    if (key < node_count)
      csr.entries[next[key]++] = {neighbor, static_cast<uint32_t>(edge)};
  }
  return csr;
}

std::span<const AdjacencyEntry> CsrAdjacency::of(uint32_t ordinal) const {
  if (size_t{ordinal} + 1 >= offsets.size())
    return {};
  return std::span(entries).subspan(offsets[ordinal], offsets[ordinal + 1] - offsets[ordinal]);
}

GraphExpected<GraphStorage> GraphStorage::from_parts(GraphStorageParts parts) {
  if (parts.nodes.size() > kMaxGraphOrdinals) {
    return std::unexpected(
        GraphError(GraphErrorKind::InvalidSnapshot, "node count exceeds the u32 ordinal envelope"));
  }
  if (parts.edges.size() > kMaxGraphOrdinals) {
    return std::unexpected(
        GraphError(GraphErrorKind::InvalidSnapshot, "edge count exceeds the u32 ordinal envelope"));
  }
  const uint32_t node_count = static_cast<uint32_t>(parts.nodes.size());
  std::vector<std::pair<uint32_t, uint32_t>> items(parts.edges.size());
  for (size_t i = 0; i < parts.edges.size(); ++i)
    items[i] = {parts.edges[i].source_ordinal, parts.edges[i].target_ordinal};
  CsrAdjacency outgoing = CsrAdjacency::build(node_count, items);
  for (auto& [key, neighbor] : items)
    std::swap(key, neighbor);
  CsrAdjacency incoming = CsrAdjacency::build(node_count, items);
  return GraphStorage(std::move(parts), std::move(outgoing), std::move(incoming));
}

std::span<const uint32_t> GraphStorage::property_postings(std::string_view node_type,
                                                          const FieldPath& field,
                                                          const GraphScalar& value) const {
  const auto compare = [&](const PropertyPostings& entry) {
    const int order = compare_type_and_field(entry.node_type, entry.field, node_type, field);
    if (order != 0)
      return order;
    return entry.value == value ? 0 : (entry.value < value ? -1 : 1);
  };
  const auto it = std::partition_point(parts_.properties.begin(), parts_.properties.end(),
                                       [&](const PropertyPostings& e) { return compare(e) < 0; });
  if (it == parts_.properties.end() || compare(*it) != 0)
    return {};
  return it->ordinals;
}

bool GraphStorage::is_queryable(std::string_view node_type, const FieldPath& field) const {
  const auto compare = [&](const QueryableField& entry) {
    return compare_type_and_field(entry.node_type, entry.field, node_type, field);
  };
  const auto it =
      std::partition_point(parts_.queryable_fields.begin(), parts_.queryable_fields.end(),
                           [&](const QueryableField& e) { return compare(e) < 0; });
  return it != parts_.queryable_fields.end() && compare(*it) == 0;
}

std::span<const uint64_t> GraphStorage::projection(const NodeId& node) const {
  const auto it = std::lower_bound(
      parts_.projections.begin(), parts_.projections.end(), node,
      [](const ChunkProjection& entry, const NodeId& wanted) { return entry.node < wanted; });
  if (it == parts_.projections.end() || it->node != node)
    return {};
  return it->chunk_ids;
}

}  // namespace orrimund::graph

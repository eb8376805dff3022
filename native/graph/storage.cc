/*
 * Holds a built graph in memory as a compact node table, edge rows with their rules, property
 * postings, chunk projections and two adjacency indexes. NodeTable takes nodes in ascending order
 * through append, packs their strings into one buffer and can later build a hash index for lookup
 * by identity. GraphStorage::from_parts checks every ordering and reference that the lookups
 * depend on, indexes the nodes and builds outgoing and incoming CSR adjacency from the edges.
 * Queries then bisect the sorted runs, postings and queryable fields, and slice adjacency by edge
 * range.
 */
#include "graph/storage.h"

#include <algorithm>
#include <tuple>

namespace orrimund::graph {
namespace {

// Every structural failure from_parts reports uses this kind.
GraphError invalid_snapshot(std::string message) {
  return GraphError(GraphErrorKind::InvalidSnapshot, std::move(message));
}

// -1, 0 or 1 as (node_type, field) sorts before, with or after the key.
int compare_type_and_field(std::string_view node_type, const FieldPath& field,
                           std::string_view key_type, const FieldPath& key_field) {
  // Node type decides first, and fields are compared only between equal types, using FieldPath's
  // own == and <; property_postings and is_queryable bisect in this order.
  if (const int order = node_type.compare(key_type); order != 0)
    return order < 0 ? -1 : 1;
  if (field == key_field)
    return 0;
  return field < key_field ? -1 : 1;
}

}  // namespace

// One rule per declared relationship in schema order, then the chunk ownership rule, which has no
// source field; an EdgeRow's rule() is an index into this list, and the extra reserved slot is for
// that optional rule.
std::vector<EdgeRule> edge_rules(const GraphSchema& schema) {
  std::vector<EdgeRule> rules;
  rules.reserve(schema.relationships.size() + 1);
  for (const RelationshipSchema& rule : schema.relationships)
    rules.push_back({rule.relationship_type, rule.inverse_relationship, rule.source_field});
  if (schema.chunk_nodes) {
    rules.push_back(
        {schema.chunk_nodes->owns_relationship, schema.chunk_nodes->inverse_relationship, {}});
  }
  return rules;
}

bool NodeTable::append(const NodeView& node) {
  // Each node must sort strictly after the previous one, so duplicate or out-of-order input
  // returns false and the table stays sorted for bisect.
  if (!empty() && !((*this)[size() - 1] < node))
    return false;
  // The record ID length is kept as a u32 split point in key_at_.
  if (size() >= kMaxGraphOrdinals || node.record_id.size() > UINT32_MAX)
    return false;
  // Any append makes the hash index stale, and find falls back to bisect until index() runs again.
  slots_.clear();  // stale from here on
  // A type name is stored once per run of equal types; find bisects types_, so each type must
  // arrive in one run and the runs in ascending order.
  if (types_.empty() || types_.back() != node.node_type)
    types_.emplace_back(node.node_type);
  type_of_.push_back(static_cast<uint32_t>(types_.size() - 1));
  kind_of_.push_back(static_cast<uint8_t>(node.kind));
  key_at_.push_back(static_cast<uint32_t>(node.record_id.size()));
  // Record ID and chunk key share one buffer: record "r1" with chunk key "c" appends "r1c", sets
  // key_at_ to 2 and sets an end offset 3 past the previous node's.
  text_.append(node.record_id);
  text_.append(node.chunk_key);
  text_end_.push_back(text_.size());
  return true;
}

void NodeTable::reserve(size_t nodes, size_t text_bytes) {
  type_of_.reserve(nodes);
  kind_of_.reserve(nodes);
  key_at_.reserve(nodes);
  text_end_.reserve(nodes);
  text_.reserve(text_bytes);
}

NodeView NodeTable::operator[](uint32_t ordinal) const {
  // A node's text runs from the previous node's end offset to its own, and key_at_ splits it;
  // there is no bounds check, so ordinal must be below size().
  const size_t begin = ordinal == 0 ? 0 : text_end_[ordinal - 1];
  const std::string_view text(text_.data() + begin, text_end_[ordinal] - begin);
  return {types_[type_of_[ordinal]], static_cast<NodeSource::Kind>(kind_of_[ordinal]),
          text.substr(0, key_at_[ordinal]), text.substr(key_at_[ordinal])};
}

namespace {
constexpr uint32_t kNoNode = UINT32_MAX;
}  // namespace

size_t NodeTable::hash_of(uint32_t type, const NodeView& node) const {
  const std::hash<std::string_view> hash;
  // The type index and kind are mixed with both strings, so equal IDs under another type or kind
  // usually hash apart.
  size_t h = hash(node.record_id) ^ (hash(node.chunk_key) * 0x9E3779B97F4A7C15ull);
  h ^= (uint64_t{type} << 1 | static_cast<uint64_t>(node.kind)) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

void NodeTable::index() {
  // Capacity is a power of two at least twice the node count, so masking replaces modulo and the
  // table is at most half full, leaving an empty slot to end every probe; 20 nodes step 16, 32,
  // then 64.
  size_t capacity = 16;
  while (capacity < size_t{size()} * 2)
    capacity *= 2;
  slots_.assign(capacity, kNoNode);
  const size_t mask = capacity - 1;
  for (uint32_t ordinal = 0; ordinal < size(); ++ordinal) {
    size_t slot = hash_of(type_of_[ordinal], (*this)[ordinal]) & mask;
    // Linear probing: a taken slot sends the node on to the next one, wrapping at the end.
    while (slots_[slot] != kNoNode)
      slot = (slot + 1) & mask;
    slots_[slot] = ordinal;
  }
}

std::optional<uint32_t> NodeTable::find(const NodeView& node) const {
  if (slots_.empty())
    return bisect(node);
  // The hash uses the type's index in types_, so an unknown type cannot match and returns early.
  const auto type = std::lower_bound(types_.begin(), types_.end(), node.node_type);
  if (type == types_.end() || *type != node.node_type)
    return std::nullopt;
  const auto type_index = static_cast<uint32_t>(type - types_.begin());
  const size_t mask = slots_.size() - 1;
  // Probes from the home slot until an empty one; a hit needs the same type index and an equal
  // view.
  for (size_t slot = hash_of(type_index, node) & mask; slots_[slot] != kNoNode;
       slot = (slot + 1) & mask) {
    const uint32_t ordinal = slots_[slot];
    if (type_of_[ordinal] == type_index && (*this)[ordinal] == node)
      return ordinal;
  }
  return std::nullopt;
}

std::optional<uint32_t> NodeTable::bisect(const NodeView& node) const {
  // A lower bound over the sorted nodes, then an equality check, since the bound may be a larger
  // node.
  uint32_t low = 0;
  uint32_t high = size();
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if ((*this)[middle] < node)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == size() || (*this)[low] != node)
    return std::nullopt;
  return low;
}

size_t NodeTable::memory_bytes() const {
  size_t bytes = text_.capacity() + type_of_.capacity() * sizeof(uint32_t) + kind_of_.capacity() +
                 text_end_.capacity() * sizeof(uint64_t) + key_at_.capacity() * sizeof(uint32_t);
  for (const std::string& type : types_)
    bytes += sizeof(std::string) + type.capacity();
  return bytes;
}

CsrAdjacency CsrAdjacency::build(uint32_t node_count,
                                 std::span<const std::pair<uint32_t, uint32_t>> key_and_neighbor) {
  // Counting first, then placing: two passes over the items and no bucket
  // per node.
  CsrAdjacency csr;
  // offsets[key + 1] first counts each key's items and the running sum turns counts into starts,
  // so node k's entries lie between offsets[k] and offsets[k + 1]; keys at or past node_count are
  // dropped. Keys 1, 0, 1 over two nodes count to 0, 1, 2 and sum to 0, 1, 3.
  csr.offsets.assign(size_t{node_count} + 1, 0);
  for (const auto& [key, neighbor] : key_and_neighbor) {
    if (key < node_count)
      ++csr.offsets[size_t{key} + 1];
  }
  for (size_t i = 1; i < csr.offsets.size(); ++i)
    csr.offsets[i] += csr.offsets[i - 1];
  csr.entries.resize(csr.offsets.back());
  // next is a write cursor per node; items are placed in input order, so each node's entries come
  // out in ascending edge index, which neighbors bisects. In the example edge 1 lands in slot 0
  // and edges 0 and 2 in slots 1 and 2.
  std::vector<uint64_t> next(csr.offsets.begin(), csr.offsets.end() - 1);
  for (size_t edge = 0; edge < key_and_neighbor.size(); ++edge) {
    const auto& [key, neighbor] = key_and_neighbor[edge];
    if (key < node_count)
      csr.entries[next[key]++] = {neighbor, static_cast<uint32_t>(edge)};
  }
  return csr;
}

std::span<const AdjacencyEntry> CsrAdjacency::of(uint32_t ordinal) const {
  // An ordinal past the index, or an index never built, gives an empty span.
  if (size_t{ordinal} + 1 >= offsets.size())
    return {};
  return std::span(entries).subspan(offsets[ordinal], offsets[ordinal + 1] - offsets[ordinal]);
}

GraphExpected<GraphStorage> GraphStorage::from_parts(GraphStorageParts parts) {
  // Edge positions are kept as u32 and rule indexes must fit EdgeRow::kMaxRules, so both counts
  // are checked before any edge is read.
  if (parts.edges.size() > kMaxGraphOrdinals)
    return std::unexpected(invalid_snapshot("edge count exceeds the u32 ordinal envelope"));
  if (parts.rules.size() > EdgeRow::kMaxRules)
    return std::unexpected(invalid_snapshot("too many relationship rules"));
  const uint32_t node_count = parts.nodes.size();

  // Edges: valid references, then edge order, which also yields the runs
  // of each relationship.
  std::vector<RelationshipRun> runs;
  // A derived inverse is named by its rule's inverse relationship; the rule check below ensures
  // that relationship exists before this is called.
  const auto relationship = [&](const EdgeRow& row) -> std::string_view {
    const EdgeRule& rule = parts.rules[row.rule()];
    return row.derived_inverse() ? *rule.inverse_relationship : rule.relationship;
  };
  for (size_t i = 0; i < parts.edges.size(); ++i) {
    const EdgeRow& row = parts.edges[i];
    if (row.source >= node_count || row.target >= node_count)
      return std::unexpected(
          invalid_snapshot("edge " + std::to_string(i) + " names a missing node"));
    // The rule must exist, and a derived inverse also needs that rule to declare an inverse.
    if (row.rule() >= parts.rules.size() ||
        (row.derived_inverse() && !parts.rules[row.rule()].inverse_relationship)) {
      return std::unexpected(
          invalid_snapshot("edge " + std::to_string(i) + " names a missing rule"));
    }
    const std::string_view name = relationship(row);
    // Edges are grouped by relationship name in ascending order; a name below the current run's is
    // rejected, so a name that returns after another (a, b, a) fails and each relationship gets
    // exactly one run.
    if (runs.empty() || runs.back().relationship != name) {
      if (!runs.empty() && name < runs.back().relationship)
        return std::unexpected(invalid_snapshot("edges are not in edge order"));
      runs.push_back({std::string(name), {static_cast<uint32_t>(i), static_cast<uint32_t>(i)}});
    } else {
      const EdgeRow& previous = parts.edges[i - 1];
      // Within a run, (source, target, occurrence) must not decrease; equal tuples are accepted.
      if (std::tie(row.source, row.target, row.occurrence) <
          std::tie(previous.source, previous.target, previous.occurrence)) {
        return std::unexpected(invalid_snapshot("edges are not in edge order"));
      }
    }
    // Each run covers the half-open edge range from its first edge to one past its latest.
    runs.back().edges.end = static_cast<uint32_t>(i + 1);
  }

  for (size_t i = 0; i < parts.properties.size(); ++i) {
    const PropertyPostings& postings = parts.properties[i];
    // Postings must be strictly ascending by (node_type, field, value), so each key appears once
    // and property_postings can bisect.
    const bool ordered =
        i == 0 || std::tie(parts.properties[i - 1].node_type, parts.properties[i - 1].field,
                           parts.properties[i - 1].value) <
                      std::tie(postings.node_type, postings.field, postings.value);
    // Each ordinal list is non-empty, strictly ascending (greater_equal catches both drops and
    // repeats) and below the node count.
    if (!ordered || postings.ordinals.empty() ||
        std::adjacent_find(postings.ordinals.begin(), postings.ordinals.end(),
                           std::greater_equal<>()) != postings.ordinals.end() ||
        postings.ordinals.back() >= node_count) {
      return std::unexpected(invalid_snapshot("property postings are out of order"));
    }
  }
  const ProjectionTable& projections = parts.projections;
  // Empty offsets and chunk IDs mean no projections; otherwise there is one offset per node plus
  // one, starting at 0 and ending at the chunk ID count.
  if (!projections.offsets.empty() || !projections.chunk_ids.empty()) {
    if (projections.offsets.size() != size_t{node_count} + 1 || projections.offsets[0] != 0 ||
        projections.offsets.back() != projections.chunk_ids.size()) {
      return std::unexpected(invalid_snapshot("chunk projections do not fit the nodes"));
    }
    for (uint32_t node = 0; node < node_count; ++node) {
      const uint64_t begin = projections.offsets[node];
      const uint64_t end = projections.offsets[node + 1];
      // Each node's slice must lie inside chunk_ids and hold strictly ascending IDs.
      if (end < begin || end > projections.chunk_ids.size() ||
          std::adjacent_find(projections.chunk_ids.begin() + static_cast<ptrdiff_t>(begin),
                             projections.chunk_ids.begin() + static_cast<ptrdiff_t>(end),
                             std::greater_equal<>()) !=
              projections.chunk_ids.begin() + static_cast<ptrdiff_t>(end)) {
        return std::unexpected(invalid_snapshot("chunk projections are out of order"));
      }
    }
  }

  // Indexed before the move into storage, so lookups by NodeId use the hash table rather than
  // bisect.
  parts.nodes.index();
  std::vector<std::pair<uint32_t, uint32_t>> items(parts.edges.size());
  for (size_t i = 0; i < parts.edges.size(); ++i)
    items[i] = {parts.edges[i].source, parts.edges[i].target};
  CsrAdjacency outgoing = CsrAdjacency::build(node_count, items);
  // Swapping each pair re-keys the same edge list by target, so incoming entries carry the source
  // as neighbor under the same edge index.
  for (auto& [key, neighbor] : items)
    std::swap(key, neighbor);
  CsrAdjacency incoming = CsrAdjacency::build(node_count, items);
  return GraphStorage(std::move(parts), std::move(outgoing), std::move(incoming), std::move(runs));
}

GraphPathEdge GraphStorage::edge(uint32_t index) const {
  const EdgeRow& row = parts_.edges[index];
  const EdgeRule& rule = parts_.rules[row.rule()];
  NodeId source = parts_.nodes.id(row.source);
  NodeId target = parts_.nodes.id(row.target);
  // For a derived inverse the provenance record is the target's record ID, otherwise the source's.
  std::string source_record_id =
      row.derived_inverse() ? target.source.record_id : source.source.record_id;
  return GraphPathEdge{std::string(relationship_of(row)), std::move(source), std::move(target),
                       row.occurrence,
                       EdgeProvenance{std::move(source_record_id), rule.source_field, row.rule(),
                                      row.derived_inverse(), row.built_in()}};
}

EdgeRange GraphStorage::relationship_edges(std::string_view relationship) const {
  // from_parts keeps runs ascending by name, so this bisect finds the relationship's edge range or
  // returns an empty one.
  const auto it = std::lower_bound(runs_.begin(), runs_.end(), relationship,
                                   [](const RelationshipRun& run, std::string_view wanted) {
                                     return run.relationship < wanted;
                                   });
  if (it == runs_.end() || it->relationship != relationship)
    return {};
  return it->edges;
}

std::span<const AdjacencyEntry> GraphStorage::neighbors(uint32_t ordinal, bool incoming,
                                                        EdgeRange range) const {
  // A node's entries are ascending by edge index and a relationship's edges are contiguous, so its
  // entries form one slice, which is returned.
  const std::span<const AdjacencyEntry> all = (incoming ? incoming_ : outgoing_).of(ordinal);
  if (range.empty() || all.empty())
    return {};
  // Most nodes have a handful of entries: scan those, bisect the rest.
  const auto edge_below = [](const AdjacencyEntry& entry, uint32_t edge) {
    return entry.edge < edge;
  };
  const AdjacencyEntry* begin;
  const AdjacencyEntry* end;
  // With at most 16 entries a linear scan finds both ends; longer lists use two lower_bounds, the
  // second starting from the first.
  if (all.size() <= 16) {
    begin = all.data();
    while (begin != all.data() + all.size() && begin->edge < range.begin)
      ++begin;
    end = begin;
    while (end != all.data() + all.size() && end->edge < range.end)
      ++end;
  } else {
    begin = std::lower_bound(all.data(), all.data() + all.size(), range.begin, edge_below);
    end = std::lower_bound(begin, all.data() + all.size(), range.end, edge_below);
  }
  return {begin, end};
}

std::span<const uint32_t> GraphStorage::property_postings(std::string_view node_type,
                                                          const FieldPath& field,
                                                          const GraphScalar& value) const {
  // Three-way comparison in the order from_parts checked; partition_point finds the first entry
  // not below the key, which must then compare equal.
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
  // Bisects queryable_fields, which must be ascending by (node_type, field) for the result to
  // hold.
  const auto it =
      std::partition_point(parts_.queryable_fields.begin(), parts_.queryable_fields.end(),
                           [&](const QueryableField& e) { return compare(e) < 0; });
  return it != parts_.queryable_fields.end() && compare(*it) == 0;
}

std::span<const uint64_t> GraphStorage::projection(uint32_t ordinal) const {
  const ProjectionTable& table = parts_.projections;
  // Without projections, or past the last node, the span is empty.
  if (size_t{ordinal} + 1 >= table.offsets.size())
    return {};
  return std::span(table.chunk_ids)
      .subspan(table.offsets[ordinal], table.offsets[ordinal + 1] - table.offsets[ordinal]);
}

std::span<const uint64_t> GraphStorage::projection(const NodeId& node) const {
  // A node missing from the table has no projection and gives an empty span.
  const std::optional<uint32_t> ordinal = parts_.nodes.find(node);
  return ordinal ? projection(*ordinal) : std::span<const uint64_t>{};
}

size_t GraphStorage::memory_bytes() const {
  // Sums allocated capacities of the node table, edge rows and both adjacency indexes.
  return parts_.nodes.memory_bytes() + parts_.edges.capacity() * sizeof(EdgeRow) +
         (outgoing_.offsets.capacity() + incoming_.offsets.capacity()) * sizeof(uint64_t) +
         (outgoing_.entries.capacity() + incoming_.entries.capacity()) * sizeof(AdjacencyEntry);
}

}  // namespace orrimund::graph

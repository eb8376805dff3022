/*
 * Builds a graph storage from a corpus and a graph schema in one pass over a shared BuildState.
 * Records are taken in ID order and matched to their node mappings. Nodes get ordinals by node
 * type, records first and then chunks, and the RecordIndex hash table is built from those
 * ordinals. Each relationship rule then adds reference edges and the chunk mapping adds ownership
 * edges; these are counting-sorted by relationship-name rank and source. Property postings and a
 * per-node chunk projection table are derived before everything is handed to
 * GraphStorage::from_parts. The index must be built after ordinals are assigned, because it copies
 * them.
 */
#include "graph/builder.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/model/identifiers.h"

namespace orrimund::graph {
namespace {

GraphError invalid_schema(std::string message) {
  return GraphError(GraphErrorKind::InvalidSchema, std::move(message));
}

// The value at `path` inside `fields`: the first segment names a top-level
// field, each further one an entry of the map reached so far. nullptr when
// any step finds nothing.
const RecordValue* resolve(const RecordMap& fields, const FieldPath& path) {
  // An empty path resolves to nothing rather than to the whole record.
  if (path.empty())
    return nullptr;
  const RecordValue* value = fields.find(path[0]);
  for (size_t i = 1; value != nullptr && i < path.size(); ++i) {
    // A non-map part-way along the path, such as a string at the first of two segments, ends the
    // walk with nullptr rather than an error.
    if (value->kind() != RecordValueKind::Map)
      return nullptr;
    value = value->as_map().find(path[i]);
  }
  return value;
}

// One reference of a source field: its position and the target record ID.
struct Reference {
  // Position in the field's list for a Many field, 0 for a single string; it becomes the edge's
  // occurrence.
  uint64_t occurrence;
  // Points into the source record's own value, so a Reference is usable only while that record is.
  const std::string* target;
};

// Fills `references` with those a field value holds under the rule's
// cardinality, or returns the reason it holds none that fit.
GraphStatus references_of(const RecordValue* value, const RelationshipSchema& rule,
                          const std::string& source_id, std::vector<Reference>& references) {
  // Every failure here is an invalid-record error naming the source record and prefixed with the
  // relationship type.
  const auto fail = [&](std::string_view what) {
    return std::unexpected(GraphError::invalid_record(
        source_id, "relationship '" + rule.relationship_type + "' " + std::string(what)));
  };
  // The vector is reused across source records, so it is cleared before any early return leaves
  // references behind.
  references.clear();
  // A missing or null field is an error only for One; any other cardinality yields zero
  // references.
  if (value == nullptr || value->kind() == RecordValueKind::Null) {
    if (rule.cardinality == Cardinality::One)
      return fail("requires one reference");
  } else if (value->kind() == RecordValueKind::String && rule.cardinality != Cardinality::Many) {
    references.push_back({0, &value->as_string()});
  } else if (value->kind() == RecordValueKind::List && rule.cardinality == Cardinality::Many) {
    const RecordValue::List& list = value->as_list();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].kind() != RecordValueKind::String)
        return fail("requires a list of RecordId strings");
      references.push_back({i, &list[i].as_string()});
    }
  } else {
    return fail("field value does not match its cardinality");
  }
  // All targets are checked against the RecordId rules before any is looked up, and the first bad
  // one returns its error.
  for (const Reference& reference : references) {
    if (Status checked = identifier_rules::RecordId::check(*reference.target); !checked)
      return std::unexpected(GraphError(checked.error()));
  }
  return {};
}

// One record in record ID order, with its mapping and node ordinal.
// Mappings are compared by address: each record type has exactly one.
struct RecordSlot {
  const Record* record;
  const RecordNodeSchema* mapping;
  // Node ordinal; 0 until build_graph's node loop assigns it.
  uint32_t ordinal;
};

// Record IDs to what a reference needs of its target: open addressing
// whose slots carry the ordinal, the mapping and where the ID's bytes lie
// in one contiguous copy. A lookup touches a slot and those bytes, not the
// record map's nodes; the slots of a record's references are fetched ahead
// together.
class RecordIndex {
 public:
  struct Entry {
    // For an ID of length 2 stored at offset 40, this is 40 << 16 | 2 = 2,621,442.
    uint64_t text = 0;  // offset of the ID's bytes << 16 | their length (at most 512)
    // The high 32 bits of the hash, compared before the ID bytes so most mismatched slots are
    // skipped without touching text_.
    uint32_t fingerprint = 0;
    uint32_t position = kEmpty;  // in record ID order; kEmpty for a free slot
    uint32_t ordinal = 0;
    // Found by subtracting the first mapping's address from the record's mapping pointer.
    uint32_t mapping = 0;  // index among the schema's record node mappings
  };

  RecordIndex(std::span<const RecordSlot> records, const RecordNodeSchema* first_mapping) {
    // Capacity is a power of two, at least 16 and at least twice the record count, so the table is
    // at most half full and every probe meets a free slot. For example, 100 records give 256 slots
    // and mask 255.
    size_t capacity = 16;
    while (capacity < records.size() * 2)
      capacity *= 2;
    mask_ = capacity - 1;
    entries_.assign(capacity, Entry{});
    // The total ID length is reserved up front, so text_ is allocated once for all appends.
    size_t bytes = 0;
    for (const RecordSlot& record : records)
      bytes += record.record->id.as_str().size();
    text_.reserve(bytes);
    for (uint32_t position = 0; position < records.size(); ++position) {
      const std::string& id = records[position].record->id.as_str();
      const uint64_t hash = hash_of(id);
      size_t slot = hash & mask_;
      while (entries_[slot].position != kEmpty)
        slot = (slot + 1) & mask_;
      // The offset is text_.size() taken before the append below, so it points at this ID's first
      // byte.
      entries_[slot] = {uint64_t{text_.size()} << 16 | id.size(), fingerprint_of(hash), position,
                        records[position].ordinal,
                        static_cast<uint32_t>(records[position].mapping - first_mapping)};
      text_.append(id);
    }
  }

  // Lookups, prefetches and inserts all use this one hash, so a hash computed ahead matches the
  // slot the table chose.
  static uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

  // Only the home slot is prefetched; later probes are fetched on demand.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&entries_[hash & mask_]); }

  const Entry* find(std::string_view id) const { return find(id, hash_of(id)); }
  const Entry* find(std::string_view id, uint64_t hash) const {
    const uint32_t fingerprint = fingerprint_of(hash);
    // Linear probing that stops at the first free slot, which is correct because entries are never
    // removed.
    for (size_t slot = hash & mask_; entries_[slot].position != kEmpty; slot = (slot + 1) & mask_) {
      const Entry& entry = entries_[slot];
      if (entry.fingerprint == fingerprint &&
          std::string_view(text_.data() + (entry.text >> 16), entry.text & 0xFFFF) == id)
        return &entry;
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The slot comes from the low bits and the fingerprint from the high bits, so colliding slots
  // still usually differ in fingerprint.
  static uint32_t fingerprint_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  std::vector<Entry> entries_;
  std::string text_;  // every record ID, back to back
  size_t mask_ = 0;
};

// An edge before sorting, with the rank of its relationship name.
struct PendingEdge {
  EdgeRow row;
  // Rank of the edge's relationship name, the primary sort key of sort_edges.
  uint32_t rank;
};

struct BuildState {
  std::vector<RecordSlot> records;  // in record ID order
  std::optional<RecordIndex> index;
  const RecordNodeSchema* first_mapping = nullptr;
  std::vector<PendingEdge> edges;
  std::vector<std::string> diagnostics;
  // Reused per source record: which references repeat an earlier target.
  std::vector<uint32_t> by_target;
  std::vector<uint8_t> repeated;
  std::vector<uint64_t> hashes;
};

// Marks each reference whose target text appeared earlier in the list.
void mark_repeats(BuildState& state, const std::vector<Reference>& references) {
  // Short lists are compared pairwise. Longer ones sort indices by target text stably, so each run
  // keeps list order and only its later members are marked. For targets [b, a, b], the sorted
  // indices are [1, 0, 2], and only index 2 is marked.
  const size_t n = references.size();
  state.repeated.assign(n, 0);
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i && !state.repeated[i]; ++j)
        state.repeated[i] = *references[j].target == *references[i].target;
    }
    return;
  }
  state.by_target.resize(n);
  for (uint32_t i = 0; i < n; ++i)
    state.by_target[i] = i;
  std::stable_sort(state.by_target.begin(), state.by_target.end(), [&](uint32_t a, uint32_t b) {
    return *references[a].target < *references[b].target;
  });
  for (size_t i = 1; i < n; ++i) {
    if (*references[state.by_target[i]].target == *references[state.by_target[i - 1]].target)
      state.repeated[state.by_target[i]] = 1;
  }
}

// Adds one edge, plus its inverse when the rule has one, for each acceptable reference of each
// record of the rule's source mapping. Each reference is checked in this order: repeat, target
// record type, missing target, self edge, occurrence bound. The first failing check returns its
// error.
GraphStatus add_reference_edges(BuildState& state, const ValidatedSchema& validated,
                                const RelationshipSchema& rule, uint32_t rule_index,
                                const std::array<uint32_t, 2>& ranks) {
  const RecordNodeSchema& source_mapping = *validated.by_node_type.at(rule.source_node_type);
  const RecordNodeSchema& target_mapping = *validated.by_node_type.at(rule.target_node_type);
  std::vector<Reference> references;
  for (size_t position = 0; position < state.records.size(); ++position) {
    const RecordSlot& slot = state.records[position];
    // Record slots are matched to the source mapping by address.
    if (slot.mapping != &source_mapping)
      continue;
    const std::string& source_id = slot.record->id.as_str();
    ORRIMUND_TRY(references_of(resolve(slot.record->fields, rule.source_field), rule, source_id,
                               references));
    const auto fail = [&](std::string message) {
      return std::unexpected(GraphError::invalid_record(
          source_id, "relationship '" + rule.relationship_type + "' " + message));
    };
    mark_repeats(state, references);
    // Each target is hashed once, and every home slot is prefetched before the lookups so their
    // memory loads overlap.
    state.hashes.resize(references.size());
    for (size_t i = 0; i < references.size(); ++i) {
      state.hashes[i] = RecordIndex::hash_of(*references[i].target);
      state.index->prefetch(state.hashes[i]);
    }
    const auto target_mapping_index = static_cast<uint32_t>(&target_mapping - state.first_mapping);
    for (size_t i = 0; i < references.size(); ++i) {
      const Reference& reference = references[i];
      const std::string& target_id = *reference.target;
      // A skipped repeat leaves a gap in occurrences: targets [a, a, b] give edges with
      // occurrences 0 and 2.
      if (state.repeated[i]) {
        if (rule.duplicate_references == DuplicateReferencePolicy::Error)
          return fail("repeats target '" + target_id + "'");
        continue;
      }
      const RecordIndex::Entry* target = state.index->find(target_id, state.hashes[i]);
      // A target of the wrong record type is an error whatever the missing-target policy says.
      if (target && target->mapping != target_mapping_index) {
        return fail("target '" + target_id + "' has record type '" +
                    state.records[target->position].record->record_type.as_str() + "', expected '" +
                    target_mapping.record_type + "'");
      }
      // With any policy other than Error, a missing target drops the edge and records a diagnostic
      // instead.
      if (!target) {
        if (rule.missing_target == MissingTargetPolicy::Error) {
          return std::unexpected(
              GraphError::missing_target(rule.relationship_type, source_id, target_id));
        }
        state.diagnostics.push_back("omitted " + rule.relationship_type + " from " + source_id +
                                    " to missing " + target_id);
        continue;
      }
      const uint32_t source_ordinal = slot.ordinal;
      const uint32_t target_ordinal = target->ordinal;
      // Equal ordinals mean the record references itself.
      if (source_ordinal == target_ordinal && !rule.allow_self_edge)
        return fail("does not allow self edges");
      if (reference.occurrence > kMaxGraphOrdinals)
        return fail("reference occurrence exceeds u32");
      const auto occurrence = static_cast<uint32_t>(reference.occurrence);
      // The pack flags mark the edge as forward and as not an ownership edge; its rank is the
      // relationship name's.
      state.edges.push_back(
          {{source_ordinal, target_ordinal, occurrence, EdgeRow::pack(rule_index, false, false)},
           ranks[0]});
      // The inverse swaps endpoints but keeps the occurrence, and sorts under the inverse name's
      // rank.
      if (rule.inverse_relationship) {
        state.edges.push_back(
            {{target_ordinal, source_ordinal, occurrence, EdgeRow::pack(rule_index, true, false)},
             ranks[1]});
      }
    }
  }
  return {};
}

// The mapping of the record that owns a chunk, or the invalid-record error.
GraphExpected<const RecordIndex::Entry*> owner_of(const BuildState& state,
                                                  const std::string& owner_id) {
  // A chunk whose owning record ID is not among the records fails the whole build.
  const RecordIndex::Entry* owner = state.index->find(owner_id);
  if (owner == nullptr)
    return std::unexpected(
        GraphError::invalid_record(owner_id, "active chunk mapping has no canonical record"));
  return owner;
}

// Stable counting sort of `items` by key(item) < buckets.
template <typename T, typename Key>
void counting_sort(std::vector<T>& items, size_t buckets, Key key) {
  // next[k + 1] counts key k, and the prefix sums turn next[k] into bucket k's first slot. Keys
  // [2, 0, 2] with 3 buckets give [0, 1, 0, 2], then [0, 1, 1, 3], placing the items as key 0,
  // then the two key-2 items in their original order. Every key must be below buckets.
  std::vector<uint64_t> next(buckets + 1, 0);
  for (const T& item : items)
    ++next[key(item) + 1];
  for (size_t i = 1; i <= buckets; ++i)
    next[i] += next[i - 1];
  std::vector<T> sorted(items.size());
  for (T& item : items)
    sorted[next[key(item)]++] = std::move(item);
  items = std::move(sorted);
}

// Edge order: relationship name, source, target, occurrence; ties keep the
// order of creation.
std::vector<EdgeRow> sort_edges(std::vector<PendingEdge> edges, uint32_t node_count,
                                uint32_t rank_count) {
  // A stable sort by source followed by one by rank gives rank-major, source-minor order. Only
  // each run of equal rank and source then still needs ordering by target and occurrence.
  counting_sort(edges, node_count, [](const PendingEdge& e) { return e.row.source; });
  counting_sort(edges, rank_count, [](const PendingEdge& e) { return e.rank; });
  const auto target_before = [](const PendingEdge& a, const PendingEdge& b) {
    return std::tie(a.row.target, a.row.occurrence) < std::tie(b.row.target, b.row.occurrence);
  };
  for (size_t begin = 0; begin < edges.size();) {
    size_t end = begin + 1;
    while (end < edges.size() && edges[end].rank == edges[begin].rank &&
           edges[end].row.source == edges[begin].row.source)
      ++end;
    // Runs of one edge, and runs already in order, are left alone; stable_sort keeps creation
    // order among equal edges.
    if (end - begin > 1 &&
        !std::is_sorted(edges.begin() + static_cast<ptrdiff_t>(begin),
                        edges.begin() + static_cast<ptrdiff_t>(end), target_before)) {
      std::stable_sort(edges.begin() + static_cast<ptrdiff_t>(begin),
                       edges.begin() + static_cast<ptrdiff_t>(end), target_before);
    }
    begin = end;
  }
  std::vector<EdgeRow> rows;
  rows.reserve(edges.size());
  for (const PendingEdge& edge : edges)
    rows.push_back(edge.row);
  return rows;
}

// A property value borrowed from a record, for sorting before the index
// is written.
struct PropertyEntry {
  // Index into the sorted, deduplicated queryable field list.
  uint32_t field;  // position in the queryable field list
  GraphScalar::Kind kind;
  // Borrowed from the record value, and empty for non-string kinds; integer is 0 for strings.
  std::string_view text;
  int64_t integer;
  uint32_t ordinal;

  auto key() const { return std::tie(field, kind, text, integer, ordinal); }
};

GraphScalar scalar_of(const PropertyEntry& entry) {
  switch (entry.kind) {
    case GraphScalar::Kind::String:
      return GraphScalar::string(std::string(entry.text));
    case GraphScalar::Kind::I64:
      return GraphScalar::i64(entry.integer);
    case GraphScalar::Kind::Bool:
      break;
  }
  // Bool entries store their value in integer as 0 or 1.
  return GraphScalar::boolean(entry.integer != 0);
}

}  // namespace

GraphExpected<GraphStorage> build_graph(const CorpusIndex& corpus, const GraphSchema& schema) {
  // Mapping pointers from the validated schema are turned into indices by subtracting
  // schema.record_nodes.data(), so they must point into that array.
  ORRIMUND_ASSIGN_OR_RETURN(const ValidatedSchema validated, validate_schema(schema));
  const RecordStore::Records& records = corpus.record_store().records();
  const CorpusIndex::ForwardIdentityMap& identities = corpus.chunk_identities();

  // Records in ID order with their mappings.
  BuildState state;
  state.first_mapping = schema.record_nodes.data();
  state.records.reserve(records.size());
  size_t text_bytes = 0;
  for (const auto& [id, record] : records) {
    const auto mapping = validated.by_record_type.find(record.record_type.as_str());
    if (mapping == validated.by_record_type.end()) {
      return std::unexpected(GraphError::invalid_record(
          id.as_str(), "record type '" + record.record_type.as_str() + "' has no node mapping"));
    }
    state.records.push_back({&record, mapping->second, 0});
    text_bytes += id.as_str().size();
  }
  // Checked before any ordinal is assigned, so ordinals and chunk positions fit in 32 bits.
  if (state.records.size() + (schema.chunk_nodes ? identities.size() : 0) > kMaxGraphOrdinals)
    return std::unexpected(invalid_schema("node count exceeds the u32 ordinal envelope"));

  // Nodes in NodeId order: by node type, records (in ID order) before
  // chunks (in identity order). Records and chunks are unique, so no two
  // nodes are equal.
  std::vector<std::string_view> node_types;
  for (const RecordNodeSchema& mapping : schema.record_nodes)
    node_types.push_back(mapping.node_type);
  if (schema.chunk_nodes) {
    node_types.push_back(schema.chunk_nodes->node_type);
    for (const auto& [identity, chunk_id] : identities)
      text_bytes += identity.record_id.as_str().size() + identity.chunk_key.as_str().size();
  }
  // Sorted and deduplicated, so several record types can share one node type and the ordinals
  // follow node-type order.
  std::sort(node_types.begin(), node_types.end());
  node_types.erase(std::unique(node_types.begin(), node_types.end()), node_types.end());
  NodeTable nodes;
  nodes.reserve(state.records.size() + (schema.chunk_nodes ? identities.size() : 0), text_bytes);
  uint32_t first_chunk = 0;
  for (const std::string_view node_type : node_types) {
    for (RecordSlot& slot : state.records) {
      if (slot.mapping->node_type != node_type)
        continue;
      // An ordinal is the node's position in the table. With node types "doc" and "person" and no
      // chunks, three docs take 0 to 2 and two persons take 3 and 4.
      slot.ordinal = nodes.size();
      nodes.append({node_type, NodeSource::Kind::Record, slot.record->id.as_str(), {}});
    }
    if (schema.chunk_nodes && schema.chunk_nodes->node_type == node_type) {
      // A chunk's ordinal is first_chunk plus its position in identity order. The ownership and
      // projection loops rely on walking identities in that same order.
      first_chunk = nodes.size();
      for (const auto& [identity, chunk_id] : identities) {
        nodes.append({node_type, NodeSource::Kind::Chunk, identity.record_id.as_str(),
                      identity.chunk_key.as_str()});
      }
    }
  }
  // Built only now, because the index copies each slot's ordinal.
  state.index.emplace(state.records, state.first_mapping);

  // Rules, and the rank of each relationship name among all of them.
  std::vector<EdgeRule> rules = edge_rules(schema);
  // Both forward and inverse names are ranked together, so an inverse name shared with another
  // rule's name gets the same rank.
  std::vector<std::string_view> names;
  for (const EdgeRule& rule : rules) {
    names.push_back(rule.relationship);
    if (rule.inverse_relationship)
      names.push_back(*rule.inverse_relationship);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The position in the sorted unique names. For "cites", "owns" and "cited_by", the ranks are
  // cited_by 0, cites 1, owns 2.
  const auto rank_of = [&](std::string_view name) {
    return static_cast<uint32_t>(std::lower_bound(names.begin(), names.end(), name) -
                                 names.begin());
  };
  std::vector<std::array<uint32_t, 2>> ranks;
  for (const EdgeRule& rule : rules) {
    ranks.push_back({rank_of(rule.relationship),
                     rule.inverse_relationship ? rank_of(*rule.inverse_relationship) : 0});
  }

  // Reference edges, then ownership edges.
  for (size_t i = 0; i < schema.relationships.size(); ++i) {
    ORRIMUND_TRY(add_reference_edges(state, validated, schema.relationships[i],
                                     static_cast<uint32_t>(i), ranks[i]));
  }
  if (schema.chunk_nodes) {
    // The ownership rule follows all relationship rules, so ranks must also hold an entry at this
    // index.
    const uint32_t ownership_rule = static_cast<uint32_t>(schema.relationships.size());
    const bool with_inverse = schema.chunk_nodes->inverse_relationship.has_value();
    const std::string* owner_id = nullptr;
    uint32_t occurrence = 0;
    uint32_t chunk_ordinal = first_chunk;
    for (const auto& [identity, chunk_id] : identities) {
      const std::string& record_id = identity.record_id.as_str();
      ORRIMUND_ASSIGN_OR_RETURN(const RecordIndex::Entry* owner, owner_of(state, record_id));
      // Identities come grouped by owner, so a running count numbers each
      // owner's chunks from 0.
      if (owner_id == nullptr || *owner_id != record_id) {
        owner_id = &record_id;
        occurrence = 0;
      }
      state.edges.push_back(
          {{owner->ordinal, chunk_ordinal, occurrence, EdgeRow::pack(ownership_rule, false, true)},
           ranks[ownership_rule][0]});
      if (with_inverse) {
        state.edges.push_back(
            {{chunk_ordinal, owner->ordinal, occurrence, EdgeRow::pack(ownership_rule, true, true)},
             ranks[ownership_rule][1]});
      }
      // The count stops at kMaxGraphOrdinals instead of wrapping.
      if (occurrence < kMaxGraphOrdinals)
        ++occurrence;
      ++chunk_ordinal;
    }
  }
  if (state.edges.size() > kMaxGraphOrdinals)
    return std::unexpected(invalid_schema("edge count exceeds the u32 ordinal envelope"));

  GraphStorageParts parts;
  parts.edges = sort_edges(std::move(state.edges), nodes.size(),
                           static_cast<uint32_t>(std::max<size_t>(names.size(), 1)));
  parts.rules = std::move(rules);

  // Property index, over the queryable fields in their order.
  for (const RecordNodeSchema& mapping : schema.record_nodes) {
    for (const FieldPath& path : mapping.queryable_fields)
      parts.queryable_fields.push_back({mapping.node_type, path});
  }
  // A field's index is its position in this sorted list, found below with lower_bound.
  std::sort(parts.queryable_fields.begin(), parts.queryable_fields.end());
  parts.queryable_fields.erase(
      std::unique(parts.queryable_fields.begin(), parts.queryable_fields.end()),
      parts.queryable_fields.end());
  std::vector<PropertyEntry> entries;
  for (const RecordSlot& slot : state.records) {
    const RecordNodeSchema& mapping = *slot.mapping;
    for (const FieldPath& path : mapping.queryable_fields) {
      const RecordValue* value = resolve(slot.record->fields, path);
      // Missing and null values are not indexed.
      if (value == nullptr || value->kind() == RecordValueKind::Null)
        continue;
      const auto field = static_cast<uint32_t>(
          std::lower_bound(parts.queryable_fields.begin(), parts.queryable_fields.end(),
                           QueryableField{mapping.node_type, path}) -
          parts.queryable_fields.begin());
      switch (value->kind()) {
        case RecordValueKind::String:
          entries.push_back(
              {field, GraphScalar::Kind::String, value->as_string(), 0, slot.ordinal});
          break;
        case RecordValueKind::I64:
          entries.push_back({field, GraphScalar::Kind::I64, {}, value->as_i64(), slot.ordinal});
          break;
        case RecordValueKind::Bool:
          entries.push_back({field, GraphScalar::Kind::Bool, {}, value->as_bool(), slot.ordinal});
          break;
        default:
          return std::unexpected(GraphError::invalid_record(
              slot.record->id.as_str(),
              "queryable graph properties support String, I64, and Bool"));
      }
    }
  }
  // Equal values become adjacent, with ordinals in ascending order within each value.
  std::sort(entries.begin(), entries.end(),
            [](const PropertyEntry& a, const PropertyEntry& b) { return a.key() < b.key(); });
  // Each run with the same field, kind, text and integer becomes one postings list.
  for (size_t begin = 0; begin < entries.size();) {
    const PropertyEntry& first = entries[begin];
    const QueryableField& field = parts.queryable_fields[first.field];
    PropertyPostings postings{field.node_type, field.field, scalar_of(first), {}};
    size_t end = begin;
    for (; end < entries.size() && entries[end].field == first.field &&
           entries[end].kind == first.kind && entries[end].text == first.text &&
           entries[end].integer == first.integer;
         ++end) {
      postings.ordinals.push_back(entries[end].ordinal);
    }
    parts.properties.push_back(std::move(postings));
    begin = end;
  }

  // Chunk projections: each owner's record node onto its chunks, and each
  // chunk node onto its own chunk.
  std::vector<std::pair<uint32_t, uint64_t>> projected;  // ordinal, chunk ID
  // With chunk nodes, each identity yields two projections: the owner onto the chunk, and the
  // chunk node onto itself.
  projected.reserve(identities.size() * (schema.chunk_nodes ? 2 : 1));
  uint32_t chunk_ordinal = first_chunk;
  for (const auto& [identity, chunk_id] : identities) {
    ORRIMUND_ASSIGN_OR_RETURN(const RecordIndex::Entry* owner,
                              owner_of(state, identity.record_id.as_str()));
    projected.emplace_back(owner->ordinal, chunk_id);
    if (schema.chunk_nodes)
      projected.emplace_back(chunk_ordinal++, chunk_id);
  }
  if (!projected.empty()) {
    // Sorting by ordinal and then chunk ID groups each node's chunks, and unique drops duplicate
    // pairs.
    std::sort(projected.begin(), projected.end());
    projected.erase(std::unique(projected.begin(), projected.end()), projected.end());
    ProjectionTable& table = parts.projections;
    // The offsets are per-node counts turned into prefix sums, so node k's chunks are
    // chunk_ids[offsets[k], offsets[k+1]). Pairs (0,5), (0,9) and (2,5) over 3 nodes give the
    // counts [0,2,0,1] and the offsets [0,2,2,3].
    table.offsets.assign(size_t{nodes.size()} + 1, 0);
    table.chunk_ids.reserve(projected.size());
    for (const auto& [ordinal, chunk_id] : projected) {
      ++table.offsets[size_t{ordinal} + 1];
      table.chunk_ids.push_back(chunk_id);
    }
    for (size_t i = 1; i < table.offsets.size(); ++i)
      table.offsets[i] += table.offsets[i - 1];
  }

  parts.nodes = std::move(nodes);
  parts.diagnostics = std::move(state.diagnostics);
  return GraphStorage::from_parts(std::move(parts));
}

// The storage is built from the canonicalised schema, not the caller's, and the engine keeps that
// canonical schema.
GraphExpected<GraphEngine> GraphEngine::build(const CorpusIndex& corpus,
                                              const GraphSchema& schema) {
  ORRIMUND_ASSIGN_OR_RETURN(GraphSchema canonical, canonicalized(schema));
  ORRIMUND_ASSIGN_OR_RETURN(GraphStorage storage, build_graph(corpus, canonical));
  return GraphEngine{std::move(canonical),
                     std::make_shared<const GraphStorage>(std::move(storage))};
}

}  // namespace orrimund::graph

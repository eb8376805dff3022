#include "graph/builder.h"

#include <algorithm>
#include <map>
#include <set>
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
  if (path.empty())
    return nullptr;
  const RecordValue* value = fields.find(path[0]);
  for (size_t i = 1; value != nullptr && i < path.size(); ++i) {
    if (value->kind() != RecordValueKind::Map)
      return nullptr;
    value = value->as_map().find(path[i]);
  }
  return value;
}

// One reference of a source field: its position and the target record ID.
struct Reference {
  uint64_t occurrence;
  const std::string* target;
};

// The references a field value holds under `cardinality`, or the reason it
// holds none that fit.
GraphExpected<std::vector<Reference>> references_of(const RecordValue* value,
                                                  const RelationshipSchema& rule,
                                                  const std::string& source_id) {
  const auto fail = [&](std::string_view what) {
    return std::unexpected(GraphError::invalid_record(
        source_id, "relationship '" + rule.relationship_type + "' " + std::string(what)));
  };
  std::vector<Reference> references;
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
  for (const Reference& reference : references) {
    if (Status checked = identifier_rules::RecordId::check(*reference.target); !checked)
      return std::unexpected(GraphError(checked.error()));
  }
  return references;
}

struct BuildState {
  const RecordStore::Records& records;
  std::vector<GraphPathEdge> edges;
  std::vector<std::string> diagnostics;
};

GraphStatus add_reference_edges(BuildState& state, const ValidatedSchema& validated,
                                const RelationshipSchema& rule, uint32_t rule_index) {
  const RecordNodeSchema& source_mapping = *validated.by_node_type.at(rule.source_node_type);
  const RecordNodeSchema& target_mapping = *validated.by_node_type.at(rule.target_node_type);
  std::set<std::string_view> seen;
  for (const auto& [id, record] : state.records) {
    if (record.record_type.as_str() != source_mapping.record_type)
      continue;
    const std::string& source_id = id.as_str();
    ORRIMUND_ASSIGN_OR_RETURN(
        const std::vector<Reference> references,
        references_of(resolve(record.fields, rule.source_field), rule, source_id));
    const auto fail = [&](std::string message) {
      return std::unexpected(GraphError::invalid_record(
          source_id, "relationship '" + rule.relationship_type + "' " + message));
    };
    seen.clear();
    for (const Reference& reference : references) {
      const std::string& target_id = *reference.target;
      if (!seen.insert(target_id).second) {
        if (rule.duplicate_references == DuplicateReferencePolicy::Error)
          return fail("repeats target '" + target_id + "'");
        continue;
      }
      const auto target = state.records.find(std::string_view(target_id));
      if (target != state.records.end() &&
          target->second.record_type.as_str() != target_mapping.record_type) {
        return fail("target '" + target_id + "' has record type '" +
                    target->second.record_type.as_str() + "', expected '" +
                    target_mapping.record_type + "'");
      }
      if (target == state.records.end()) {
        if (rule.missing_target == MissingTargetPolicy::Error) {
          return std::unexpected(
              GraphError::missing_target(rule.relationship_type, source_id, target_id));
        }
        state.diagnostics.push_back("omitted " + rule.relationship_type + " from " + source_id +
                                    " to missing " + target_id);
        continue;
      }
      NodeId source_node{rule.source_node_type, NodeSource::record(source_id)};
      NodeId target_node{rule.target_node_type, NodeSource::record(target_id)};
      if (source_node == target_node && !rule.allow_self_edge)
        return fail("does not allow self edges");
      if (reference.occurrence > kMaxGraphOrdinals)
        return fail("reference occurrence exceeds u32");
      GraphPathEdge edge{rule.relationship_type, std::move(source_node), std::move(target_node),
                         static_cast<uint32_t>(reference.occurrence),
                         EdgeProvenance{source_id, rule.source_field, rule_index, false, false}};
      if (rule.inverse_relationship) {
        GraphPathEdge inverse{*rule.inverse_relationship, edge.target, edge.source, edge.occurrence,
                              edge.provenance};
        inverse.provenance.derived_inverse = true;
        state.edges.push_back(std::move(edge));
        state.edges.push_back(std::move(inverse));
      } else {
        state.edges.push_back(std::move(edge));
      }
    }
  }
  return {};
}

// The mapping of the record that owns a chunk, or the invalid-record error.
GraphExpected<const RecordNodeSchema*> owner_mapping(const BuildState& state,
                                                   const ValidatedSchema& validated,
                                                   const std::string& owner_id) {
  const auto owner = state.records.find(std::string_view(owner_id));
  if (owner == state.records.end())
    return std::unexpected(
        GraphError::invalid_record(owner_id, "active chunk mapping has no canonical record"));
  const auto mapping = validated.by_record_type.find(owner->second.record_type.as_str());
  if (mapping == validated.by_record_type.end())
    return std::unexpected(
        GraphError::invalid_record(owner_id, "chunk owner record type has no node mapping"));
  return mapping->second;
}

}  // namespace

GraphExpected<GraphStorage> build_graph(const CorpusIndex& corpus, const GraphSchema& schema) {
  ORRIMUND_ASSIGN_OR_RETURN(const ValidatedSchema validated, validate_schema(schema));
  BuildState state{corpus.record_store().records(), {}, {}};
  const CorpusIndex::ForwardIdentityMap& identities = corpus.chunk_identities();

  // Nodes.
  std::vector<NodeId> nodes;
  nodes.reserve(state.records.size() + (schema.chunk_nodes ? identities.size() : 0));
  for (const auto& [id, record] : state.records) {
    const auto mapping = validated.by_record_type.find(record.record_type.as_str());
    if (mapping == validated.by_record_type.end()) {
      return std::unexpected(GraphError::invalid_record(
          id.as_str(), "record type '" + record.record_type.as_str() + "' has no node mapping"));
    }
    nodes.push_back({mapping->second->node_type, NodeSource::record(id.as_str())});
  }
  if (schema.chunk_nodes) {
    for (const auto& [identity, chunk_id] : identities) {
      nodes.push_back(
          {schema.chunk_nodes->node_type,
           NodeSource::chunk(identity.record_id.as_str(), identity.chunk_key.as_str())});
    }
  }
  std::stable_sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  if (nodes.size() > kMaxGraphOrdinals)
    return std::unexpected(invalid_schema("node count exceeds the u32 ordinal envelope"));

  // Reference edges, then ownership edges.
  for (size_t i = 0; i < schema.relationships.size(); ++i) {
    ORRIMUND_TRY(
        add_reference_edges(state, validated, schema.relationships[i], static_cast<uint32_t>(i)));
  }
  if (schema.chunk_nodes) {
    const ChunkNodeSchema& chunk_schema = *schema.chunk_nodes;
    const uint32_t ownership_rule = static_cast<uint32_t>(schema.relationships.size());
    const std::string* owner_id = nullptr;
    uint32_t occurrence = 0;
    for (const auto& [identity, chunk_id] : identities) {
      const std::string& record_id = identity.record_id.as_str();
      ORRIMUND_ASSIGN_OR_RETURN(const RecordNodeSchema* mapping,
                                owner_mapping(state, validated, record_id));
      NodeId record_node{mapping->node_type, NodeSource::record(record_id)};
      NodeId chunk_node{chunk_schema.node_type,
                        NodeSource::chunk(record_id, identity.chunk_key.as_str())};
      if (!ordinal_in(nodes, record_node) || !ordinal_in(nodes, chunk_node))
        return std::unexpected(invalid_schema("chunk relationship references an unpublished node"));
      // Identities come grouped by owner, so a running count numbers each
      // owner's chunks from 0.
      if (owner_id == nullptr || *owner_id != record_id) {
        owner_id = &record_id;
        occurrence = 0;
      }
      GraphPathEdge edge{chunk_schema.owns_relationship, std::move(record_node),
                         std::move(chunk_node), occurrence,
                         EdgeProvenance{record_id, std::nullopt, ownership_rule, false, true}};
      if (chunk_schema.inverse_relationship) {
        GraphPathEdge inverse{*chunk_schema.inverse_relationship, edge.target, edge.source,
                              occurrence, edge.provenance};
        inverse.provenance.derived_inverse = true;
        state.edges.push_back(std::move(edge));
        state.edges.push_back(std::move(inverse));
      } else {
        state.edges.push_back(std::move(edge));
      }
      if (occurrence < kMaxGraphOrdinals)
        ++occurrence;
    }
  }
  std::stable_sort(state.edges.begin(), state.edges.end(), edge_before);
  if (state.edges.size() > kMaxGraphOrdinals)
    return std::unexpected(invalid_schema("edge count exceeds the u32 ordinal envelope"));

  GraphStorageParts parts;
  parts.edges.reserve(state.edges.size());
  for (GraphPathEdge& edge : state.edges) {
    const uint32_t source = *ordinal_in(nodes, edge.source);
    const uint32_t target = *ordinal_in(nodes, edge.target);
    parts.edges.push_back({std::move(edge), source, target});
  }

  // Property index.
  std::map<std::tuple<std::string, FieldPath, GraphScalar>, std::vector<uint32_t>> properties;
  for (const auto& [id, record] : state.records) {
    const RecordNodeSchema& mapping = *validated.by_record_type.at(record.record_type.as_str());
    const uint32_t ordinal =
        *ordinal_in(nodes, {mapping.node_type, NodeSource::record(id.as_str())});
    for (const FieldPath& path : mapping.queryable_fields) {
      const RecordValue* value = resolve(record.fields, path);
      if (value == nullptr || value->kind() == RecordValueKind::Null)
        continue;
      GraphScalar scalar;
      switch (value->kind()) {
        case RecordValueKind::String:
          scalar = GraphScalar::string(value->as_string());
          break;
        case RecordValueKind::I64:
          scalar = GraphScalar::i64(value->as_i64());
          break;
        case RecordValueKind::Bool:
          scalar = GraphScalar::boolean(value->as_bool());
          break;
        default:
          return std::unexpected(GraphError::invalid_record(
              id.as_str(), "queryable graph properties support String, I64, and Bool"));
      }
      properties[{mapping.node_type, path, std::move(scalar)}].push_back(ordinal);
    }
  }
  parts.properties.reserve(properties.size());
  for (auto& [key, ordinals] : properties) {
    auto& [node_type, field, value] = key;
    parts.properties.push_back({node_type, field, value, std::move(ordinals)});
  }

  // Queryable fields.
  for (const RecordNodeSchema& mapping : schema.record_nodes) {
    for (const FieldPath& path : mapping.queryable_fields)
      parts.queryable_fields.push_back({mapping.node_type, path});
  }
  std::sort(parts.queryable_fields.begin(), parts.queryable_fields.end());
  parts.queryable_fields.erase(
      std::unique(parts.queryable_fields.begin(), parts.queryable_fields.end()),
      parts.queryable_fields.end());

  // Chunk projections.
  std::map<NodeId, std::vector<uint64_t>> projections;
  for (const auto& [identity, chunk_id] : identities) {
    const std::string& record_id = identity.record_id.as_str();
    ORRIMUND_ASSIGN_OR_RETURN(const RecordNodeSchema* mapping,
                              owner_mapping(state, validated, record_id));
    projections[{mapping->node_type, NodeSource::record(record_id)}].push_back(chunk_id);
    if (schema.chunk_nodes) {
      projections[{schema.chunk_nodes->node_type,
                   NodeSource::chunk(record_id, identity.chunk_key.as_str())}] = {chunk_id};
    }
  }
  parts.projections.reserve(projections.size());
  for (auto& [node, chunk_ids] : projections) {
    std::sort(chunk_ids.begin(), chunk_ids.end());
    chunk_ids.erase(std::unique(chunk_ids.begin(), chunk_ids.end()), chunk_ids.end());
    parts.projections.push_back({node, std::move(chunk_ids)});
  }

  parts.nodes = std::move(nodes);
  parts.diagnostics = std::move(state.diagnostics);
  return GraphStorage::from_parts(std::move(parts));
}

GraphExpected<GraphEngine> GraphEngine::build(const CorpusIndex& corpus, const GraphSchema& schema) {
  ORRIMUND_ASSIGN_OR_RETURN(GraphSchema canonical, canonicalized(schema));
  ORRIMUND_ASSIGN_OR_RETURN(GraphStorage storage, build_graph(corpus, canonical));
  return GraphEngine{std::move(canonical), std::move(storage)};
}

}  // namespace orrimund::graph

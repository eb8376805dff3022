// The graph schema: which record types become which node types, which
// record fields are indexed for equality lookups, which reference fields
// become typed edges and how strictly they are checked, and whether chunks
// become nodes. A schema is decoded from the user's JSON, validated,
// canonicalised, and bound to a stored graph by the BLAKE3 hash of its
// canonical bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_error.h"

namespace orrimund::graph {

enum class Cardinality : uint8_t { One, OptionalOne, Many };
enum class MissingTargetPolicy : uint8_t { Error, OmitEdge };
enum class DuplicateReferencePolicy : uint8_t { Error, Deduplicate };

// Field names from the top-level field down through nested maps. Compared
// segment by segment, bytewise; a proper prefix sorts first.
using FieldPath = std::vector<std::string>;

struct RecordNodeSchema {
  std::string record_type;
  std::string node_type;
  std::vector<FieldPath> queryable_fields;

  friend bool operator==(const RecordNodeSchema&, const RecordNodeSchema&) = default;
};

struct RelationshipSchema {
  std::string relationship_type;
  std::string source_node_type;
  std::string target_node_type;
  FieldPath source_field;
  Cardinality cardinality = Cardinality::One;
  MissingTargetPolicy missing_target = MissingTargetPolicy::Error;
  DuplicateReferencePolicy duplicate_references = DuplicateReferencePolicy::Error;
  bool allow_self_edge = false;
  std::optional<std::string> inverse_relationship;

  friend bool operator==(const RelationshipSchema&, const RelationshipSchema&) = default;
};

struct ChunkNodeSchema {
  std::string node_type;
  std::string owns_relationship;
  std::optional<std::string> inverse_relationship;

  friend bool operator==(const ChunkNodeSchema&, const ChunkNodeSchema&) = default;
};

struct GraphSchema {
  uint32_t version = 1;
  std::vector<RecordNodeSchema> record_nodes;
  std::vector<RelationshipSchema> relationships;
  std::optional<ChunkNodeSchema> chunk_nodes;

  friend bool operator==(const GraphSchema&, const GraphSchema&) = default;
};

using SchemaHash = std::array<uint8_t, 32>;

// A schema that passed validation, with its record nodes looked up by
// record type and by node type (chunk nodes are in neither map).
// Valid while the schema it was made from lives and is unchanged.
struct ValidatedSchema {
  using Lookup = std::map<std::string, const RecordNodeSchema*, std::less<>>;

  const GraphSchema* schema = nullptr;
  Lookup by_record_type;
  Lookup by_node_type;
};

// Node and relationship types: [A-Za-z_][A-Za-z0-9_]{0,63}. The checks
// fail with InvalidSchema "node type '{}' must match ..." (or
// "relationship type '{}' ...").
bool is_graph_identifier(std::string_view text);
GraphStatus check_node_type(std::string_view text);
GraphStatus check_relationship_type(std::string_view text);

// Decodes the user's JSON form. Unknown keys are ignored; a repeated key,
// a missing required key or a value of the wrong type fails with the JSON
// reader's text as an InvalidSchema error. `chunk_nodes` and both
// `inverse_relationship` keys may be absent or null. Not validated.
GraphExpected<GraphSchema> decode_schema_json(std::string_view text);

// The schema's rules, first failure first, as InvalidSchema errors.
GraphExpected<ValidatedSchema> validate_schema(const GraphSchema& schema);

// A validated copy with queryable fields, record nodes and relationships in
// their canonical order.
GraphExpected<GraphSchema> canonicalized(const GraphSchema& schema);

// Compact JSON of the canonicalised schema, keys in their fixed order and
// absent optional values written as null.
GraphExpected<std::string> canonical_bytes(const GraphSchema& schema);

// Decodes canonical bytes, refusing any input that canonical_bytes would
// not have written byte for byte.
GraphExpected<GraphSchema> schema_from_canonical_bytes(std::string_view bytes);

// BLAKE3 of the canonical bytes.
GraphExpected<SchemaHash> schema_hash(const GraphSchema& schema);

}  // namespace orrimund::graph

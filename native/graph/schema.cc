/*
 * Reads graph schemas from JSON, checks them, and gives each valid schema one canonical byte form
 * and a hash. read_schema only decodes the structure; validate_schema then checks version,
 * identifiers, uniqueness and references, and indexes record nodes by record and node type.
 * canonicalized sorts a validated copy, canonical_bytes writes that copy as compact JSON with a
 * fixed key order, and schema_hash hashes those bytes. schema_from_canonical_bytes accepts only
 * bytes that re-encode to themselves exactly.
 */
#include "graph/schema.h"

#include <algorithm>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/identifiers.h"
#include "graph/blake3_digest.h"

namespace orrimund::graph {
namespace {

// Each name's position is its enum value: read_enum casts the matched index to the enum, and
// canonical_bytes indexes these arrays by static_cast. The order here must therefore match the
// enum declarations.
constexpr std::array<std::string_view, 3> kCardinalityNames = {"One", "OptionalOne", "Many"};
constexpr std::array<std::string_view, 2> kMissingTargetNames = {"Error", "OmitEdge"};
constexpr std::array<std::string_view, 2> kDuplicateNames = {"Error", "Deduplicate"};

GraphError invalid_schema(std::string message) {
  return GraphError(GraphErrorKind::InvalidSchema, std::move(message));
}

// ---- Decoding ----

json::ReadResult<std::string> read_text(const json::Value& value) {
  // Copies the text so the decoded schema owns its strings rather than holding views.
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, value.as_string());
  return std::string(text);
}

// Treats an absent field and an explicit JSON null the same way, as an empty optional. Any other
// value that is not a string is an error.
json::ReadResult<std::optional<std::string>> read_optional_text(const json::Field& field) {
  if (!field.present || field.value->is_null())
    return std::optional<std::string>();
  ORRIMUND_ASSIGN_OR_RETURN(std::string text, read_text(*field.value));
  return std::optional<std::string>(std::move(text));
}

// Each segment must be a string. An empty array decodes to an empty path here; it is only rejected
// later, by check_path during validation.
json::ReadResult<FieldPath> read_path(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array segments, value.as_array());
  FieldPath path;
  path.reserve(segments.size());
  for (const json::Value segment : segments) {
    ORRIMUND_ASSIGN_OR_RETURN(std::string name, read_text(segment));
    path.push_back(std::move(name));
  }
  return path;
}

// read_variant returns the position of text in names. For example, "OptionalOne" is at index 1,
// giving Cardinality value 1.
template <typename Enum, size_t N>
json::ReadResult<Enum> read_enum(const json::Value& value,
                                 const std::array<std::string_view, N>& names) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, value.as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const size_t index, json::read_variant(text, names));
  return static_cast<Enum>(index);
}

// read_fields fills values through the pointers in fields. All three keys are required.
json::ReadResult<RecordNodeSchema> read_record_node(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("struct RecordNodeSchema"));
  std::array<json::Value, 3> values;
  std::array<json::Field, 3> fields = {{{"record_type", true, &values[0]},
                                        {"node_type", true, &values[1]},
                                        {"queryable_fields", true, &values[2]}}};
  ORRIMUND_TRY(json::read_fields(object, fields));
  RecordNodeSchema node;
  ORRIMUND_ASSIGN_OR_RETURN(node.record_type, read_text(values[0]));
  ORRIMUND_ASSIGN_OR_RETURN(node.node_type, read_text(values[1]));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array paths, values[2].as_array());
  for (const json::Value path : paths) {
    ORRIMUND_ASSIGN_OR_RETURN(FieldPath field, read_path(path));
    node.queryable_fields.push_back(std::move(field));
  }
  return node;
}

// Only inverse_relationship is optional. It is read from fields[8] rather than values[8] so that
// read_optional_text can see whether the key was present at all.
json::ReadResult<RelationshipSchema> read_relationship(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            value.as_object("struct RelationshipSchema"));
  std::array<json::Value, 9> values;
  std::array<json::Field, 9> fields = {{{"relationship_type", true, &values[0]},
                                        {"source_node_type", true, &values[1]},
                                        {"target_node_type", true, &values[2]},
                                        {"source_field", true, &values[3]},
                                        {"cardinality", true, &values[4]},
                                        {"missing_target", true, &values[5]},
                                        {"duplicate_references", true, &values[6]},
                                        {"allow_self_edge", true, &values[7]},
                                        {"inverse_relationship", false, &values[8]}}};
  ORRIMUND_TRY(json::read_fields(object, fields));
  RelationshipSchema relationship;
  ORRIMUND_ASSIGN_OR_RETURN(relationship.relationship_type, read_text(values[0]));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.source_node_type, read_text(values[1]));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.target_node_type, read_text(values[2]));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.source_field, read_path(values[3]));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.cardinality,
                            read_enum<Cardinality>(values[4], kCardinalityNames));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.missing_target,
                            read_enum<MissingTargetPolicy>(values[5], kMissingTargetNames));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.duplicate_references,
                            read_enum<DuplicateReferencePolicy>(values[6], kDuplicateNames));
  ORRIMUND_ASSIGN_OR_RETURN(relationship.allow_self_edge, values[7].as_bool());
  ORRIMUND_ASSIGN_OR_RETURN(relationship.inverse_relationship, read_optional_text(fields[8]));
  return relationship;
}

// An absent or null chunk_nodes means the schema has no chunk nodes. Otherwise it must be an
// object with node_type and owns_relationship.
json::ReadResult<std::optional<ChunkNodeSchema>> read_chunk_nodes(const json::Field& field) {
  if (!field.present || field.value->is_null())
    return std::optional<ChunkNodeSchema>();
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            field.value->as_object("struct ChunkNodeSchema"));
  std::array<json::Value, 3> values;
  std::array<json::Field, 3> fields = {{{"node_type", true, &values[0]},
                                        {"owns_relationship", true, &values[1]},
                                        {"inverse_relationship", false, &values[2]}}};
  ORRIMUND_TRY(json::read_fields(object, fields));
  ChunkNodeSchema chunk;
  ORRIMUND_ASSIGN_OR_RETURN(chunk.node_type, read_text(values[0]));
  ORRIMUND_ASSIGN_OR_RETURN(chunk.owns_relationship, read_text(values[1]));
  ORRIMUND_ASSIGN_OR_RETURN(chunk.inverse_relationship, read_optional_text(fields[2]));
  return std::optional<ChunkNodeSchema>(std::move(chunk));
}

json::ReadResult<GraphSchema> read_schema(std::string_view text) {
  // The parser is local to this call. Every text reaches the returned schema through read_text,
  // which copies it.
  json::Parser parser;
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser.parse(text));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, root.as_object("struct GraphSchema"));
  std::array<json::Value, 4> values;
  std::array<json::Field, 4> fields = {{{"version", true, &values[0]},
                                        {"record_nodes", true, &values[1]},
                                        {"relationships", true, &values[2]},
                                        {"chunk_nodes", false, &values[3]}}};
  ORRIMUND_TRY(json::read_fields(object, fields));
  GraphSchema schema;
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t version, values[0].as_u64("u32"));
  // as_u64 accepts any 64-bit value, so the u32 range is checked here. For example, 4294967296
  // fails with "invalid value: integer `4294967296`, expected u32". Any u32 decodes; only
  // validation requires version 1.
  if (version > UINT32_MAX) {
    return std::unexpected(
        json::ReadError{"invalid value: integer `" + std::to_string(version) + "`, expected u32"});
  }
  schema.version = static_cast<uint32_t>(version);
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array record_nodes, values[1].as_array());
  for (const json::Value node : record_nodes) {
    ORRIMUND_ASSIGN_OR_RETURN(RecordNodeSchema decoded, read_record_node(node));
    schema.record_nodes.push_back(std::move(decoded));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array relationships, values[2].as_array());
  for (const json::Value relationship : relationships) {
    ORRIMUND_ASSIGN_OR_RETURN(RelationshipSchema decoded, read_relationship(relationship));
    schema.relationships.push_back(std::move(decoded));
  }
  ORRIMUND_ASSIGN_OR_RETURN(schema.chunk_nodes, read_chunk_nodes(fields[3]));
  return schema;
}

// ---- Validation ----

}  // namespace

// Accepts 1 to 64 ASCII characters: a letter or underscore, then letters, digits or underscores.
// Examples: "_a1" passes, "1a" fails, and a 65-character name fails. It uses explicit ASCII
// ranges, so no locale can widen the set.
bool is_graph_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64)
    return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(text[0]) && text[0] != '_')
    return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return letter(c) || digit(c) || c == '_'; });
}

namespace {

// On failure, the message names the kind of identifier and repeats the offending text.
GraphStatus check_identifier(std::string_view label, std::string_view text) {
  if (is_graph_identifier(text))
    return {};
  return std::unexpected(invalid_schema(std::string(label) + " '" + std::string(text) +
                                        "' must match [A-Za-z_][A-Za-z0-9_]{0,63}"));
}

}  // namespace

GraphStatus check_node_type(std::string_view text) {
  return check_identifier("node type", text);
}

GraphStatus check_relationship_type(std::string_view text) {
  return check_identifier("relationship type", text);
}

namespace {

// Record types and field names follow the record model's own rules; their
// messages are the record model's.
GraphStatus check_record_type(std::string_view text) {
  if (Status checked = identifier_rules::RecordType::check(text); !checked)
    return std::unexpected(invalid_schema(checked.error().display()));
  return {};
}

// Rejects an empty path. Otherwise each segment is checked in order, and the first segment that
// breaks the field-name rules decides the message.
GraphStatus check_path(const FieldPath& path) {
  if (path.empty())
    return std::unexpected(invalid_schema("field paths require at least one segment"));
  for (const std::string& segment : path) {
    if (Status checked = identifier_rules::FieldName::check(segment); !checked)
      return std::unexpected(invalid_schema(checked.error().display()));
  }
  return {};
}

// Enters a relationship name into the one namespace of relationship,
// inverse and ownership names.
GraphStatus define_relationship(std::set<std::string, std::less<>>& names, std::string_view name) {
  ORRIMUND_TRY(check_relationship_type(name));
  if (!names.emplace(name).second) {
    return std::unexpected(
        invalid_schema("relationship type '" + std::string(name) + "' is defined more than once"));
  }
  return {};
}

// Orders paths segment by segment, and a prefix sorts first: ["a"] comes before ["a","b"], which
// comes before ["b"].
bool path_less(const FieldPath& a, const FieldPath& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void write_path(json::Writer& writer, const FieldPath& path) {
  writer.begin_array();
  for (const std::string& segment : path)
    writer.string(segment);
  writer.end_array();
}

// Writes null instead of omitting the key, so the canonical form always contains every key.
void write_optional(json::Writer& writer, const std::optional<std::string>& text) {
  if (text)
    writer.string(*text);
  else
    writer.null();
}

}  // namespace

// Checks only the JSON structure and types; validate_schema is a separate step. Any read error
// becomes InvalidSchema, and its message is kept.
GraphExpected<GraphSchema> decode_schema_json(std::string_view text) {
  json::ReadResult<GraphSchema> schema = read_schema(text);
  if (!schema)
    return std::unexpected(invalid_schema(std::move(schema.error().message)));
  return std::move(*schema);
}

// The returned ValidatedSchema points into `schema` (the whole schema and each record node), so
// `schema` must outlive it and must not be changed while it is in use. Checks run in a fixed
// order: version, non-empty mappings, each record node, chunk nodes, then relationships. The first
// failure is returned.
GraphExpected<ValidatedSchema> validate_schema(const GraphSchema& schema) {
  if (schema.version != 1) {
    return std::unexpected(
        invalid_schema("unsupported schema version " + std::to_string(schema.version)));
  }
  if (schema.record_nodes.empty())
    return std::unexpected(invalid_schema("at least one record-node mapping is required"));

  ValidatedSchema validated;
  validated.schema = &schema;
  for (const RecordNodeSchema& node : schema.record_nodes) {
    ORRIMUND_TRY(check_record_type(node.record_type));
    ORRIMUND_TRY(check_node_type(node.node_type));
    if (!validated.by_record_type.emplace(node.record_type, &node).second) {
      return std::unexpected(
          invalid_schema("record type '" + node.record_type + "' is mapped more than once"));
    }
    if (!validated.by_node_type.emplace(node.node_type, &node).second) {
      return std::unexpected(
          invalid_schema("node type '" + node.node_type + "' is mapped more than once"));
    }
    // A quadratic pairwise scan that rejects a path listed twice for the same node type. Paths are
    // compared segment by segment.
    for (size_t i = 0; i < node.queryable_fields.size(); ++i) {
      ORRIMUND_TRY(check_path(node.queryable_fields[i]));
      for (size_t j = 0; j < i; ++j) {
        if (node.queryable_fields[j] == node.queryable_fields[i]) {
          return std::unexpected(
              invalid_schema("node type '" + node.node_type + "' repeats a queryable field path"));
        }
      }
    }
  }

  // Chunk names are entered before any relationship. If a relationship reuses the chunk's
  // ownership name, the error is reported at that relationship.
  std::set<std::string, std::less<>> relationship_names;
  if (schema.chunk_nodes) {
    const ChunkNodeSchema& chunk = *schema.chunk_nodes;
    ORRIMUND_TRY(check_node_type(chunk.node_type));
    // The chunk node type is compared only with record node types; no other node types exist at
    // this point.
    if (validated.by_node_type.contains(chunk.node_type)) {
      return std::unexpected(invalid_schema("chunk node type '" + chunk.node_type +
                                            "' conflicts with a record node type"));
    }
    ORRIMUND_TRY(define_relationship(relationship_names, chunk.owns_relationship));
    if (chunk.inverse_relationship)
      ORRIMUND_TRY(define_relationship(relationship_names, *chunk.inverse_relationship));
  }

  for (const RelationshipSchema& relationship : schema.relationships) {
    ORRIMUND_TRY(check_relationship_type(relationship.relationship_type));
    ORRIMUND_TRY(check_node_type(relationship.source_node_type));
    // by_node_type holds only record node types, so a relationship cannot start or end at the
    // chunk node type.
    if (!validated.by_node_type.contains(relationship.source_node_type)) {
      return std::unexpected(invalid_schema("relationship '" + relationship.relationship_type +
                                            "' has unknown source node type '" +
                                            relationship.source_node_type + "'"));
    }
    ORRIMUND_TRY(check_node_type(relationship.target_node_type));
    if (!validated.by_node_type.contains(relationship.target_node_type)) {
      return std::unexpected(invalid_schema("relationship '" + relationship.relationship_type +
                                            "' has unknown target node type '" +
                                            relationship.target_node_type + "'"));
    }
    ORRIMUND_TRY(check_path(relationship.source_field));
    ORRIMUND_TRY(define_relationship(relationship_names, relationship.relationship_type));
    if (relationship.inverse_relationship)
      ORRIMUND_TRY(define_relationship(relationship_names, *relationship.inverse_relationship));
  }
  return validated;
}

// Validation comes first, so only valid schemas are sorted. Validation makes relationship types
// unique, so relationships end up ordered by type alone; the later sort keys only decide between
// equal types. Queryable fields are sorted within each node, and duplicates have already been
// rejected. chunk_nodes is a single value and is left as it is.
GraphExpected<GraphSchema> canonicalized(const GraphSchema& schema) {
  ORRIMUND_TRY(validate_schema(schema));
  GraphSchema sorted = schema;
  for (RecordNodeSchema& node : sorted.record_nodes)
    std::stable_sort(node.queryable_fields.begin(), node.queryable_fields.end(), path_less);
  std::stable_sort(sorted.record_nodes.begin(), sorted.record_nodes.end(),
                   [](const RecordNodeSchema& a, const RecordNodeSchema& b) {
                     return std::tie(a.record_type, a.node_type) <
                            std::tie(b.record_type, b.node_type);
                   });
  std::stable_sort(sorted.relationships.begin(), sorted.relationships.end(),
                   [](const RelationshipSchema& a, const RelationshipSchema& b) {
                     if (std::tie(a.relationship_type, a.source_node_type, a.target_node_type) !=
                         std::tie(b.relationship_type, b.source_node_type, b.target_node_type)) {
                       return std::tie(a.relationship_type, a.source_node_type,
                                       a.target_node_type) <
                              std::tie(b.relationship_type, b.source_node_type, b.target_node_type);
                     }
                     return path_less(a.source_field, b.source_field);
                   });
  return sorted;
}

// Two schemas that differ only in the order of nodes, relationships or queryable fields produce
// the same bytes. The keys are written in a fixed order, with no optional key omitted. Writer
// errors are checked once, after the whole object is written.
GraphExpected<std::string> canonical_bytes(const GraphSchema& schema) {
  ORRIMUND_ASSIGN_OR_RETURN(const GraphSchema sorted, canonicalized(schema));
  json::Writer writer(json::Writer::Style::Compact);
  writer.begin_object();
  writer.key("version");
  writer.u64(sorted.version);
  writer.key("record_nodes");
  writer.begin_array();
  for (const RecordNodeSchema& node : sorted.record_nodes) {
    writer.begin_object();
    writer.key("record_type");
    writer.string(node.record_type);
    writer.key("node_type");
    writer.string(node.node_type);
    writer.key("queryable_fields");
    writer.begin_array();
    for (const FieldPath& path : node.queryable_fields)
      write_path(writer, path);
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
  writer.key("relationships");
  writer.begin_array();
  for (const RelationshipSchema& relationship : sorted.relationships) {
    writer.begin_object();
    writer.key("relationship_type");
    writer.string(relationship.relationship_type);
    writer.key("source_node_type");
    writer.string(relationship.source_node_type);
    writer.key("target_node_type");
    writer.string(relationship.target_node_type);
    writer.key("source_field");
    write_path(writer, relationship.source_field);
    writer.key("cardinality");
    writer.string(kCardinalityNames[static_cast<size_t>(relationship.cardinality)]);
    writer.key("missing_target");
    writer.string(kMissingTargetNames[static_cast<size_t>(relationship.missing_target)]);
    writer.key("duplicate_references");
    writer.string(kDuplicateNames[static_cast<size_t>(relationship.duplicate_references)]);
    writer.key("allow_self_edge");
    writer.boolean(relationship.allow_self_edge);
    writer.key("inverse_relationship");
    write_optional(writer, relationship.inverse_relationship);
    writer.end_object();
  }
  writer.end_array();
  writer.key("chunk_nodes");
  if (sorted.chunk_nodes) {
    writer.begin_object();
    writer.key("node_type");
    writer.string(sorted.chunk_nodes->node_type);
    writer.key("owns_relationship");
    writer.string(sorted.chunk_nodes->owns_relationship);
    writer.key("inverse_relationship");
    write_optional(writer, sorted.chunk_nodes->inverse_relationship);
    writer.end_object();
  } else {
    writer.null();
  }
  writer.end_object();
  if (writer.error())
    return std::unexpected(invalid_schema("could not encode canonical schema: " + *writer.error()));
  return writer.take();
}

// Decodes, re-encodes canonically and demands byte equality. Whitespace, reordered keys, unsorted
// arrays and an omitted optional key (the canonical form writes null) all fail, even when the
// schema itself is valid. canonical_bytes also validates, so an invalid schema fails with its
// validation error.
GraphExpected<GraphSchema> schema_from_canonical_bytes(std::string_view bytes) {
  json::ReadResult<GraphSchema> decoded = read_schema(bytes);
  if (!decoded) {
    return std::unexpected(
        invalid_schema("could not decode canonical schema: " + decoded.error().message));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::string encoded, canonical_bytes(*decoded));
  if (encoded != bytes)
    return std::unexpected(invalid_schema("schema bytes are valid but not canonically encoded"));
  return std::move(*decoded);
}

// Hashes the canonical bytes, so schemas that canonicalize to the same form get the same hash. A
// schema that fails validation has no hash.
GraphExpected<SchemaHash> schema_hash(const GraphSchema& schema) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes(schema));
  return blake3(bytes);
}

}  // namespace orrimund::graph

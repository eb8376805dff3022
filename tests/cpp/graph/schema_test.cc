/*
 * Tests how a graph schema is decoded from its user JSON form, validated, and turned into
 * canonical bytes and a hash. Every test starts from the schema decoded from kSchemaJson, edits
 * one part of a copy, and compares the exact error text from decode_schema_json, validate_schema
 * or schema_from_canonical_bytes. The canonical tests check two things. Reordering record nodes,
 * relationships or queryable paths gives the same bytes and hash, while changing a policy changes
 * the hash. schema_from_canonical_bytes also refuses any input that is not exactly the canonical
 * encoding, even when it decodes.
 */
#include "graph/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "graph/blake3_digest.h"

namespace orrimund::graph {
namespace {

// Articles cite articles and have authors; chunks become nodes.
constexpr std::string_view kSchemaJson = R"({
  "version": 1,
  "record_nodes": [
    {"record_type": "person", "node_type": "Person", "queryable_fields": [["name"]]},
    {"record_type": "article", "node_type": "Article",
     "queryable_fields": [["venue", "name"], ["title"], ["venue"]], "comment": "ignored"}
  ],
  "relationships": [
    {"relationship_type": "cites", "source_node_type": "Article", "target_node_type": "Article",
     "source_field": ["cites"], "cardinality": "Many", "missing_target": "OmitEdge",
     "duplicate_references": "Deduplicate", "allow_self_edge": false,
     "inverse_relationship": "cited_by"},
    {"relationship_type": "author", "source_node_type": "Article", "target_node_type": "Person",
     "source_field": ["author"], "cardinality": "One", "missing_target": "Error",
     "duplicate_references": "Error", "allow_self_edge": true}
  ],
  "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                  "inverse_relationship": null}
})";

// value() assumes the sample decodes. Each call gives a fresh copy, so one case's edit never leaks
// into another.
GraphSchema sample() {
  return decode_schema_json(kSchemaJson).value();
}

// Collapses success and failure into one string, empty when valid, so each case can be checked
// with a single equality. The display text carries the "invalid graph schema: " prefix.
std::string schema_error(const GraphSchema& schema) {
  auto validated = validate_schema(schema);
  return validated ? "" : validated.error().display();
}

// The sample shows several decoding rules. A nested path stays a two-segment FieldPath, the
// unknown "comment" key on a record node is ignored, and a missing inverse_relationship key and an
// explicit null both decode as no value.
TEST(GraphSchemaTest, DecodesTheUserForm) {
  const GraphSchema schema = sample();
  ASSERT_EQ(schema.record_nodes.size(), 2u);
  EXPECT_EQ(schema.record_nodes[1].queryable_fields[0], (FieldPath{"venue", "name"}));
  ASSERT_EQ(schema.relationships.size(), 2u);
  EXPECT_EQ(schema.relationships[0].cardinality, Cardinality::Many);
  EXPECT_EQ(schema.relationships[0].missing_target, MissingTargetPolicy::OmitEdge);
  EXPECT_EQ(schema.relationships[0].duplicate_references, DuplicateReferencePolicy::Deduplicate);
  EXPECT_EQ(schema.relationships[0].inverse_relationship, "cited_by");
  EXPECT_FALSE(schema.relationships[1].inverse_relationship.has_value());
  ASSERT_TRUE(schema.chunk_nodes.has_value());
  EXPECT_FALSE(schema.chunk_nodes->inverse_relationship.has_value());
  // Validation builds lookup tables keyed by record type and by node type. The test reads them
  // through at(), which would throw if the key were absent.
  const ValidatedSchema validated = validate_schema(schema).value();
  EXPECT_EQ(validated.by_record_type.at("article")->node_type, "Article");
  EXPECT_EQ(validated.by_node_type.size(), 2u);  // the chunk node type is not in it
}

// Each message is a prefix, not the full text. For a wrong JSON type or malformed input, only the
// "invalid graph schema: " start is fixed, and the parser's detail after it is left unchecked.
TEST(GraphSchemaTest, DecodingErrorsAreInvalidSchemas) {
  const struct {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"({"version": 1, "record_nodes": []})",
       "invalid graph schema: missing field `relationships`"},
      {R"({"version": 1, "version": 1, "record_nodes": [], "relationships": []})",
       "invalid graph schema: duplicate field `version`"},
      {R"({"version": 1, "record_nodes": [], "relationships": [], "chunk_nodes": 3})",
       "invalid graph schema: "},
      {"[", "invalid graph schema: "},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_schema_json(c.json);
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().kind(), GraphErrorKind::InvalidSchema);
    EXPECT_TRUE(decoded.error().display().starts_with(c.message)) << decoded.error().display();
  }
  // An enumeration value is spelled exactly.
  std::string lower(kSchemaJson);
  // The length 6 covers "Many" with its quotes. Only the first occurrence, in the cites
  // relationship, is lowered.
  lower.replace(lower.find("\"Many\""), 6, "\"many\"");
  EXPECT_FALSE(decode_schema_json(lower).has_value());
}

// Each case makes exactly one edit to a fresh sample and expects the full message of the rule it
// breaks. The cases show that ownership and inverse names share one namespace with relationship
// types. They also show that the chunk node type is not a valid relationship endpoint. A node type
// is limited to 64 bytes: one leading character plus up to 63 more.
TEST(GraphSchemaTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(GraphSchema&);
    std::string message;  // without "invalid graph schema: "
  };
  const Case cases[] = {
      {"version", [](GraphSchema& s) { s.version = 2; }, "unsupported schema version 2"},
      {"no record nodes", [](GraphSchema& s) { s.record_nodes.clear(); },
       "at least one record-node mapping is required"},
      {"record type twice", [](GraphSchema& s) { s.record_nodes[1].record_type = "person"; },
       "record type 'person' is mapped more than once"},
      {"node type twice", [](GraphSchema& s) { s.record_nodes[1].node_type = "Person"; },
       "node type 'Person' is mapped more than once"},
      {"repeated queryable path",
       [](GraphSchema& s) { s.record_nodes[1].queryable_fields.push_back({"title"}); },
       "node type 'Article' repeats a queryable field path"},
      {"empty path", [](GraphSchema& s) { s.record_nodes[0].queryable_fields.push_back({}); },
       "field paths require at least one segment"},
      {"chunk node type clash", [](GraphSchema& s) { s.chunk_nodes->node_type = "Person"; },
       "chunk node type 'Person' conflicts with a record node type"},
      {"relationship named like ownership",
       [](GraphSchema& s) { s.relationships[1].relationship_type = "has_chunk"; },
       "relationship type 'has_chunk' is defined more than once"},
      {"inverse named like a relationship",
       [](GraphSchema& s) { s.relationships[0].inverse_relationship = "author"; },
       "relationship type 'author' is defined more than once"},
      {"unknown source", [](GraphSchema& s) { s.relationships[0].source_node_type = "Book"; },
       "relationship 'cites' has unknown source node type 'Book'"},
      {"target is the chunk node type",
       [](GraphSchema& s) { s.relationships[0].target_node_type = "Chunk"; },
       "relationship 'cites' has unknown target node type 'Chunk'"},
      {"bad node type", [](GraphSchema& s) { s.record_nodes[0].node_type = "9Person"; },
       "node type '9Person' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"bad relationship type",
       [](GraphSchema& s) { s.relationships[0].relationship_type = "cites-x"; },
       "relationship type 'cites-x' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"empty ownership name", [](GraphSchema& s) { s.chunk_nodes->owns_relationship = ""; },
       "relationship type '' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"65-byte node type",
       [](GraphSchema& s) { s.record_nodes[0].node_type = std::string(65, 'P'); },
       "node type '" + std::string(65, 'P') + "' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
  };
  for (const Case& c : cases) {
    GraphSchema schema = sample();
    c.edit(schema);
    EXPECT_EQ(schema_error(schema), "invalid graph schema: " + c.message) << c.name;
  }
  // 64 characters is 1 + 63, the longest name the pattern allows. "CCC…" clashes with neither
  // Person nor Article, so validation passes.
  GraphSchema longest = sample();
  longest.chunk_nodes->node_type = std::string(64, 'C');
  EXPECT_EQ(schema_error(longest), "");
  // The version is checked before anything else.
  GraphSchema several = sample();
  several.version = 7;
  // Clearing the record nodes alone would report the missing record-node mapping. Seeing only the
  // version message shows that the later rules never ran.
  several.record_nodes.clear();
  EXPECT_EQ(schema_error(several), "invalid graph schema: unsupported schema version 7");
}

// The canonical form is compact JSON with keys in a fixed order. An absent chunk_nodes is written
// as an explicit null. Decoding those bytes gives back an equal schema, and schema_hash is the
// BLAKE3 digest of exactly those bytes.
TEST(GraphSchemaTest, CanonicalBytesOfTheMinimalSchema) {
  const GraphSchema schema =
      decode_schema_json(
          R"({"version":1,"record_nodes":[{"record_type":"article","node_type":"Article",)"
          R"("queryable_fields":[["title"]]}],"relationships":[]})")
          .value();
  const std::string bytes = canonical_bytes(schema).value();
  EXPECT_EQ(bytes, R"({"version":1,"record_nodes":[{"record_type":"article","node_type":"Article",)"
                   R"("queryable_fields":[["title"]]}],"relationships":[],"chunk_nodes":null})");
  EXPECT_EQ(schema_from_canonical_bytes(bytes).value(), schema);
  const SchemaHash hash = schema_hash(schema).value();
  EXPECT_EQ(hash, blake3(bytes));
}

TEST(GraphSchemaTest, OrderDoesNotChangeTheCanonicalForm) {
  const GraphSchema schema = sample();
  GraphSchema reordered = schema;
  // After the swap, record_nodes[0] is the article mapping, whose three queryable paths are then
  // reversed.
  std::swap(reordered.record_nodes[0], reordered.record_nodes[1]);
  std::swap(reordered.relationships[0], reordered.relationships[1]);
  std::reverse(reordered.record_nodes[0].queryable_fields.begin(),
               reordered.record_nodes[0].queryable_fields.end());
  EXPECT_EQ(canonical_bytes(reordered).value(), canonical_bytes(schema).value());
  EXPECT_EQ(schema_hash(reordered).value(), schema_hash(schema).value());

  // Canonical order sorts record nodes by record type ("article" < "person") and relationships by
  // type ("author" < "cites"). Queryable paths sort segment by segment, so {"venue"} precedes its
  // extension {"venue","name"}.
  const GraphSchema sorted = canonicalized(schema).value();
  EXPECT_EQ(sorted.record_nodes[0].record_type, "article");
  EXPECT_EQ(sorted.record_nodes[0].queryable_fields,
            (std::vector<FieldPath>{{"title"}, {"venue"}, {"venue", "name"}}));
  EXPECT_EQ(sorted.relationships[0].relationship_type, "author");
  // Any other policy changes the hash.
  GraphSchema other = schema;
  // Flips cites from false to true. This shows the self-edge policy is part of the hashed bytes.
  other.relationships[0].allow_self_edge = true;
  EXPECT_NE(schema_hash(other).value(), schema_hash(schema).value());
}

// Only byte-for-byte canonical input is accepted. A leading space, an extra key, an omitted null
// and the pretty user form all decode, but each fails with the same "not canonically encoded"
// message. Malformed JSON instead gets a "could not decode" message.
TEST(GraphSchemaTest, OnlyCanonicalBytesAreAccepted) {
  const std::string bytes = canonical_bytes(sample()).value();
  ASSERT_TRUE(schema_from_canonical_bytes(bytes).has_value());
  const std::string not_canonical =
      "invalid graph schema: schema bytes are valid but not "
      "canonically encoded";
  const std::string with_space = " " + bytes;
  std::string with_unknown_key = bytes;
  with_unknown_key.insert(1, R"("extra":1,)");
  std::string missing_null = bytes;
  // In canonical order the first relationship is author, which has no inverse. The first
  // ",\"inverse_relationship\":null" therefore belongs to it, and removing it leaves otherwise
  // valid JSON.
  missing_null.replace(missing_null.find(R"(,"inverse_relationship":null)"),
                       std::string_view(R"(,"inverse_relationship":null)").size(), "");
  for (const std::string& input :
       {with_space, with_unknown_key, missing_null, std::string(kSchemaJson)}) {
    const auto decoded = schema_from_canonical_bytes(input);
    ASSERT_FALSE(decoded.has_value()) << input;
    EXPECT_EQ(decoded.error().display(), not_canonical) << input;
  }
  EXPECT_TRUE(schema_from_canonical_bytes("{").error().display().starts_with(
      "invalid graph schema: could not decode canonical schema: "));
  // A valid encoding of an invalid schema reports the validation failure.
  std::string version_two = bytes;
  // "\"version\":1" is 11 characters. The result is still canonical JSON, so the failure comes
  // from validation rather than from the encoding check.
  version_two.replace(version_two.find("\"version\":1"), 11, "\"version\":2");
  EXPECT_EQ(schema_from_canonical_bytes(version_two).error().display(),
            "invalid graph schema: unsupported schema version 2");
}

}  // namespace
}  // namespace orrimund::graph

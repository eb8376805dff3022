/*
 * Tests the binary graph snapshot. encode_snapshot turns a built GraphEngine into canonical schema
 * bytes, their BLAKE3 hash and a payload, and decode_snapshot rebuilds an engine from these
 * against a CorpusIndex. The save and load helpers keep the corpus with its encoded snapshot, so a
 * test varies only the payload. tiny_payload spells out the tiny graph's expected payload section
 * by section with PayloadBytes, and the fault cases each replace one section and check the exact
 * decoder error. Other tests cover round trips, truncation, entry ordering, validate_storage's
 * checks against a schema and core, and inputs the encoder refuses.
 */
#include "graph/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/payload_bytes.h"
#include "graph/blake3_digest.h"
#include "graph/corpus_fixture.h"

namespace orrimund::graph {
namespace {

using test_support::PayloadBytes;

// Papers cite papers, missing targets omitted; chunks are nodes.
GraphSchema tiny_schema() {
  // The relationship values follow the key order of the canonical JSON: type, source, target,
  // source field, cardinality, missing target, duplicates, allow_self_edge, inverse.
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {{"year"}}}};
  schema.relationships = {{"cites",
                           "Paper",
                           "Paper",
                           {"cites"},
                           Cardinality::Many,
                           MissingTargetPolicy::OmitEdge,
                           DuplicateReferencePolicy::Deduplicate,
                           false,
                           std::nullopt}};
  schema.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", std::nullopt};
  return schema;
}

// p1 (year 7) cites p2 and the missing zz; p2 has chunk k, chunk ID 0.
std::vector<Input> tiny_inputs() {
  // zz names no record, so under OmitEdge the cites edge to it is dropped. This produces the
  // single diagnostic in tiny_payload.
  return {{"p2", "paper", {}, {"k"}},
          {"p1", "paper", {{"cites", list({"p2", "zz"})}, {"year", RecordValue::i64(7)}}, {}}};
}

// Keeps the corpus and engine that produced saved. Decoding can then run against the same core,
// and the result can be compared with the original engine.
struct Snapshot {
  CorpusIndex corpus;
  GraphEngine engine;
  GraphSnapshotPayload saved;
};

// Each step uses value(), so a failure to build or encode ends the test. The corpus and engine are
// moved into the result after encoding.
Snapshot save(std::vector<Input> inputs, const GraphSchema& schema) {
  CorpusIndex corpus = corpus_of(inputs);
  GraphEngine engine = GraphEngine::build(corpus, schema).value();
  GraphSnapshotPayload saved =
      encode_snapshot(engine, corpus.corpus_id(), corpus.generation()).value();
  return {std::move(corpus), std::move(engine), std::move(saved)};
}

// Always uses the saved schema bytes and hash. A fault in the result therefore comes from the
// payload argument alone.
GraphExpected<GraphEngine> load(const Snapshot& snapshot, std::string_view payload) {
  return decode_snapshot(snapshot.corpus, snapshot.saved.schema_bytes, snapshot.saved.schema_hash,
                         payload);
}

// Compares every storage accessor. A decoded graph must reproduce nodes, rules, edges, both
// adjacency views, properties, queryable fields, projections and diagnostics exactly, not just the
// node set.
void expect_same_storage(const GraphStorage& a, const GraphStorage& b) {
  EXPECT_EQ(a.nodes(), b.nodes());
  EXPECT_TRUE(std::ranges::equal(a.rules(), b.rules()));
  EXPECT_TRUE(std::ranges::equal(a.edge_rows(), b.edge_rows()));
  EXPECT_EQ(a.outgoing(), b.outgoing());
  EXPECT_EQ(a.incoming(), b.incoming());
  EXPECT_TRUE(std::ranges::equal(a.properties(), b.properties()));
  EXPECT_TRUE(std::ranges::equal(a.queryable_fields(), b.queryable_fields()));
  EXPECT_EQ(a.projections(), b.projections());
  EXPECT_TRUE(std::ranges::equal(a.diagnostics(), b.diagnostics()));
}

// After decoding, each case is re-encoded and must give identical payload, schema bytes and hash.
// This shows the encoding is deterministic.
TEST(GraphSnapshotTest, BuiltGraphsRoundTrip) {
  // The cases add what tiny lacks: a permitted self-citation, an omitted missing target "gone", a
  // nested source field meta.author, a non-ASCII name, and unsorted chunk keys b, a, c.
  GraphSchema rich;  // inverses both ways, nested and several property kinds
  rich.record_nodes = {{"paper", "Paper", {{"year"}, {"venue", "name"}, {"open"}}},
                       {"person", "Person", {{"name"}}}};
  rich.relationships = {{"cites",
                         "Paper",
                         "Paper",
                         {"cites"},
                         Cardinality::Many,
                         MissingTargetPolicy::OmitEdge,
                         DuplicateReferencePolicy::Deduplicate,
                         true,
                         "cited_by"},
                        {"author",
                         "Paper",
                         "Person",
                         {"meta", "author"},
                         Cardinality::OptionalOne,
                         MissingTargetPolicy::Error,
                         DuplicateReferencePolicy::Error,
                         false,
                         "wrote"}};
  rich.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", "chunk_of"};
  RecordMap venue =
      RecordMap::from_entries({{FieldName::unchecked("name"), text("Nature")}}).value();
  RecordMap meta = RecordMap::from_entries({{FieldName::unchecked("author"), text("ada")}}).value();
  // "\xc3\xa9" is one two-byte UTF-8 character, so record values with multi-byte text must survive
  // the round trip.
  const std::vector<Input> papers = {
      {"ada", "person", {{"name", text("Ada \xc3\xa9")}}, {"bio"}},
      {"p1",
       "paper",
       {{"cites", list({"p2", "p1", "gone"})},
        {"year", RecordValue::i64(-3)},
        {"venue", RecordValue::map(venue)},
        {"meta", RecordValue::map(meta)},
        {"open", RecordValue::boolean(true)}},
       {"b", "a", "c"}},
      {"p2", "paper", {{"year", RecordValue::i64(-3)}, {"open", RecordValue::boolean(false)}}, {}},
  };
  GraphSchema plain;  // no edges at all
  // This schema has no relationships and no chunk_nodes mapping, so papers with cites and chunk
  // keys produce only record nodes.
  plain.record_nodes = {{"paper", "Paper", {}}, {"person", "Person", {}}};
  const struct {
    const char* name;
    std::vector<Input> inputs;
    GraphSchema schema;
  } cases[] = {
      {"tiny", tiny_inputs(), tiny_schema()},
      {"rich", papers, rich},
      {"records only", papers, plain},
      {"empty corpus", {}, rich},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot snapshot = save(c.inputs, c.schema);
    const GraphEngine loaded = load(snapshot, snapshot.saved.payload).value();
    EXPECT_EQ(loaded.schema, snapshot.engine.schema);
    expect_same_storage(*loaded.storage, *snapshot.engine.storage);
    const GraphSnapshotPayload again =
        encode_snapshot(loaded, snapshot.corpus.corpus_id(), snapshot.corpus.generation()).value();
    EXPECT_EQ(again.payload, snapshot.saved.payload);
    EXPECT_EQ(again.schema_bytes, snapshot.saved.schema_bytes);
    EXPECT_EQ(again.schema_hash, snapshot.saved.schema_hash);
  }
}

// The tiny graph's payload in named pieces, so that a fault can replace one.
struct TinyPayload {
  std::string header, nodes, edges, queryable, properties, projections, diagnostics;

  // The concatenation order is the payload's section order. Replacing one member keeps every other
  // section's bytes unchanged.
  std::string bytes() const {
    return header + nodes + edges + queryable + properties + projections + diagnostics;
  }
};

// Header layout: the magic bytes, a u32 format version, the corpus ID as a u32 length plus bytes,
// a u64 generation, and the raw hash bytes with no length prefix. For corpus "c" and a 32-byte
// BLAKE3 hash, this is 4 + 4 + 5 + 8 + 32 = 53 bytes.
std::string header_bytes(std::string_view magic, uint32_t version, std::string_view corpus,
                         uint64_t generation, const SchemaHash& hash) {
  return PayloadBytes()
      .raw(magic)
      .u32(version)
      .str(corpus)
      .u64(generation)
      .raw({reinterpret_cast<const char*>(hash.data()), hash.size()})
      .data;
}

// Node layout: the type string, a source tag byte (1 for a chunk node, 0 for a record node), and
// the record ID. A chunk node then adds its chunk key.
std::string node_bytes(std::string_view type, std::string_view id,
                       std::optional<std::string_view> chunk_key = std::nullopt) {
  PayloadBytes out;
  out.str(type).u8(chunk_key ? 1 : 0).str(id);
  if (chunk_key)
    out.str(*chunk_key);
  return out.data;
}

// Fields are listed in wire order. The source field path is written only when presence is 1, as a
// u32 segment count followed by the segments. Two flag bytes end every edge.
struct EdgeBytes {
  std::string relationship;
  uint32_t source, target, occurrence, rule;
  std::string record_id;
  uint8_t presence;
  std::vector<std::string> field;
  uint8_t derived_inverse, built_in;

  std::string bytes() const {
    PayloadBytes out;
    out.str(relationship).u32(source).u32(target).u32(occurrence).u32(rule).str(record_id);
    out.u8(presence);
    if (presence == 1) {
      out.u32(static_cast<uint32_t>(field.size()));
      for (const std::string& segment : field)
        out.str(segment);
    }
    return out.u8(derived_inverse).u8(built_in).data;
  }
};

// Ordinals: 0 chunk p2/k, 1 paper p1, 2 paper p2.
const EdgeBytes kCites{"cites", 1, 2, 0, 0, "p1", 1, {"cites"}, 0, 0};
// has_chunk goes from owner p2 (ordinal 2) to the chunk (ordinal 0) under rule 1, the rule after
// cites. It has no source field and is the only edge with built_in set.
const EdgeBytes kHasChunk{"has_chunk", 2, 0, 0, 1, "p2", 0, {}, 0, 1};

// Every section and list starts with a u32 count, like a string's length prefix.
std::string count(uint32_t n) {
  return PayloadBytes().u32(n).data;
}

// The single-segment path ["year"]: segment count 1, then "year" with its length.
std::string year_path() {
  return PayloadBytes().u32(1).str("year").data;
}

// One entry groups all Paper nodes holding one value at path year. It holds the scalar tag, the
// value bytes written raw, and the u32 count and ordinals of those nodes. The cases use tag 1 with
// a u64 value (kSeven), tag 2 with one byte, and tag 0 with a u32 string length.
std::string property_bytes(uint8_t tag, std::string value, std::vector<uint32_t> ordinals) {
  PayloadBytes out;
  out.str("Paper").raw(year_path()).u8(tag).raw(value).u32(static_cast<uint32_t>(ordinals.size()));
  for (const uint32_t ordinal : ordinals)
    out.u32(ordinal);
  return out.data;
}

// Maps one node ordinal to the u64 chunk IDs it projects to, with the ID count first.
std::string projection_bytes(uint32_t ordinal, std::vector<uint64_t> chunk_ids) {
  PayloadBytes out;
  out.u32(ordinal).u32(static_cast<uint32_t>(chunk_ids.size()));
  for (const uint64_t chunk_id : chunk_ids)
    out.u64(chunk_id);
  return out.data;
}

// The 8-byte value of p1's year, 7.
const std::string kSeven = PayloadBytes().u64(7).data;

// Nodes sort by type, then ID: "Chunk" before "Paper", giving ordinals 0, 1, 2. The cites edge
// from ordinal 1 precedes has_chunk from ordinal 2. The chunk node and its owner p2 both project
// to chunk ID 0, and p1, with no chunks, has no projection.
TinyPayload tiny_payload(const Snapshot& snapshot) {
  return {header_bytes("OMGS", 1, "c", snapshot.corpus.generation(), snapshot.saved.schema_hash),
          count(3) + node_bytes("Chunk", "p2", "k") + node_bytes("Paper", "p1") +
              node_bytes("Paper", "p2"),
          count(2) + kCites.bytes() + kHasChunk.bytes(),
          count(1) + PayloadBytes().str("Paper").data + year_path(),
          count(1) + property_bytes(1, kSeven, {1}),
          count(2) + projection_bytes(0, {0}) + projection_bytes(2, {0}),
          count(1) + PayloadBytes().str("omitted cites from p1 to missing zz").data};
}

TEST(GraphSnapshotTest, TinyGraphBytes) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  // The schema bytes are tiny_schema in canonical JSON, with explicit nulls for both absent
  // inverses.
  EXPECT_EQ(
      snapshot.saved.schema_bytes,
      R"({"version":1,"record_nodes":[{"record_type":"paper","node_type":"Paper",)"
      R"("queryable_fields":[["year"]]}],"relationships":[{"relationship_type":"cites",)"
      R"("source_node_type":"Paper","target_node_type":"Paper","source_field":["cites"],)"
      R"("cardinality":"Many","missing_target":"OmitEdge","duplicate_references":)"
      R"("Deduplicate","allow_self_edge":false,"inverse_relationship":null}],"chunk_nodes":)"
      R"({"node_type":"Chunk","owns_relationship":"has_chunk","inverse_relationship":null}})");
  EXPECT_EQ(snapshot.saved.schema_hash, blake3(snapshot.saved.schema_bytes));
  EXPECT_EQ(snapshot.saved.payload, tiny_payload(snapshot).bytes());
}

TEST(GraphSnapshotTest, EveryTruncationIsRefused) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  const std::string& payload = snapshot.saved.payload;
  // Every strict prefix, including the empty one, must fail as an early end of input. A cut
  // payload is never misread as a complete shorter graph.
  for (size_t length = 0; length < payload.size(); ++length) {
    const auto loaded = load(snapshot, payload.substr(0, length));
    ASSERT_FALSE(loaded.has_value()) << length;
    const std::string message = loaded.error().display();
    EXPECT_EQ(message.rfind("invalid graph snapshot: graph payload ended while reading ", 0), 0u)
        << message;
  }
  // "OMG" is one byte short of the four-byte magic, so the very first read fails, at byte 0.
  EXPECT_EQ(load(snapshot, "OMG").error().display(),
            "invalid graph snapshot: graph payload ended while reading graph magic at byte 0");
}

TEST(GraphSnapshotTest, DecoderFaults) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  const GenerationId generation = snapshot.corpus.generation();
  const SchemaHash& hash = snapshot.saved.schema_hash;
  // Builds a two-edge section. kHasChunk is the default second edge, so most cases alter only
  // cites.
  const auto edges = [](EdgeBytes first, EdgeBytes second = kHasChunk) {
    return count(2) + first.bytes() + second.bytes();
  };
  // Takes the edge by value, so the kCites and kHasChunk constants stay unchanged between cases.
  const auto with = [](EdgeBytes edge, auto change) {
    change(edge);
    return edge;
  };
  const auto nodes3 = [](std::string a, std::string b, std::string c) {
    return count(3) + a + b + c;
  };
  const std::string p1 = node_bytes("Paper", "p1");
  const std::string p2 = node_bytes("Paper", "p2");
  const std::string chunk = node_bytes("Chunk", "p2", "k");
  SchemaHash other_hash = hash;
  // Flips one bit in the last byte, so the hash differs from that of the schema bytes.
  other_hash[31] ^= 1;
  // Messages are compared against fields()[0], which omits the "invalid graph snapshot: " prefix.
  // The node count at the cap passes the cap check but leaves no bytes to read. The read of the
  // first node type fails at byte 57: the 53-byte header plus the 4-byte count.
  const struct {
    const char* name;
    std::function<void(TinyPayload&)> fault;
    std::string message;
    GraphErrorKind kind = GraphErrorKind::InvalidSnapshot;
  } cases[] = {
      {"magic", [&](TinyPayload& p) { p.header = header_bytes("OMGX", 1, "c", generation, hash); },
       "graph payload has invalid magic"},
      {"version",
       [&](TinyPayload& p) { p.header = header_bytes("OMGS", 2, "c", generation, hash); },
       "unsupported graph format version 2", GraphErrorKind::IncompatibleVersion},
      {"corpus ID too long",
       [&](TinyPayload& p) {
         // 129 bytes, one over the 128-byte limit on a corpus ID.
         p.header = header_bytes("OMGS", 1, std::string(129, 'c'), generation, hash);
       },
       "corpus ID length 129 exceeds 128 bytes"},
      {"corpus ID not UTF-8",
       [&](TinyPayload& p) { p.header = header_bytes("OMGS", 1, "\xff", generation, hash); },
       "corpus ID is not UTF-8: invalid byte sequence at offset 0"},
      {"node count over the cap", [](TinyPayload& p) { p.nodes = count(10'000'001); },
       "node count 10000001 exceeds safety cap 10000000"},
      {"node count at the cap, few bytes",
       [](TinyPayload& p) { p = {p.header, count(10'000'000), "", "", "", "", ""}; },
       "graph payload ended while reading node type at byte 57"},
      {"string length over the cap",
       [](TinyPayload& p) { p.nodes = count(1) + PayloadBytes().u32(4'000'000'000u).data; },
       "node type 4000000000 exceeds safety cap 10000000"},
      {"node type rule",
       [&](TinyPayload& p) { p.nodes = nodes3(chunk, node_bytes("9aper", "p1"), p2); },
       "node type '9aper' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"node type too long",
       [&](TinyPayload& p) { p.nodes = nodes3(chunk, node_bytes(std::string(65, 'P'), "p1"), p2); },
       "node type length 65 exceeds 64 bytes"},
      {"node source tag",
       [&](TinyPayload& p) {
         // A source tag of 2 is neither the record tag 0 nor the chunk tag 1.
         p.nodes = nodes3(chunk, PayloadBytes().str("Paper").u8(2).str("p1").data, p2);
       },
       "unknown node source tag 2"},
      {"record ID rule",
       [&](TinyPayload& p) { p.nodes = nodes3(chunk, node_bytes("Paper", ""), p2); },
       "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"record ID too long",
       [&](TinyPayload& p) {
         // 513 bytes, one over the 512-byte limit on a record ID.
         p.nodes = nodes3(chunk, node_bytes("Paper", std::string(513, 'r')), p2);
       },
       "record ID length 513 exceeds 512 bytes"},
      {"repeated node", [&](TinyPayload& p) { p.nodes = nodes3(chunk, p1, p1); },
       "nodes must be sorted and unique"},
      {"nodes out of order", [&](TinyPayload& p) { p.nodes = nodes3(p1, chunk, p2); },
       "nodes must be sorted and unique"},
      {"edge source ordinal",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.source = 3; })); },
       "edge source ordinal is out of bounds"},
      {"edge target ordinal",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.target = 3; })); },
       "edge target ordinal is out of bounds"},
      {"relationship rule",
       [&](TinyPayload& p) {
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.relationship = "ci-tes"; }));
       },
       "relationship type 'ci-tes' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"presence byte",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.presence = 2; })); },
       "invalid source field presence byte 2"},
      {"empty field path",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.field = {}; })); },
       "field paths require at least one segment"},
      {"field segment rule",
       [&](TinyPayload& p) {
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.field = {"ci tes"}; }));
       },
       "invalid FieldName 'ci tes': must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"derived inverse byte",
       [&](TinyPayload& p) {
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.derived_inverse = 2; }));
       },
       "derived inverse byte 2 is not 0 or 1"},
      {"undeclared relationship",
       [&](TinyPayload& p) {
         // "cited" matches the name pattern but is not a relationship of the schema.
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.relationship = "cited"; }));
       },
       "persisted edge relationship is not declared by the canonical schema"},
      {"rule index",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.rule = 7; })); },
       "edge schema rule index 7 is out of bounds"},
      {"another rule's relationship",
       [&](TinyPayload& p) {
         // The has_chunk edge claims rule 0, which belongs to cites.
         p.edges = edges(kCites, with(kHasChunk, [](EdgeBytes& e) { e.rule = 0; }));
       },
       "edge relationship does not match its schema rule"},
      {"inverse the rule lacks",
       [&](TinyPayload& p) {
         // The edge claims to be a derived inverse, but the cites rule declares no inverse.
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.derived_inverse = 1; }));
       },
       "edge relationship does not match its schema rule"},
      {"built-in reference edge",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.built_in = 1; })); },
       "edge built-in flag does not match its schema rule"},
      {"ownership edge not built in",
       [&](TinyPayload& p) {
         // An ownership edge must carry built_in 1. Clearing it breaks the match with the
         // ownership rule.
         p.edges = edges(kCites, with(kHasChunk, [](EdgeBytes& e) { e.built_in = 0; }));
       },
       "edge built-in flag does not match its schema rule"},
      {"source field missing",
       [&](TinyPayload& p) { p.edges = edges(with(kCites, [](EdgeBytes& e) { e.presence = 0; })); },
       "edge source field does not match its schema rule"},
      {"another source field",
       [&](TinyPayload& p) {
         // The stored path must equal the rule's source field exactly. A longer path that extends
         // it is refused.
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.field = {"cites", "x"}; }));
       },
       "edge source field does not match its schema rule"},
      {"source field on ownership",
       [&](TinyPayload& p) {
         // Ownership edges carry no source field, so adding one is refused.
         p.edges = edges(kCites, with(kHasChunk, [](EdgeBytes& e) {
                           e.presence = 1;
                           e.field = {"cites"};
                         }));
       },
       "edge source field does not match its schema rule"},
      {"provenance record",
       [&](TinyPayload& p) {
         // The provenance must be the record ID of the edge's source node. Here that is p1, not
         // the target p2.
         p.edges = edges(with(kCites, [](EdgeBytes& e) { e.record_id = "p2"; }));
       },
       "edge provenance record ID does not match the node that produced it"},
      {"repeated edge",
       [&](TinyPayload& p) {
         // The count is 3 so that the repeated cites edge is actually read.
         p.edges = count(3) + kCites.bytes() + kCites.bytes() + kHasChunk.bytes();
       },
       "edges must be sorted and unique"},
      {"edges out of order", [&](TinyPayload& p) { p.edges = edges(kHasChunk, kCites); },
       "edges must be sorted and unique"},
      {"edge count over the cap", [](TinyPayload& p) { p.edges = count(10'000'001); },
       "edge count 10000001 exceeds safety cap 10000000"},
      {"repeated queryable field",
       [](TinyPayload& p) {
         const std::string field = PayloadBytes().str("Paper").data + year_path();
         // Both entries are the same Paper/year pair.
         p.queryable = count(2) + field + field;
       },
       "queryable field entry is duplicated"},
      {"scalar tag", [](TinyPayload& p) { p.properties = count(1) + property_bytes(3, "", {1}); },
       "unknown property scalar tag 3"},
      {"property string too long",
       [](TinyPayload& p) {
         // Tag 0 is a string whose length, 1048577, is one over 1 MiB. The length is refused
         // before any string bytes are read.
         p.properties = count(1) + property_bytes(0, PayloadBytes().u32(1'048'577).data, {1});
       },
       "property string length 1048577 exceeds 1048576 bytes"},
      {"boolean byte",
       [](TinyPayload& p) { p.properties = count(1) + property_bytes(2, "\x05", {1}); },
       "property boolean byte 5 is not 0 or 1"},
      {"property ordinal",
       [](TinyPayload& p) { p.properties = count(1) + property_bytes(1, kSeven, {1, 3}); },
       "property node ordinal is out of bounds"},
      {"property ordinals repeat",
       [](TinyPayload& p) { p.properties = count(1) + property_bytes(1, kSeven, {1, 1}); },
       "property ordinals must be sorted and unique"},
      {"property repeated after another",
       [](TinyPayload& p) {
         // The repeat of (Paper, year, 7) is not next to its first copy. Duplicates are found
         // across the whole section, not only between neighbours.
         p.properties = count(3) + property_bytes(1, kSeven, {1}) +
                        property_bytes(1, PayloadBytes().u64(1).data, {2}) +
                        property_bytes(1, kSeven, {2});
       },
       "property entry is duplicated"},
      {"projection ordinal",
       [](TinyPayload& p) { p.projections = count(1) + projection_bytes(3, {0}); },
       "projection node ordinal is out of bounds"},
      {"projected chunk IDs repeat",
       [](TinyPayload& p) { p.projections = count(1) + projection_bytes(2, {0, 0}); },
       "projected chunk IDs must be sorted and unique"},
      {"projection repeated",
       [](TinyPayload& p) {
         // Two projection entries for the same node ordinal 2.
         p.projections = count(2) + projection_bytes(2, {0}) + projection_bytes(2, {0});
       },
       "projection entry is duplicated"},
      {"diagnostic not UTF-8",
       [](TinyPayload& p) { p.diagnostics = count(1) + PayloadBytes().str("ok\xc3").data; },
       "diagnostic is not UTF-8: incomplete byte sequence at offset 2"},
      {"trailing byte", [](TinyPayload& p) { p.diagnostics += "x"; },
       "graph payload has 1 trailing bytes"},
      {"schema hash",
       [&](TinyPayload& p) { p.header = header_bytes("OMGS", 1, "c", generation, other_hash); },
       "graph payload schema hash does not match schema bytes"},
      {"earlier generation",
       [&](TinyPayload& p) { p.header = header_bytes("OMGS", 1, "c", generation - 1, hash); },
       "graph payload belongs to corpus 'c' generation " + std::to_string(generation - 1) +
           ", active core is 'c' generation " + std::to_string(generation)},
      {"other corpus",
       [&](TinyPayload& p) { p.header = header_bytes("OMGS", 1, "d", generation, hash); },
       "graph payload belongs to corpus 'd' generation " + std::to_string(generation) +
           ", active core is 'c' generation " + std::to_string(generation)},
  };
  // Each case starts from a fresh tiny payload, so every fault is checked alone. Only the version
  // case expects IncompatibleVersion; every other case defaults to InvalidSnapshot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyPayload payload = tiny_payload(snapshot);
    c.fault(payload);
    const auto loaded = load(snapshot, payload.bytes());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().fields()[0], c.message);
  }
}

// decode_snapshot checks the schema bytes against the declared hash first. A space after the
// bytes, paired with its own hash, passes that check and then fails the canonical check with a
// schema error instead.
TEST(GraphSnapshotTest, SchemaBytesMustBeCanonicalAndDeclared) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  const std::string& payload = snapshot.saved.payload;
  SchemaHash other_hash = snapshot.saved.schema_hash;
  other_hash[0] ^= 1;
  EXPECT_EQ(decode_snapshot(snapshot.corpus, snapshot.saved.schema_bytes, other_hash, payload)
                .error()
                .display(),
            "invalid graph snapshot: schema bytes do not match the declared BLAKE3 hash");
  const std::string spaced = snapshot.saved.schema_bytes + " ";
  EXPECT_EQ(decode_snapshot(snapshot.corpus, spaced, blake3(spaced), payload).error().display(),
            "invalid graph schema: schema bytes are valid but not canonically encoded");
}

// These sections are in a different order from the encoder's. They also add entries with no chunk
// IDs or no ordinals. The decoded storage still equals the original, so the order is normalised on
// load and these empty entries are not kept.
TEST(GraphSnapshotTest, UnorderedEntriesOfOrderedContainersAreAccepted) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  TinyPayload payload = tiny_payload(snapshot);
  payload.projections =
      count(3) + projection_bytes(2, {0}) + projection_bytes(1, {}) + projection_bytes(0, {0});
  payload.properties =
      count(2) + property_bytes(1, PayloadBytes().u64(9).data, {}) + property_bytes(1, kSeven, {1});
  const GraphEngine loaded = load(snapshot, payload.bytes()).value();
  expect_same_storage(*loaded.storage, *snapshot.engine.storage);
}

TEST(GraphSnapshotTest, SemanticCheckAgainstSchemaAndCore) {
  const Snapshot snapshot = save(tiny_inputs(), tiny_schema());
  const GraphStorage& storage = *snapshot.engine.storage;
  // The edited schema is canonicalized, so its rule indexes follow canonical order as stored rules
  // do.
  const auto schema_with = [](auto change) {
    GraphSchema schema = tiny_schema();
    change(schema);
    return canonicalized(schema).value();
  };
  // Cores of the same corpus ID and generation whose records differ.
  const auto core_with = [](std::vector<Input> inputs) { return corpus_of(inputs); };
  const struct {
    const char* name;
    CorpusIndex core;
    GraphSchema schema;
    std::string message;
  } cases[] = {
      {"other queryable fields", corpus_of(tiny_inputs()),
       schema_with([](GraphSchema& s) { s.record_nodes[0].queryable_fields = {{"title"}}; }),
       "invalid graph snapshot: persisted queryable fields do not match the canonical schema"},
      {"record missing", core_with({{"p2", "paper", {}, {"k"}}, {"p0", "paper", {}, {}}}),
       tiny_schema(), "invalid graph snapshot: record node source is unavailable"},
      {"record type unmapped", core_with({{"p2", "paper", {}, {"k"}}, {"p1", "person", {}, {}}}),
       tiny_schema(), "invalid graph snapshot: record node type has no canonical schema mapping"},
      {"record type maps elsewhere", corpus_of(tiny_inputs()), schema_with([](GraphSchema& s) {
         // paper now maps to Article, and Paper is taken by a thesis mapping, so the stored Paper
         // nodes map to the wrong record type.
         s.record_nodes = {{"paper", "Article", {}}, {"thesis", "Paper", {{"year"}}}};
       }),
       "invalid graph snapshot: record node type does not match its canonical schema mapping"},
      {"no chunk nodes", corpus_of(tiny_inputs()),
       schema_with([](GraphSchema& s) { s.chunk_nodes.reset(); }),
       "invalid graph snapshot: chunk node exists but schema has no chunk-node mapping"},
      {"chunk node type", corpus_of(tiny_inputs()),
       schema_with([](GraphSchema& s) { s.chunk_nodes->node_type = "Passage"; }),
       "invalid graph snapshot: chunk node does not resolve in the active core generation"},
      {"chunk key gone", core_with({{"p2", "paper", {}, {"j"}}, {"p1", "paper", {}, {}}}),
       tiny_schema(),
       "invalid graph snapshot: chunk node does not resolve in the active core generation"},
      {"chunk owner gone", core_with({{"p3", "paper", {}, {"k"}}, {"p1", "paper", {}, {}}}),
       tiny_schema(), "invalid graph snapshot: record node source is unavailable"},
      {"relationship renamed", corpus_of(tiny_inputs()),
       schema_with([](GraphSchema& s) { s.relationships[0].relationship_type = "refers"; }),
       "invalid graph snapshot: persisted edge relationship is not declared by the canonical "
       "schema"},
      {"chunk superseded",
       core_with({{"p2", "paper", {}, {"k"}}, {"p2", "paper", {}, {"k"}}, {"p1", "paper", {}, {}}}),
       tiny_schema(),
       "Orrimund core operation failed: invalid candidate scope chunk ID 0: the ID is deleted or "
       "superseded in this generation"},
  };
  // Each case pairs the stored tiny graph with a changed schema or core. The last case's error
  // comes from the core itself: listing p2 twice leaves chunk ID 0 superseded, so its message has
  // the core's prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphStatus checked = validate_storage(c.core, c.schema, storage);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), c.message);
  }
  // The original core and schema accept the storage, so each failure above is caused by its one
  // change.
  EXPECT_TRUE(validate_storage(snapshot.corpus, snapshot.engine.schema, storage).has_value());
}

TEST(GraphSnapshotTest, EncoderRefusesWhatCouldNotBeReadBack) {
  // A queryable string past the decoder's 1 MiB limit.
  const CorpusIndex corpus =
      corpus_of({{"p1", "paper", {{"year", text(std::string(1'048'577, 'y'))}}, {}}});
  // Building accepts the long year value; only the encoder refuses it, using the decoder's own
  // message.
  const GraphEngine engine = GraphEngine::build(corpus, tiny_schema()).value();
  EXPECT_EQ(encode_snapshot(engine, corpus.corpus_id(), corpus.generation()).error().display(),
            "invalid graph snapshot: property string length 1048577 exceeds 1048576 bytes");

  // Built straight from a schema whose relationships are not in canonical
  // order: its rule indexes are not the canonical schema's.
  GraphSchema unsorted = tiny_schema();
  // The rules become [refers, cites]. In canonical order, "cites" < "refers" puts cites at index
  // 0, so every stored rule index disagrees with the canonical schema.
  unsorted.relationships.push_back(unsorted.relationships[0]);
  unsorted.relationships[0].relationship_type = "refers";
  // Storage is built directly from the unsorted schema. The encoder compares its rules with the
  // canonical schema and refuses.
  const GraphStorage storage = build_graph(corpus, unsorted).value();
  EXPECT_EQ(
      encode_snapshot(storage, unsorted, corpus.corpus_id(), corpus.generation()).error().display(),
      "invalid graph snapshot: graph storage rules do not match the canonical schema");
}

}  // namespace
}  // namespace orrimund::graph

/*
 * Encodes a graph's storage as a binary payload and decodes a payload back into a GraphEngine. The
 * payload is a header (magic, format version, corpus ID, generation, schema hash) followed by
 * nodes, edges, queryable fields, properties, projections and diagnostics, in that order. Encoding
 * canonicalises the schema, hashes its canonical bytes with BLAKE3, then runs write_payload twice:
 * first through Measure to size the payload and check every count and length, then through Write
 * into a string of exactly that size. Decoding checks the schema bytes against their declared
 * hash, reads each section in the written order with a bounds-checked Reader, and builds storage
 * from the parts. Only then does it compare the header with the schema hash and the active core,
 * and check the storage against the corpus in validate_storage.
 */
#include "graph/snapshot.h"

#include <algorithm>
#include <compare>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/little_endian.h"
#include "core/base/utf8.h"
#include "core/model/identifiers.h"
#include "graph/blake3_digest.h"

namespace orrimund::graph {
namespace {

// Written as the first four bytes of every payload and compared whole by read_header, which reads
// exactly four bytes, so its length must stay four.
constexpr std::string_view kMagic = "OMGS";
// The longest node type or field path segment, and the longest relationship
// type, property string or diagnostic.
constexpr size_t kNameBytes = 64;
constexpr size_t kLongTextBytes = 1'048'576;

// The tag byte that write_scalar puts before each property value and read_scalar switches on; a
// payload with any other tag is refused.
constexpr uint8_t kStringScalar = 0;
constexpr uint8_t kI64Scalar = 1;
constexpr uint8_t kBoolScalar = 2;

// The fewest bytes an entry of each list can take, so that no list reserves
// room for more entries than the rest of the payload could hold.
constexpr size_t kMinNodeBytes = 4 + 1 + 1 + 4 + 1;
// Like the other minimums, a sum of each field's smallest encoded size; here the total is 33
// bytes.
constexpr size_t kMinEdgeBytes = 4 + 1 + 4 * 4 + 4 + 4 + 1 + 1 + 1 + 1;
// A length-prefixed node type of at least one byte (4 + 1), a segment count (4), and one segment
// of at least one byte (4 + 1): 14 bytes.
constexpr size_t kMinQueryableBytes = 4 + 1 + 4 + 4 + 1;
// The queryable-field minimum plus a scalar tag, the one value byte of a boolean (the smallest
// scalar) and an ordinal count: 14 + 1 + 1 + 4 = 20 bytes.
constexpr size_t kMinPropertyBytes = kMinQueryableBytes + 1 + 1 + 4;
// A node ordinal and a projected chunk count, with no chunk IDs after them.
constexpr size_t kMinProjectionBytes = 4 + 4;

GraphError invalid_snapshot(std::string message) {
  return GraphError(GraphErrorKind::InvalidSnapshot, std::move(message));
}

// Wraps an InvalidSnapshot error so a reading or checking step can return it straight away as its
// failed result.
std::unexpected<GraphError> snapshot_fault(std::string message) {
  return std::unexpected(invalid_snapshot(std::move(message)));
}

// For a list size or string length above kSnapshotCountCap; the message names the field, e.g.
// "edge count 123 exceeds safety cap " followed by the cap.
std::unexpected<GraphError> over_cap(std::string_view label, uint64_t count) {
  return snapshot_fault(std::string(label) + " " + std::to_string(count) + " exceeds safety cap " +
                        std::to_string(kSnapshotCountCap));
}

// For a string under the cap but over its field's own limit, e.g. "node type length 70 exceeds 64
// bytes".
std::unexpected<GraphError> too_long(std::string_view label, uint64_t length, size_t max) {
  return snapshot_fault(std::string(label) + " length " + std::to_string(length) + " exceeds " +
                        std::to_string(max) + " bytes");
}

// An identifier rule's failure, as a fault of the snapshot that held it.
GraphStatus snapshot_rule(Status checked) {
  // A failed check keeps its displayed text as the message but becomes an InvalidSnapshot error.
  if (!checked)
    return snapshot_fault(checked.error().display());
  return {};
}

// A failed GraphStatus check, such as check_node_type, becomes an InvalidSnapshot error whose
// message is the first of the original error's fields.
GraphStatus snapshot_rule(GraphStatus checked) {
  if (!checked)
    return snapshot_fault(checked.error().fields()[0]);
  return {};
}

// ---- Encoding ----
//
// One walk over the storage writes the payload; it runs twice, first to
// size it and check it against what the decoder accepts, then to write it
// into storage of exactly that size.

// Counts bytes and keeps the first list or string the decoder would refuse.
class Measure {
 public:
  // Each method adds the bytes Write would emit for the same call, so measure.size() becomes the
  // exact buffer size.
  void u8(uint8_t) { bytes_ += 1; }
  template <typename T>
  void fixed(T) {
    bytes_ += sizeof(T);
  }
  void bytes(std::string_view data) { bytes_ += data.size(); }
  // Only the first fault is kept; sizing goes on after it, and encode_snapshot returns the fault
  // before anything is written.
  void count(std::string_view label, size_t count) {
    if (count > kSnapshotCountCap && !fault_)
      fault_ = over_cap(label, count).error();
    bytes_ += 4;
  }
  // The cap is checked before the field limit, as read_string does, so the encoder reports the
  // same message the decoder would give for that string.
  void string(std::string_view label, size_t max, std::string_view text) {
    if (text.size() > kSnapshotCountCap && !fault_)
      fault_ = over_cap(label, text.size()).error();
    else if (text.size() > max && !fault_)
      fault_ = too_long(label, text.size(), max).error();
    bytes_ += 4 + text.size();
  }

  size_t size() const { return bytes_; }
  const std::optional<GraphError>& fault() const { return fault_; }

 private:
  size_t bytes_ = 0;
  std::optional<GraphError> fault_;
};

// Writes what Measure has sized and checked.
class Write {
 public:
  explicit Write(char* out) : out_(out) {}

  void u8(uint8_t value) { out_.u8(value); }
  template <typename T>
  void fixed(T value) {
    out_.fixed(value);
  }
  void bytes(std::string_view data) { out_.bytes(data); }
  // The cast to 32 bits relies on Measure having already refused any count above
  // kSnapshotCountCap.
  void count(std::string_view, size_t count) { out_.fixed(static_cast<uint32_t>(count)); }
  // Measure counts 4 + size bytes for this, so the writer's string form must take exactly that
  // many bytes or the buffer sized from it would not be filled exactly.
  void string(std::string_view, size_t, std::string_view text) { out_.string(text); }

 private:
  LittleEndianWriter out_;
};

// A segment count, then each segment as a length-prefixed string; read_field_path in the Reader
// mirrors this and refuses a path with no segments.
template <typename Out>
void write_field_path(Out& out, const FieldPath& path) {
  out.count("field path segment count", path.size());
  for (const std::string& segment : path)
    out.string("field path segment", kNameBytes, segment);
}

// A tag byte, then the value: a length-prefixed string, the integer's eight fixed bytes, or one
// byte holding exactly 0 or 1, the only values read_bool accepts.
template <typename Out>
void write_scalar(Out& out, const GraphScalar& value) {
  switch (value.kind) {
    case GraphScalar::Kind::String:
      out.u8(kStringScalar);
      out.string("property string", kLongTextBytes, value.text);
      return;
    case GraphScalar::Kind::I64:
      out.u8(kI64Scalar);
      out.fixed(value.integer);
      return;
    case GraphScalar::Kind::Bool:
      out.u8(kBoolScalar);
      out.u8(value.flag ? 1 : 0);
      return;
  }
}

// schema_hash is a reference, so a Header must not outlive the hash it was built from.
// projection_count is worked out beforehand because the count is written ahead of its entries.
struct Header {
  std::string_view corpus_id;
  GenerationId generation;
  const SchemaHash& schema_hash;
  size_t projection_count;  // nodes that project onto at least one chunk
};

// The call order here is the payload format; the read_* functions take the sections in this order,
// so any change must be made on both sides.
template <typename Out>
void write_payload(Out& out, const GraphStorage& storage, const Header& header) {
  out.bytes(kMagic);
  out.fixed(kSnapshotFormatVersion);
  out.string("corpus ID", kCorpusIdMaxBytes, header.corpus_id);
  out.fixed(uint64_t{header.generation});
  // The raw 32 hash bytes, with no length prefix, which read_header reads as exactly 32 bytes.
  out.bytes({reinterpret_cast<const char*>(header.schema_hash.data()), header.schema_hash.size()});

  const NodeTable& nodes = storage.nodes();
  out.count("node count", nodes.size());
  for (uint32_t ordinal = 0; ordinal < nodes.size(); ++ordinal) {
    const NodeView node = nodes[ordinal];
    out.string("node type", kNameBytes, node.node_type);
    out.u8(static_cast<uint8_t>(node.kind));
    // A chunk key follows only for chunk nodes; read_nodes reads one only when the tag is Chunk.
    out.string("record ID", kRecordIdMaxBytes, node.record_id);
    if (node.kind == NodeSource::Kind::Chunk)
      out.string("chunk key", kChunkKeyMaxBytes, node.chunk_key);
  }

  const std::span<const EdgeRule> rules = storage.rules();
  out.count("edge count", storage.edge_count());
  for (const EdgeRow& row : storage.edge_rows()) {
    const EdgeRule& rule = rules[row.rule()];
    out.string("relationship type", kLongTextBytes, storage.relationship_of(row));
    out.fixed(row.source);
    out.fixed(row.target);
    out.fixed(row.occurrence);
    out.fixed(row.rule());
    // The provenance is the record of the node that produced the edge: the target of a derived
    // inverse edge, otherwise the source. EdgeRules::row_of checks the same choice on decode.
    out.string("provenance record ID", kRecordIdMaxBytes,
               nodes[row.derived_inverse() ? row.target : row.source].record_id);
    out.u8(rule.source_field ? 1 : 0);
    if (rule.source_field)
      write_field_path(out, *rule.source_field);
    out.u8(row.derived_inverse() ? 1 : 0);
    out.u8(row.built_in() ? 1 : 0);
  }

  out.count("queryable field count", storage.queryable_fields().size());
  for (const QueryableField& field : storage.queryable_fields()) {
    out.string("node type", kNameBytes, field.node_type);
    write_field_path(out, field.field);
  }

  out.count("property count", storage.properties().size());
  for (const PropertyPostings& postings : storage.properties()) {
    out.string("node type", kNameBytes, postings.node_type);
    write_field_path(out, postings.field);
    write_scalar(out, postings.value);
    out.count("property ordinal count", postings.ordinals.size());
    for (const uint32_t ordinal : postings.ordinals)
      out.fixed(ordinal);
  }

  out.count("projection count", header.projection_count);
  // The walk is skipped when no node projects; otherwise only nodes with chunk IDs get an entry,
  // in ascending ordinal order.
  for (uint32_t ordinal = 0; ordinal < nodes.size() && header.projection_count != 0; ++ordinal) {
    const std::span<const uint64_t> chunk_ids = storage.projection(ordinal);
    if (chunk_ids.empty())
      continue;
    out.fixed(ordinal);
    out.count("projected chunk count", chunk_ids.size());
    for (const uint64_t chunk_id : chunk_ids)
      out.fixed(chunk_id);
  }

  out.count("diagnostic count", storage.diagnostics().size());
  for (const std::string& line : storage.diagnostics())
    out.string("diagnostic", kLongTextBytes, line);
}

// ---- Decoding ----

// Reads the payload's fields, each named by a label for its messages, and
// never past its end.
class Reader {
 public:
  // size_ keeps the full length so that failure messages can give the byte offset reached.
  explicit Reader(std::string_view payload) : bytes_(payload, "graph"), size_(payload.size()) {}

  size_t remaining() const { return bytes_.remaining(); }

  // Each read checks what remains first, so dereferencing the ByteReader's result below is always
  // on a successful read.
  GraphExpected<std::string_view> read_exact(std::string_view label, size_t count) {
    if (count > bytes_.remaining()) [[unlikely]]
      return ended(label);
    return *bytes_.take(count);
  }
  GraphExpected<uint8_t> read_u8(std::string_view label) {
    if (bytes_.remaining() < 1) [[unlikely]]
      return ended(label);
    return *bytes_.read_u8();
  }
  GraphExpected<uint32_t> read_u32(std::string_view label) {
    if (bytes_.remaining() < 4) [[unlikely]]
      return ended(label);
    return *bytes_.read_u32();
  }
  GraphExpected<uint64_t> read_u64(std::string_view label) {
    if (bytes_.remaining() < 8) [[unlikely]]
      return ended(label);
    return *bytes_.read_u64();
  }
  // Only 0 and 1 are accepted, so each flag has one encoding and a stray byte is a fault rather
  // than being read as true.
  GraphExpected<bool> read_bool(std::string_view label) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t byte, read_u8(label));
    if (byte > 1) [[unlikely]]
      return snapshot_fault(std::string(label) + " byte " + std::to_string(byte) +
                            " is not 0 or 1");
    return byte == 1;
  }
  // Every list size and string length passes through here, so none can exceed kSnapshotCountCap.
  GraphExpected<uint32_t> read_count(std::string_view label) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, read_u32(label));
    if (count > kSnapshotCountCap) [[unlikely]]
      return over_cap(label, count);
    return count;
  }
  // A length of at most `max` bytes, then that many bytes of UTF-8. The view
  // is into the payload.
  GraphExpected<std::string_view> read_string(std::string_view label, size_t max) {
    // The cap is checked before the field limit, then the bytes are taken and checked as UTF-8; a
    // length past the end of the payload fails as "ended while reading".
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t length, read_count(label));
    if (length > max) [[unlikely]]
      return too_long(label, length, max);
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, read_exact(label, length));
    if (!is_well_formed_utf8(text)) [[unlikely]]
      return snapshot_fault(std::string(label) + " is not UTF-8: " + describe_utf8_fault(text));
    return text;
  }
  // A node type: a string, then the node type rule.
  GraphExpected<std::string_view> read_node_type(std::string_view label) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, read_string(label, kNameBytes));
    ORRIMUND_TRY(snapshot_rule(check_node_type(text)));
    return text;
  }
  // A field path into `segments`, views into the payload.
  GraphStatus read_field_path(std::vector<std::string_view>& segments) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, read_count("field path segment count"));
    if (count == 0)
      return snapshot_fault("field paths require at least one segment");
    segments.clear();
    for (uint32_t i = 0; i < count; ++i) {
      ORRIMUND_ASSIGN_OR_RETURN(const std::string_view segment,
                                read_string("field path segment", kNameBytes));
      // Each segment must also pass the field name rule, beyond the length and UTF-8 checks
      // read_string makes.
      ORRIMUND_TRY(snapshot_rule(identifier_rules::FieldName::check(segment)));
      segments.push_back(segment);
    }
    return {};
  }
  // Copies the segment views into owned strings, for results that outlive the payload.
  GraphExpected<FieldPath> read_field_path() {
    std::vector<std::string_view> segments;
    ORRIMUND_TRY(read_field_path(segments));
    return FieldPath(segments.begin(), segments.end());
  }

  // A payload decodes only if every byte was consumed, so extra data after the diagnostics is
  // refused.
  GraphStatus finish() const {
    if (bytes_.remaining() != 0)
      return snapshot_fault("graph payload has " + std::to_string(bytes_.remaining()) +
                            " trailing bytes");
    return {};
  }

 private:
  // The offset is the bytes consumed so far: for a 10-byte payload with 3 left, reading
  // "generation" fails "at byte 7".
  [[gnu::cold]] std::unexpected<GraphError> ended(std::string_view label) const {
    return snapshot_fault("graph payload ended while reading " + std::string(label) + " at byte " +
                          std::to_string(size_ - bytes_.remaining()));
  }

  ByteReader bytes_;
  size_t size_;
};

// Room for `count` entries of at least `min_bytes` each, but never for more
// than the rest of the payload could hold.
template <typename T>
void reserve_for(std::vector<T>& items, uint32_t count, const Reader& in, size_t min_bytes) {
  // E.g. a claimed node count of 1,000,000 with 110 bytes left and an 11-byte minimum reserves
  // room for only 10 entries.
  items.reserve(std::min<size_t>(count, in.remaining() / min_bytes));
}

// Tells whether the entry just appended to `items` equals an earlier one.
// The encoder writes entries ascending, so comparing with the previous one
// suffices until an entry arrives out of order; from then on every key seen
// is kept in a set. `key` maps an entry to something ordered.
template <typename T, typename Key>
class RepeatCheck {
 public:
  // Entries are held by index, not by pointer or iterator, so push_back may reallocate `items`
  // without spoiling the set; Less reads the key from the vector at each comparison.
  RepeatCheck(const std::vector<T>& items, Key key)
      : items_(items), key_(key), seen_(Less{&items, key}) {}

  // Must be called once after each push_back. E.g. keys 1, 3, 2: the third fails the ascending
  // test, indices 0 and 1 go into the set, and key 2 goes in without a clash. With keys 1, 3, 3
  // the last insert clashes with index 1 and reports a repeat.
  bool last_repeats() {
    const size_t last = items_.size() - 1;
    if (ascending_) {
      if (last == 0 || key_(items_[last - 1]) < key_(items_[last]))
        return false;
      ascending_ = false;
      for (size_t i = 0; i < last; ++i)
        seen_.insert(seen_.end(), i);
    }
    return !seen_.insert(last).second;
  }
  // Whether every entry so far came after the one before it.
  bool ascending() const { return ascending_; }

 private:
  struct Less {
    const std::vector<T>* items;
    Key key;
    bool operator()(size_t a, size_t b) const { return key((*items)[a]) < key((*items)[b]); }
  };

  const std::vector<T>& items_;
  Key key_;
  bool ascending_ = true;
  std::set<size_t, Less> seen_;
};

// Views into the payload. The schema hash is kept as 32 raw bytes and compared only after the
// whole payload has been read.
struct PayloadHeader {
  std::string_view corpus_id;
  GenerationId generation = 0;
  std::string_view schema_hash;
};

GraphExpected<PayloadHeader> read_header(Reader& in) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view magic, in.read_exact("graph magic", 4));
  if (magic != kMagic)
    return snapshot_fault("graph payload has invalid magic");
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t version, in.read_u32("graph format version"));
  // A different version gets its own error kind, IncompatibleVersion, so callers can tell an
  // unsupported format apart from a damaged payload.
  if (version != kSnapshotFormatVersion) {
    return std::unexpected(
        GraphError(GraphErrorKind::IncompatibleVersion,
                   "unsupported graph format version " + std::to_string(version)));
  }
  PayloadHeader header;
  ORRIMUND_ASSIGN_OR_RETURN(header.corpus_id, in.read_string("corpus ID", kCorpusIdMaxBytes));
  ORRIMUND_TRY(snapshot_rule(identifier_rules::CorpusId::check(header.corpus_id)));
  ORRIMUND_ASSIGN_OR_RETURN(header.generation, in.read_u64("generation"));
  ORRIMUND_ASSIGN_OR_RETURN(header.schema_hash, in.read_exact("schema hash", 32));
  return header;
}

// Every node is fully read and checked even after the order breaks, so a malformed later field is
// reported ahead of the order fault.
GraphStatus read_nodes(Reader& in, NodeTable& nodes) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("node count"));
  nodes.reserve(std::min<size_t>(count, in.remaining() / kMinNodeBytes), 0);
  // Nodes of one type come together: each type is checked once per run.
  std::string_view checked_type;
  bool ordered = true;
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view type, in.read_string("node type", kNameBytes));
    // The i == 0 test matters because checked_type starts empty: without it an empty first type
    // would equal it and skip the rule.
    if (type != checked_type || i == 0) {
      ORRIMUND_TRY(snapshot_rule(check_node_type(type)));
      checked_type = type;
    }
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t tag, in.read_u8("node source tag"));
    // Tags up to the value of Chunk are accepted; anything higher is refused before being cast to
    // the enum.
    if (tag > static_cast<uint8_t>(NodeSource::Kind::Chunk))
      return snapshot_fault("unknown node source tag " + std::to_string(tag));
    const auto kind = static_cast<NodeSource::Kind>(tag);
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view record_id,
                              in.read_string("record ID", kRecordIdMaxBytes));
    ORRIMUND_TRY(snapshot_rule(identifier_rules::RecordId::check(record_id)));
    std::string_view chunk_key;
    if (kind == NodeSource::Kind::Chunk) {
      ORRIMUND_ASSIGN_OR_RETURN(chunk_key, in.read_string("chunk key", kChunkKeyMaxBytes));
      ORRIMUND_TRY(snapshot_rule(identifier_rules::ChunkKey::check(chunk_key)));
    }
    // The order is judged once every node has been read.
    if (ordered)
      ordered = nodes.append({type, kind, record_id, chunk_key});
  }
  if (!ordered)
    return snapshot_fault("nodes must be sorted and unique");
  return {};
}

// One stored edge, its texts still in the payload.
struct StoredEdgeView {
  std::string_view relationship;
  uint32_t source = 0;
  uint32_t target = 0;
  uint32_t occurrence = 0;
  uint32_t rule = 0;
  std::string_view record_id;
  bool has_source_field = false;
  // Points at read_edges' reused segment vector, so it is valid only until the next edge is read.
  const std::vector<std::string_view>* source_field = nullptr;
  bool derived_inverse = false;
  bool built_in = false;
};

// Maps stored edges onto the rules the schema implies, refusing an edge
// whose relationship, flags, source field or provenance record are not the
// ones its rule gives.
class EdgeRules {
 public:
  // The rules come from the decoded schema's edge_rules, the same list encode_snapshot requires
  // the storage to hold, so a stored rule index means the same rule on both sides.
  explicit EdgeRules(const GraphSchema& schema)
      : rules_(edge_rules(schema)), ownership_rule_(schema.relationships.size()) {}

  std::vector<EdgeRule> take() && { return std::move(rules_); }

  // The implied name is the rule's forward relationship, or its inverse for a derived inverse
  // edge; a derived inverse on a rule without an inverse implies nothing and fails. E.g. a rule
  // "cites" with inverse "cited_by" accepts a derived inverse edge named "cited_by", and refuses
  // one named "cites" as a mismatch.
  GraphExpected<EdgeRow> row_of(const StoredEdgeView& edge, const NodeTable& nodes) const {
    const EdgeRule* rule = edge.rule < rules_.size() ? &rules_[edge.rule] : nullptr;
    const std::string* implied = nullptr;  // the relationship the rule gives the edge
    if (rule != nullptr && !edge.derived_inverse)
      implied = &rule->relationship;
    else if (rule != nullptr && rule->inverse_relationship)
      implied = &*rule->inverse_relationship;
    // On a mismatch, an undeclared name is reported first, then a rule index out of range, then a
    // plain mismatch.
    if (implied == nullptr || *implied != edge.relationship) {
      if (!declared(edge.relationship))
        return snapshot_fault(
            "persisted edge relationship is not declared by the canonical schema");
      if (rule == nullptr)
        return snapshot_fault("edge schema rule index " + std::to_string(edge.rule) +
                              " is out of bounds");
      return snapshot_fault("edge relationship does not match its schema rule");
    }
    // An edge is built in exactly when its rule is the ownership rule, the index just past the
    // declared relationships.
    if (edge.built_in != (edge.rule == ownership_rule_))
      return snapshot_fault("edge built-in flag does not match its schema rule");
    if (edge.has_source_field != rule->source_field.has_value() ||
        (edge.has_source_field && !std::ranges::equal(*edge.source_field, *rule->source_field)))
      return snapshot_fault("edge source field does not match its schema rule");
    const uint32_t producer = edge.derived_inverse ? edge.target : edge.source;
    // read_edges has already checked both ordinals against the node count, so indexing here stays
    // in range.
    if (nodes[producer].record_id != edge.record_id)
      return snapshot_fault("edge provenance record ID does not match the node that produced it");
    return EdgeRow{edge.source, edge.target, edge.occurrence,
                   EdgeRow::pack(edge.rule, edge.derived_inverse, edge.built_in)};
  }

 private:
  // A linear scan over every rule, reached only on the failure path.
  bool declared(std::string_view relationship) const {
    return std::ranges::any_of(rules_, [&](const EdgeRule& rule) {
      return rule.relationship == relationship || rule.inverse_relationship == relationship;
    });
  }

  std::vector<EdgeRule> rules_;
  size_t ownership_rule_;  // one past the relationships; a rule only with chunk nodes
};

GraphStatus read_edges(Reader& in, const NodeTable& nodes, const EdgeRules& rules,
                       std::vector<EdgeRow>& rows) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("edge count"));
  reserve_for(rows, count, in, kMinEdgeBytes);
  std::vector<std::string_view> source_field;
  std::string_view previous_relationship;
  bool ordered = true;
  for (uint32_t i = 0; i < count; ++i) {
    StoredEdgeView edge;
    ORRIMUND_ASSIGN_OR_RETURN(edge.relationship,
                              in.read_string("relationship type", kLongTextBytes));
    // Edges of one relationship come together: each name is checked once
    // per run.
    if (edge.relationship != previous_relationship || i == 0)
      ORRIMUND_TRY(snapshot_rule(check_relationship_type(edge.relationship)));
    ORRIMUND_ASSIGN_OR_RETURN(edge.source, in.read_u32("edge source ordinal"));
    ORRIMUND_ASSIGN_OR_RETURN(edge.target, in.read_u32("edge target ordinal"));
    // Both ordinals are bounds-checked here, before row_of indexes the node table with one of
    // them.
    if (edge.source >= nodes.size())
      return snapshot_fault("edge source ordinal is out of bounds");
    if (edge.target >= nodes.size())
      return snapshot_fault("edge target ordinal is out of bounds");
    ORRIMUND_ASSIGN_OR_RETURN(edge.occurrence, in.read_u32("edge occurrence ordinal"));
    ORRIMUND_ASSIGN_OR_RETURN(edge.rule, in.read_u32("schema rule index"));
    ORRIMUND_ASSIGN_OR_RETURN(edge.record_id,
                              in.read_string("provenance record ID", kRecordIdMaxBytes));
    ORRIMUND_TRY(snapshot_rule(identifier_rules::RecordId::check(edge.record_id)));
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t presence, in.read_u8("source field presence"));
    if (presence > 1)
      return snapshot_fault("invalid source field presence byte " + std::to_string(presence));
    edge.has_source_field = presence == 1;
    if (edge.has_source_field) {
      ORRIMUND_TRY(in.read_field_path(source_field));
      edge.source_field = &source_field;
    }
    ORRIMUND_ASSIGN_OR_RETURN(edge.derived_inverse, in.read_bool("derived inverse"));
    ORRIMUND_ASSIGN_OR_RETURN(edge.built_in, in.read_bool("built-in provenance"));
    ORRIMUND_ASSIGN_OR_RETURN(const EdgeRow row, rules.row_of(edge, nodes));

    // Nodes are sorted, so ordinals order edges as their NodeIds do. The
    // order is judged once every edge has been read.
    if (ordered && i != 0) {
      const EdgeRow& last = rows.back();
      ordered = std::tie(previous_relationship, last.source, last.target, last.occurrence) <
                std::tie(edge.relationship, row.source, row.target, row.occurrence);
    }
    previous_relationship = edge.relationship;
    rows.push_back(row);
  }
  if (!ordered)
    return snapshot_fault("edges must be sorted and unique");
  return {};
}

// Duplicates are refused but, unlike nodes and edges, entries out of order are sorted rather than
// refused; validate_storage later compares the sorted list with the schema.
GraphStatus read_queryable_fields(Reader& in, std::vector<QueryableField>& fields) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("queryable field count"));
  reserve_for(fields, count, in, kMinQueryableBytes);
  // The key is the entry itself, so order and repeats follow QueryableField's own comparison.
  const auto key = [](const QueryableField& field) -> const QueryableField& { return field; };
  RepeatCheck repeats(fields, key);
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view node_type, in.read_node_type("node type"));
    ORRIMUND_ASSIGN_OR_RETURN(FieldPath path, in.read_field_path());
    fields.push_back({std::string(node_type), std::move(path)});
    if (repeats.last_repeats())
      return snapshot_fault("queryable field entry is duplicated");
  }
  if (!repeats.ascending())
    std::sort(fields.begin(), fields.end());
  return {};
}

GraphExpected<GraphScalar> read_scalar(Reader& in) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint8_t tag, in.read_u8("property scalar tag"));
  switch (tag) {
    case kStringScalar: {
      ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text,
                                in.read_string("property string", kLongTextBytes));
      return GraphScalar::string(std::string(text));
    }
    case kI64Scalar: {
      ORRIMUND_ASSIGN_OR_RETURN(const uint64_t bits, in.read_u64("property integer"));
      // The stored bits are reinterpreted as signed, so -1 is written and read as eight 0xFF
      // bytes.
      return GraphScalar::i64(static_cast<int64_t>(bits));
    }
    case kBoolScalar: {
      ORRIMUND_ASSIGN_OR_RETURN(const bool flag, in.read_bool("property boolean"));
      return GraphScalar::boolean(flag);
    }
    default:
      return snapshot_fault("unknown property scalar tag " + std::to_string(tag));
  }
}

// Each entry's node ordinals must be below node_count and strictly ascending. Entries are keyed by
// node type, field path and value, refused when repeated, and sorted if they arrive out of order.
GraphStatus read_properties(Reader& in, uint32_t node_count,
                            std::vector<PropertyPostings>& properties) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("property count"));
  reserve_for(properties, count, in, kMinPropertyBytes);
  // std::tie gives a tuple of references, so keys compare the entries' fields in place without
  // copying them.
  const auto key = [](const PropertyPostings& p) {
    return std::tie(p.node_type, p.field, p.value);
  };
  RepeatCheck repeats(properties, key);
  for (uint32_t i = 0; i < count; ++i) {
    PropertyPostings postings;
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view node_type, in.read_node_type("node type"));
    postings.node_type = node_type;
    ORRIMUND_ASSIGN_OR_RETURN(postings.field, in.read_field_path());
    ORRIMUND_ASSIGN_OR_RETURN(postings.value, read_scalar(in));
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t ordinals, in.read_count("property ordinal count"));
    reserve_for(postings.ordinals, ordinals, in, 4);
    for (uint32_t j = 0; j < ordinals; ++j) {
      ORRIMUND_ASSIGN_OR_RETURN(const uint32_t ordinal, in.read_u32("property node ordinal"));
      if (ordinal >= node_count)
        return snapshot_fault("property node ordinal is out of bounds");
      if (j != 0 && ordinal <= postings.ordinals.back())
        return snapshot_fault("property ordinals must be sorted and unique");
      postings.ordinals.push_back(ordinal);
    }
    properties.push_back(std::move(postings));
    if (repeats.last_repeats())
      return snapshot_fault("property entry is duplicated");
  }
  if (!repeats.ascending())
    std::sort(
        properties.begin(), properties.end(),
        [&](const PropertyPostings& a, const PropertyPostings& b) { return key(a) < key(b); });
  // A value no node has is the same as no entry.
  std::erase_if(properties, [](const PropertyPostings& p) { return p.ordinals.empty(); });
  return {};
}

// Rebuilds the projection table in offset form: node i's chunk IDs are chunk_ids[offsets[i],
// offsets[i + 1]]. Entries may come in any ordinal order but not twice, and each entry's chunk IDs
// must be strictly ascending.
GraphStatus read_projections(Reader& in, uint32_t node_count, ProjectionTable& table) {
  struct Entry {
    uint32_t ordinal;
    size_t begin;  // into chunk_ids, in reading order
    size_t end;
  };
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("projection count"));
  std::vector<Entry> entries;
  std::vector<uint64_t> chunk_ids;
  reserve_for(entries, count, in, kMinProjectionBytes);
  const auto key = [](const Entry& entry) { return entry.ordinal; };
  RepeatCheck repeats(entries, key);
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t ordinal, in.read_u32("projection node ordinal"));
    if (ordinal >= node_count)
      return snapshot_fault("projection node ordinal is out of bounds");
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t ids, in.read_count("projected chunk count"));
    // No reserve per entry: an exact reserve for each of many small entries
    // would copy the whole array every time.
    const size_t begin = chunk_ids.size();
    for (uint32_t j = 0; j < ids; ++j) {
      ORRIMUND_ASSIGN_OR_RETURN(const uint64_t chunk_id, in.read_u64("projected chunk ID"));
      if (j != 0 && chunk_id <= chunk_ids.back())
        return snapshot_fault("projected chunk IDs must be sorted and unique");
      chunk_ids.push_back(chunk_id);
    }
    entries.push_back({ordinal, begin, chunk_ids.size()});
    if (repeats.last_repeats())
      return snapshot_fault("projection entry is duplicated");
  }
  // An entry without chunk IDs is the same as no entry.
  if (chunk_ids.empty())
    return {};
  // Entries read in ascending ordinal order already lay their IDs out in table order; otherwise
  // each entry's range is copied in ordinal order.
  if (repeats.ascending()) {
    table.chunk_ids = std::move(chunk_ids);
  } else {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.ordinal < b.ordinal; });
    table.chunk_ids.reserve(chunk_ids.size());
    for (const Entry& entry : entries) {
      table.chunk_ids.insert(table.chunk_ids.end(),
                             chunk_ids.begin() + static_cast<ptrdiff_t>(entry.begin),
                             chunk_ids.begin() + static_cast<ptrdiff_t>(entry.end));
    }
  }
  // E.g. 3 nodes, with node 2 holding two IDs and node 0 one: the lengths give [0, 1, 0, 2], and
  // the running sum gives [0, 1, 1, 3], so node 1's range [1, 1) is empty.
  table.offsets.assign(size_t{node_count} + 1, 0);
  for (const Entry& entry : entries)
    table.offsets[size_t{entry.ordinal} + 1] = entry.end - entry.begin;
  for (size_t i = 1; i < table.offsets.size(); ++i)
    table.offsets[i] += table.offsets[i - 1];
  return {};
}

GraphStatus read_diagnostics(Reader& in, std::vector<std::string>& diagnostics) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, in.read_count("diagnostic count"));
  // The minimum is 4 bytes because a diagnostic may be empty, just its length.
  reserve_for(diagnostics, count, in, 4);
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view line,
                              in.read_string("diagnostic", kLongTextBytes));
    diagnostics.emplace_back(line);
  }
  return {};
}

// ---- Checking against the corpus ----

// Finds keys in an ordered map when they are asked for in mostly ascending
// order, as the nodes of one type ask for their records: a few steps on from
// the last key found, else a search.
template <typename Map, typename Compare, typename Search>
class ForwardLookup {
 public:
  ForwardLookup(const Map& map, Compare compare, Search search)
      : map_(map), compare_(compare), search_(search), cursor_(map.begin()) {}

  // The entry whose key equals `key`, or end().
  template <typename Key>
  typename Map::const_iterator find(const Key& key) {
    // How far the cursor may step before a search is used instead.
    constexpr int kSteps = 8;
    int steps = 0;
    // compare returns the map key's three-way order against the asked key, so a value above zero
    // means the cursor is already past it.
    if (cursor_ != map_.end() && compare_(cursor_->first, key) > 0) {
      cursor_ = search_(key);  // behind the last key: a new run started
    } else {
      while (cursor_ != map_.end() && compare_(cursor_->first, key) < 0 && steps++ < kSteps)
        ++cursor_;
      if (cursor_ != map_.end() && compare_(cursor_->first, key) < 0)
        cursor_ = search_(key);
    }
    // The cursor stays where the walk or search left it even when the key is missing, so the next
    // ascending request starts from there.
    if (cursor_ == map_.end() || compare_(cursor_->first, key) != 0)
      return map_.end();
    return cursor_;
  }

 private:
  const Map& map_;
  Compare compare_;
  Search search_;
  typename Map::const_iterator cursor_;
};

// Lets the lambdas' unnamed types be deduced when a ForwardLookup is declared.
template <typename Map, typename Compare, typename Search>
ForwardLookup(const Map&, Compare, Search) -> ForwardLookup<Map, Compare, Search>;

GraphStatus check_nodes(const CorpusIndex& core, const GraphSchema& schema,
                        const ValidatedSchema& validated, const NodeTable& nodes) {
  const RecordStore::Records& records = core.record_store().records();
  ForwardLookup record_of(
      records, [](const RecordId& id, std::string_view key) { return id <=> key; },
      [&](std::string_view key) { return records.lower_bound(key); });
  using IdentityKey = std::pair<std::string_view, std::string_view>;
  const CorpusIndex::ForwardIdentityMap& identities = core.chunk_identities();
  ForwardLookup identity_of(
      identities,
      [](const ChunkIdentity& identity, const IdentityKey& key) {
        return IdentityKey(identity.record_id.as_str(), identity.chunk_key.as_str()) <=> key;
      },
      [&](const IdentityKey& key) {
        // The search needs a whole ChunkIdentity to compare against, so the two views are copied
        // into unchecked identifiers only for the lower_bound.
        return identities.lower_bound(ChunkIdentity{RecordId::unchecked(std::string(key.first)),
                                                    ChunkKey::unchecked(std::string(key.second))});
      });

  // The checks run in this order for each node, so for a chunk node a missing chunk mapping is
  // reported before a missing record, and a missing record before a chunk that does not resolve.
  for (uint32_t ordinal = 0; ordinal < nodes.size(); ++ordinal) {
    const NodeView node = nodes[ordinal];
    if (node.kind == NodeSource::Kind::Chunk && !schema.chunk_nodes)
      return snapshot_fault("chunk node exists but schema has no chunk-node mapping");
    const auto record = record_of.find(node.record_id);
    if (record == records.end())
      return snapshot_fault("record node source is unavailable");
    if (node.kind == NodeSource::Kind::Chunk) {
      if (node.node_type != schema.chunk_nodes->node_type ||
          identity_of.find(IdentityKey(node.record_id, node.chunk_key)) == identities.end())
        return snapshot_fault("chunk node does not resolve in the active core generation");
      continue;
    }
    // A record node's type must be the one the validated schema maps its record's type to.
    const auto mapping = validated.by_record_type.find(record->second.record_type.as_str());
    if (mapping == validated.by_record_type.end())
      return snapshot_fault("record node type has no canonical schema mapping");
    if (mapping->second->node_type != node.node_type)
      return snapshot_fault("record node type does not match its canonical schema mapping");
  }
  return {};
}

GraphStatus check_edge_relationships(const GraphSchema& schema, const GraphStorage& storage) {
  // The names below view into these rules, so they must outlive the loop.
  const std::vector<EdgeRule> rules = edge_rules(schema);
  std::vector<std::string_view> declared;
  for (const EdgeRule& rule : rules) {
    declared.push_back(rule.relationship);
    if (rule.inverse_relationship)
      declared.push_back(*rule.inverse_relationship);
  }
  // Per rule, whether its relationship and its inverse are declared.
  std::vector<std::pair<bool, bool>> known;
  // Flags are worked out once per stored rule, so each edge below costs one index lookup instead
  // of a search of the names.
  for (const EdgeRule& rule : storage.rules()) {
    const auto is_declared = [&](std::string_view name) {
      return std::ranges::find(declared, name) != declared.end();
    };
    known.emplace_back(is_declared(rule.relationship),
                       rule.inverse_relationship && is_declared(*rule.inverse_relationship));
  }
  for (const EdgeRow& row : storage.edge_rows()) {
    const auto [forward, inverse] = known[row.rule()];
    // A derived inverse edge needs its rule's inverse name declared; any other edge needs the
    // forward name.
    if (!(row.derived_inverse() ? inverse : forward))
      return snapshot_fault("persisted edge relationship is not declared by the canonical schema");
  }
  return {};
}

}  // namespace

GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphStorage& storage,
                                                    const GraphSchema& schema,
                                                    const CorpusId& corpus_id,
                                                    GenerationId generation) {
  // Canonicalising first makes equal schemas give the same bytes, the same hash and the same rule
  // indices.
  ORRIMUND_ASSIGN_OR_RETURN(const GraphSchema canonical, canonicalized(schema));
  ORRIMUND_ASSIGN_OR_RETURN(std::string schema_bytes, canonical_bytes(canonical));
  // Edges are stored by rule index; under another schema's rules they would
  // read back as different edges, or not at all.
  if (!std::ranges::equal(edge_rules(canonical), storage.rules()))
    return snapshot_fault("graph storage rules do not match the canonical schema");

  GraphSnapshotPayload snapshot{std::move(schema_bytes), {}, {}};
  // The hash is over the same bytes stored alongside the payload, so decode_snapshot's comparison
  // of bytes with hash holds for output from here.
  snapshot.schema_hash = blake3(snapshot.schema_bytes);
  size_t projection_count = 0;
  // Counted ahead of writing because the projection count precedes its entries in the payload.
  for (uint32_t ordinal = 0; ordinal < storage.node_count(); ++ordinal)
    projection_count += storage.projection(ordinal).empty() ? 0 : 1;
  const Header header{corpus_id.as_str(), generation, snapshot.schema_hash, projection_count};

  Measure measure;
  write_payload(measure, storage, header);
  if (measure.fault())
    return std::unexpected(*measure.fault());
  // The buffer is exactly measure.size() bytes and the callback returns that size, so Write must
  // emit the same bytes Measure counted.
  snapshot.payload.resize_and_overwrite(measure.size(), [&](char* data, size_t size) {
    Write out(data);
    write_payload(out, storage, header);
    return size;
  });
  return snapshot;
}

// Encodes the engine's own storage with the schema it holds.
GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphEngine& engine,
                                                    const CorpusId& corpus_id,
                                                    GenerationId generation) {
  return encode_snapshot(*engine.storage, engine.schema, corpus_id, generation);
}

GraphExpected<GraphEngine> decode_snapshot(const CorpusIndex& core, std::string_view schema_bytes,
                                           const SchemaHash& declared_hash,
                                           std::string_view payload) {
  // Non-canonical schema bytes are refused here, so the hash below is always over canonical bytes.
  ORRIMUND_ASSIGN_OR_RETURN(GraphSchema schema, schema_from_canonical_bytes(schema_bytes));
  const SchemaHash schema_hash = blake3(schema_bytes);
  if (schema_hash != declared_hash)
    return snapshot_fault("schema bytes do not match the declared BLAKE3 hash");

  Reader in(payload);
  ORRIMUND_ASSIGN_OR_RETURN(const PayloadHeader header, read_header(in));
  GraphStorageParts parts;
  ORRIMUND_TRY(read_nodes(in, parts.nodes));
  // The rules are moved into the parts only after read_edges, because take() leaves this object
  // with no rules.
  EdgeRules rules(schema);
  ORRIMUND_TRY(read_edges(in, parts.nodes, rules, parts.edges));
  parts.rules = std::move(rules).take();
  ORRIMUND_TRY(read_queryable_fields(in, parts.queryable_fields));
  ORRIMUND_TRY(read_properties(in, parts.nodes.size(), parts.properties));
  ORRIMUND_TRY(read_projections(in, parts.nodes.size(), parts.projections));
  ORRIMUND_TRY(read_diagnostics(in, parts.diagnostics));
  ORRIMUND_TRY(in.finish());
  // The payload's hash, corpus and generation are compared only after the full decode, so a
  // malformed payload reports its structural fault first.
  ORRIMUND_ASSIGN_OR_RETURN(GraphStorage storage, GraphStorage::from_parts(std::move(parts)));

  // Compares the header's 32 raw hash bytes with the hash of the schema bytes computed above.
  if (header.schema_hash !=
      std::string_view(reinterpret_cast<const char*>(schema_hash.data()), schema_hash.size()))
    return snapshot_fault("graph payload schema hash does not match schema bytes");
  if (header.corpus_id != core.corpus_id().as_str() || header.generation != core.generation()) {
    return snapshot_fault("graph payload belongs to corpus '" + std::string(header.corpus_id) +
                          "' generation " + std::to_string(header.generation) +
                          ", active core is '" + core.corpus_id().as_str() + "' generation " +
                          std::to_string(core.generation()));
  }
  // The storage is then checked against the active core before the engine is built; the engine
  // holds the storage as shared and const.
  ORRIMUND_TRY(validate_storage(core, schema, storage));
  return GraphEngine{std::move(schema), std::make_shared<const GraphStorage>(std::move(storage))};
}

// Checks that storage built under `schema` agrees with the corpus: its queryable fields equal the
// schema's, each node resolves in the core, each edge's name is declared, and each projected chunk
// ID passes the core's candidate scope check.
GraphStatus validate_storage(const CorpusIndex& core, const GraphSchema& schema,
                             const GraphStorage& storage) {
  ORRIMUND_ASSIGN_OR_RETURN(const ValidatedSchema validated, validate_schema(schema));

  std::vector<QueryableField> declared;
  for (const RecordNodeSchema& mapping : schema.record_nodes) {
    for (const FieldPath& path : mapping.queryable_fields)
      declared.push_back({mapping.node_type, path});
  }
  // Sorting and removing repeats puts the declared pairs in the order and form that
  // read_queryable_fields leaves the stored list in, so the comparison below can be exact.
  std::sort(declared.begin(), declared.end());
  declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  if (!std::ranges::equal(declared, storage.queryable_fields()))
    return snapshot_fault("persisted queryable fields do not match the canonical schema");

  ORRIMUND_TRY(check_nodes(core, schema, validated, storage.nodes()));
  ORRIMUND_TRY(check_edge_relationships(schema, storage));

  // Each node's list is ascending, so checking every ID in table order
  // reports the same first failure as a candidate scope of each list would,
  // without building the scopes.
  for (const uint64_t chunk_id : storage.projections().chunk_ids)
    ORRIMUND_TRY(core.validate_candidate_scope_member(chunk_id));
  return {};
}

}  // namespace orrimund::graph

/*
 * Converts records and their stored companions to and from JSON. Each writer emits members in a
 * fixed order, and the matching reader requires the same members (record content alone is
 * optional). Record values recurse through write_value and read_record_value, both keyed by
 * kValueNames, so that array's order is shared by the two directions. Readers return the first
 * error met and build identifiers with unchecked(), so they parse and keep names but never
 * validate them. Repeated map keys and repeated record IDs both surface as a "duplicate field"
 * error.
 */
#include "core/record_json.h"

#include <array>
#include <string>

#include "core/metadata_json.h"

namespace orrimund {
namespace {

// Indexed by the numeric RecordValueKind when writing, and cast back to RecordValueKind when
// reading, so its order must follow the enum exactly: Null, Bool, I64, F64, String, List, Map.
constexpr std::string_view kValueNames[] = {"Null", "Bool", "I64", "F64", "String", "List", "Map"};

// Shared by nested maps, record fields and the record store, so a repeated record ID reads as a
// duplicate field too.
json::ReadError duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}

// Recursion is bounded: the writer refuses to nest beyond what readers
// accept, and the walk stops as soon as it is in error.
void write_value(json::Writer& writer, const RecordValue& value) {
  if (writer.error())
    return;
  // Null is the one unit variant and is written as a bare string; every other kind becomes a
  // one-member object such as {"Bool": true}.
  if (value.kind() == RecordValueKind::Null) {
    writer.string("Null");
    return;
  }
  writer.begin_object();
  writer.key(kValueNames[static_cast<size_t>(value.kind())]);
  switch (value.kind()) {
    case RecordValueKind::Bool:
      writer.boolean(value.as_bool());
      break;
    case RecordValueKind::I64:
      writer.i64(value.as_i64());
      break;
    case RecordValueKind::F64:
      writer.f64(value.as_f64());
      break;
    case RecordValueKind::String:
      writer.string(value.as_string());
      break;
    case RecordValueKind::List:
      writer.begin_array();
      // Each element recurses, so [true, 2] is written as {"List": [{"Bool": true}, {"I64": 2}]}.
      for (const RecordValue& element : value.as_list())
        write_value(writer, element);
      writer.end_array();
      break;
    case RecordValueKind::Map:
      writer.begin_object();
      // Keys are written in the map's iteration order, each followed by its tagged value.
      for (const auto& [key, element] : value.as_map()) {
        writer.key(key.as_str());
        write_value(writer, element);
      }
      writer.end_object();
      break;
    // Cannot be reached, because Null returned above; it is kept so the switch covers every kind.
    case RecordValueKind::Null:
      break;
  }
  writer.end_object();
}

// Copies the string out of the parsed value, so the result outlives it; a non-string fails with
// the reader's type error.
json::ReadResult<std::string> read_text(const json::Value& value) {
  return std::string(ORRIMUND_TRY(value.as_string()));
}

}  // namespace

void write_record_value(json::Writer& writer, const RecordValue& value) {
  write_value(writer, value);
}

void write_record(json::Writer& writer, const Record& record) {
  writer.begin_object();
  writer.key("id");
  writer.string(record.id.as_str());
  writer.key("record_type");
  writer.string(record.record_type.as_str());
  writer.key("fields");
  writer.begin_object();
  for (const auto& [name, value] : record.fields) {
    writer.key(name.as_str());
    write_value(writer, value);
  }
  writer.end_object();
  writer.key("content");
  // An absent content is written as null, and read_record turns both null and a missing member
  // back into no content.
  if (record.content) {
    writer.string(*record.content);
  } else {
    writer.null();
  }
  writer.end_object();
}

void write_chunk_identity(json::Writer& writer, const ChunkIdentity& identity) {
  writer.begin_object();
  writer.key("record_id");
  writer.string(identity.record_id.as_str());
  writer.key("chunk_key");
  writer.string(identity.chunk_key.as_str());
  writer.end_object();
}

// All six members are required by read_stored_chunk, so a writer change needs the matching reader
// change.
void write_stored_chunk(json::Writer& writer, const StoredChunk& chunk) {
  writer.begin_object();
  writer.key("chunk_id");
  writer.u64(chunk.chunk_id);
  writer.key("document_id");
  writer.string(chunk.document_id);
  writer.key("text");
  writer.string(chunk.text);
  writer.key("metadata");
  write_metadata_map(writer, chunk.metadata);
  writer.key("deleted");
  writer.boolean(chunk.deleted);
  writer.key("version");
  writer.u64(chunk.version);
  writer.end_object();
}

void write_record_store(json::Writer& writer, const RecordStore& store) {
  writer.begin_object();
  writer.key("corpus_id");
  writer.string(store.corpus_id().as_str());
  writer.key("records");
  writer.begin_object();
  // The map key and the id inside each record are both written; on reading, the outer key becomes
  // the map key.
  for (const auto& [id, record] : store.records()) {
    writer.key(id.as_str());
    write_record(writer, record);
  }
  writer.end_object();
  writer.end_object();
}

void write_chunk_identities(json::Writer& writer,
                            const CorpusIndex::ForwardIdentityMap& identities) {
  writer.begin_array();
  // Each entry becomes a two-element array, e.g. [{"record_id": "r", "chunk_key": "k"}, 7].
  for (const auto& [identity, chunk_id] : identities) {
    writer.begin_array();
    write_chunk_identity(writer, identity);
    writer.u64(chunk_id);
    writer.end_array();
  }
  writer.end_array();
}

json::ReadResult<RecordValue> read_record_value(const json::Value& value) {
  // A bare string must name Null: "Null" is accepted, while a known kind such as "Bool" given bare
  // fails as a unit variant where a payload was expected, and an unknown name fails in
  // read_variant.
  if (value.is_string()) {
    const std::string_view name = value.as_string().value();
    const size_t kind = ORRIMUND_TRY(json::read_variant(name, kValueNames));
    if (kind != 0) {
      return std::unexpected(json::ReadError{
          "invalid type: unit variant, expected newtype variant `" + std::string(name) + "`"});
    }
    return RecordValue::null();
  }
  // Any other shape must carry the kind as its member key and the payload as that member's value.
  const json::Object::Member tagged = ORRIMUND_TRY(json::read_tagged(value, "enum RecordValue"));
  const size_t kind = ORRIMUND_TRY(json::read_variant(tagged.key, kValueNames));
  const json::Value& payload = tagged.value;
  // Valid only because read_variant returned a position in kValueNames, whose order matches the
  // enum.
  switch (static_cast<RecordValueKind>(kind)) {
    // Besides the bare "Null", the tagged form {"Null": null} is accepted as well, but only with a
    // null payload.
    case RecordValueKind::Null:
      if (!payload.is_null())
        return std::unexpected(payload.invalid_type("null"));
      return RecordValue::null();
    case RecordValueKind::Bool:
      return RecordValue::boolean(ORRIMUND_TRY(payload.as_bool()));
    case RecordValueKind::I64:
      return RecordValue::i64(ORRIMUND_TRY(payload.as_i64()));
    case RecordValueKind::F64:
      return RecordValue::f64(ORRIMUND_TRY(payload.as_f64()));
    case RecordValueKind::String:
      return RecordValue::string(ORRIMUND_TRY(read_text(payload)));
    case RecordValueKind::List: {
      const json::Array array = ORRIMUND_TRY(payload.as_array());
      RecordValue::List elements;
      elements.reserve(array.size());
      // The first element that fails to read fails the whole list.
      for (const json::Value element : array) {
        elements.push_back(ORRIMUND_TRY(read_record_value(element)));
      }
      return RecordValue::list(std::move(elements));
    }
    case RecordValueKind::Map: {
      const json::Object object = ORRIMUND_TRY(payload.as_object());
      std::vector<RecordMap::Entry> entries;
      entries.reserve(object.size());
      for (const json::Object::Member member : object) {
        // Keys are taken unchecked; from_entries then reports a repeated name, which becomes the
        // duplicate field error.
        entries.emplace_back(FieldName::unchecked(std::string(member.key)),
                             ORRIMUND_TRY(read_record_value(member.value)));
      }
      auto map = RecordMap::from_entries(std::move(entries));
      if (!map)
        return std::unexpected(duplicate_field(map.error().as_str()));
      return RecordValue::map(std::move(*map));
    }
  }
  // Keeps every path returning a value; each position kValueNames can yield matches one of the
  // cases above.
  return std::unexpected(json::ReadError{"unreachable record value kind"});
}

json::ReadResult<Record> read_record(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct Record"));
  json::Value id, record_type, fields, content;
  // id, record_type and fields must be present; content may be missing.
  std::array<json::Field, 4> members = {{{"id", true, &id},
                                         {"record_type", true, &record_type},
                                         {"fields", true, &fields},
                                         {"content", false, &content}}};
  ORRIMUND_TRY(json::read_fields(object, members));

  const json::Object field_object = ORRIMUND_TRY(fields.as_object());
  std::vector<RecordMap::Entry> entries;
  entries.reserve(field_object.size());
  for (const json::Object::Member member : field_object) {
    RecordValue field_value = ORRIMUND_TRY(read_record_value(member.value));
    entries.emplace_back(FieldName::unchecked(std::string(member.key)), std::move(field_value));
  }
  auto field_map = RecordMap::from_entries(std::move(entries));
  if (!field_map)
    return std::unexpected(duplicate_field(field_map.error().as_str()));

  std::optional<std::string> text;
  // A missing or null content leaves text empty, matching what write_record writes for no content.
  if (members[3].present && !content.is_null())
    text = ORRIMUND_TRY(read_text(content));
  // The ID and type are read after the fields, so when several members are bad, a fields error is
  // reported first.
  std::string id_text = ORRIMUND_TRY(read_text(id));
  std::string type_text = ORRIMUND_TRY(read_text(record_type));
  // The identifiers are wrapped unchecked; their rules are applied later by whatever receives the
  // record.
  return Record{RecordId::unchecked(std::move(id_text)),
                RecordType::unchecked(std::move(type_text)), std::move(*field_map),
                std::move(text)};
}

json::ReadResult<ChunkIdentity> read_chunk_identity(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct ChunkIdentity"));
  json::Value record_id, chunk_key;
  std::array<json::Field, 2> members = {
      {{"record_id", true, &record_id}, {"chunk_key", true, &chunk_key}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  std::string record_text = ORRIMUND_TRY(read_text(record_id));
  std::string key_text = ORRIMUND_TRY(read_text(chunk_key));
  return ChunkIdentity{RecordId::unchecked(std::move(record_text)),
                       ChunkKey::unchecked(std::move(key_text))};
}

json::ReadResult<StoredChunk> read_stored_chunk(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct StoredChunk"));
  json::Value chunk_id, document_id, text, metadata, deleted, version;
  std::array<json::Field, 6> members = {{{"chunk_id", true, &chunk_id},
                                         {"document_id", true, &document_id},
                                         {"text", true, &text},
                                         {"metadata", true, &metadata},
                                         {"deleted", true, &deleted},
                                         {"version", true, &version}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  StoredChunk chunk;
  // Members are converted in this order, so the first bad one among them decides the error;
  // chunk_id and version must fit in an unsigned 64-bit value.
  chunk.chunk_id = ORRIMUND_TRY(chunk_id.as_u64());
  chunk.document_id = ORRIMUND_TRY(read_text(document_id));
  chunk.text = ORRIMUND_TRY(read_text(text));
  chunk.metadata = ORRIMUND_TRY(read_metadata_map(metadata));
  chunk.deleted = ORRIMUND_TRY(deleted.as_bool());
  chunk.version = ORRIMUND_TRY(version.as_u64());
  return chunk;
}

json::ReadResult<RecordStore> read_record_store(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("struct RecordStore"));
  json::Value corpus_id, records;
  std::array<json::Field, 2> members = {
      {{"corpus_id", true, &corpus_id}, {"records", true, &records}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  const json::Object record_object = ORRIMUND_TRY(records.as_object());
  RecordStore::Records map;
  // The outer key, not the record's own id, keys the map; try_emplace keeps the first entry, and a
  // repeated key fails.
  for (const json::Object::Member member : record_object) {
    Record record = ORRIMUND_TRY(read_record(member.value));
    auto [it, inserted] =
        map.try_emplace(RecordId::unchecked(std::string(member.key)), std::move(record));
    if (!inserted)
      return std::unexpected(duplicate_field(member.key));
  }
  // The corpus ID is read last, so a bad record is reported before a bad corpus ID.
  std::string corpus_text = ORRIMUND_TRY(read_text(corpus_id));
  return RecordStore(CorpusId::unchecked(std::move(corpus_text)), std::move(map));
}

json::ReadResult<std::vector<std::pair<ChunkIdentity, uint64_t>>> read_chunk_identities(
    const json::Value& value) {
  const json::Array array = ORRIMUND_TRY(value.as_array());
  std::vector<std::pair<ChunkIdentity, uint64_t>> pairs;
  pairs.reserve(array.size());
  for (const json::Value element : array) {
    // Each element must be a two-element array; one of length 3 fails with "invalid length 3,
    // expected a tuple of 2 elements".
    const json::Array pair = ORRIMUND_TRY(element.as_array("a tuple of 2 elements"));
    if (pair.size() != 2) {
      return std::unexpected(json::ReadError{"invalid length " + std::to_string(pair.size()) +
                                             ", expected a tuple of 2 elements"});
    }
    auto it = pair.begin();
    ChunkIdentity identity = ORRIMUND_TRY(read_chunk_identity(*it));
    ++it;
    // The second element must be an unsigned 64-bit chunk ID; repeats are kept in stored order for
    // callers to judge.
    pairs.emplace_back(std::move(identity), ORRIMUND_TRY((*it).as_u64()));
  }
  return pairs;
}

}  // namespace orrimund

/*
 * Converts records, record values, chunk identities and stored chunk rows to and from JSON via
 * json::Writer and json::Value. A record value is a bare "Null" string, or a one-member object
 * whose key is the kind's name in kValueNames and whose value is the payload. Readers first
 * collect the named members with json::read_fields and then convert each one. Map keys are
 * gathered into entries and passed to RecordMap::from_entries, so a repeated key becomes a
 * duplicate_field error. Identifiers are built unchecked. Both writing and reading recurse once
 * per nesting level.
 */
#include "core/model/record_json.h"

#include <array>
#include <string>

#include "core/model/metadata_json.h"

namespace orrimund {
namespace {

// Names in RecordValueKind order: a kind's underlying value is its index here, and the index that
// read_variant returns is cast back to a kind.
constexpr std::string_view kValueNames[] = {"Null", "Bool", "I64", "F64", "String", "List", "Map"};

// Recursion is bounded: the writer refuses to nest beyond what readers
// accept, and the walk stops as soon as it is in error.
void write_value(json::Writer& writer, const RecordValue& value) {
  // Once the writer is in error, each nested call returns here, so a failure deep in the tree
  // stops the rest of the walk.
  if (writer.error())
    return;
  // Null is the only kind written without an object wrapper.
  if (value.kind() == RecordValueKind::Null) {
    writer.string("Null");
    return;
  }
  writer.begin_object();
  // The kind's name becomes the object's single key, so I64 -5 is written as {"I64": -5}.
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
      for (const RecordValue& element : value.as_list())
        write_value(writer, element);
      writer.end_array();
      break;
    case RecordValueKind::Map:
      writer.begin_object();
      // Keys come out in the map's order, which is key byte order.
      for (const auto& [key, element] : value.as_map()) {
        writer.key(key.as_str());
        write_value(writer, element);
      }
      writer.end_object();
      break;
    // Null returned earlier; this case only makes the switch cover every kind.
    case RecordValueKind::Null:
      break;
  }
  writer.end_object();
}

json::ReadResult<std::string> read_text(const json::Value& value) {
  // A non-string value fails with as_string's error. A string is copied out of the view into an
  // owned std::string.
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, value.as_string());
  return std::string(text);
}

}  // namespace

void write_record_value(json::Writer& writer, const RecordValue& value) {
  write_value(writer, value);
}

// content is always written, as null when the record has none. Fields come out in key order.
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

void write_stored_chunk(json::Writer& writer, const StoredChunk& chunk) {
  writer.begin_object();
  writer.key("chunk_id");
  // chunk_id and version are written as unsigned 64-bit numbers and read back with as_u64.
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

json::ReadResult<RecordValue> read_record_value(const json::Value& value) {
  if (value.is_string()) {
    // A bare string must name a kind. Only "Null" may appear in that form; another known name such
    // as "I64" gets the unit-variant error, and an unknown name fails in read_variant.
    const std::string_view name = value.as_string().value();
    ORRIMUND_ASSIGN_OR_RETURN(const size_t kind, json::read_variant(name, kValueNames));
    if (kind != 0) {
      return std::unexpected(json::ReadError{
          "invalid type: unit variant, expected newtype variant `" + std::string(name) + "`"});
    }
    return RecordValue::null();
  }
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object::Member tagged,
                            json::read_tagged(value, "enum RecordValue"));
  ORRIMUND_ASSIGN_OR_RETURN(const size_t kind, json::read_variant(tagged.key, kValueNames));
  const json::Value& payload = tagged.value;
  switch (static_cast<RecordValueKind>(kind)) {
    case RecordValueKind::Null:
      // {"Null": null} is also accepted as Null, but any payload other than null is rejected.
      if (!payload.is_null())
        return std::unexpected(payload.invalid_type("null"));
      return RecordValue::null();
    case RecordValueKind::Bool: {
      ORRIMUND_ASSIGN_OR_RETURN(const bool flag, payload.as_bool());
      return RecordValue::boolean(flag);
    }
    case RecordValueKind::I64: {
      ORRIMUND_ASSIGN_OR_RETURN(const int64_t number, payload.as_i64());
      return RecordValue::i64(number);
    }
    case RecordValueKind::F64: {
      ORRIMUND_ASSIGN_OR_RETURN(const double number, payload.as_f64());
      return RecordValue::f64(number);
    }
    case RecordValueKind::String: {
      ORRIMUND_ASSIGN_OR_RETURN(std::string text, read_text(payload));
      return RecordValue::string(std::move(text));
    }
    case RecordValueKind::List: {
      ORRIMUND_ASSIGN_OR_RETURN(const json::Array array, payload.as_array());
      RecordValue::List elements;
      elements.reserve(array.size());
      for (const json::Value element : array) {
        // Elements are read recursively and in order; the first element that fails aborts the
        // whole list.
        ORRIMUND_ASSIGN_OR_RETURN(RecordValue element_value, read_record_value(element));
        elements.push_back(std::move(element_value));
      }
      return RecordValue::list(std::move(elements));
    }
    case RecordValueKind::Map: {
      ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, payload.as_object());
      std::vector<RecordMap::Entry> entries;
      entries.reserve(object.size());
      for (const json::Object::Member member : object) {
        ORRIMUND_ASSIGN_OR_RETURN(RecordValue field_value, read_record_value(member.value));
        // Keys are taken as written here; Record::check_identifiers holds them to the field-name
        // rules later.
        entries.emplace_back(FieldName::unchecked(std::string(member.key)), std::move(field_value));
      }
      auto map = RecordMap::from_entries(std::move(entries));
      // from_entries reports the smallest repeated key: {"b": …, "a": …, "b": …} fails as a
      // duplicate of "b".
      if (!map)
        return std::unexpected(json::duplicate_field(map.error().as_str()));
      return RecordValue::map(std::move(*map));
    }
  }
  // Reached only if the switch returns for none of the kinds.
  return std::unexpected(json::ReadError{"unreachable record value kind"});
}

json::ReadResult<Record> read_record(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("struct Record"));
  json::Value id, record_type, fields, content;
  std::array<json::Field, 4> members = {{{"id", true, &id},
                                         {"record_type", true, &record_type},
                                         {"fields", true, &fields},
                                         {"content", false, &content}}};
  // id, record_type and fields are required; content may be absent.
  ORRIMUND_TRY(json::read_fields(object, members));

  // fields must be a JSON object; each member becomes one field.
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object field_object, fields.as_object());
  std::vector<RecordMap::Entry> entries;
  entries.reserve(field_object.size());
  for (const json::Object::Member member : field_object) {
    ORRIMUND_ASSIGN_OR_RETURN(RecordValue field_value, read_record_value(member.value));
    entries.emplace_back(FieldName::unchecked(std::string(member.key)), std::move(field_value));
  }
  auto field_map = RecordMap::from_entries(std::move(entries));
  if (!field_map)
    return std::unexpected(json::duplicate_field(field_map.error().as_str()));

  std::optional<std::string> text;
  // An absent content and a JSON null both leave the record without content; any other value must
  // be a string.
  if (members[3].present && !content.is_null()) {
    ORRIMUND_ASSIGN_OR_RETURN(text, read_text(content));
  }
  // Errors come out in this order: fields first, then content, then id, then record_type.
  ORRIMUND_ASSIGN_OR_RETURN(std::string id_text, read_text(id));
  ORRIMUND_ASSIGN_OR_RETURN(std::string type_text, read_text(record_type));
  return Record{RecordId::unchecked(std::move(id_text)),
                RecordType::unchecked(std::move(type_text)), std::move(*field_map),
                std::move(text)};
}

json::ReadResult<ChunkIdentity> read_chunk_identity(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("struct ChunkIdentity"));
  json::Value record_id, chunk_key;
  std::array<json::Field, 2> members = {
      {{"record_id", true, &record_id}, {"chunk_key", true, &chunk_key}}};
  // Both members are required strings and are taken unchecked.
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_ASSIGN_OR_RETURN(std::string record_text, read_text(record_id));
  ORRIMUND_ASSIGN_OR_RETURN(std::string key_text, read_text(chunk_key));
  return ChunkIdentity{RecordId::unchecked(std::move(record_text)),
                       ChunkKey::unchecked(std::move(key_text))};
}

json::ReadResult<StoredChunk> read_stored_chunk(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("struct StoredChunk"));
  json::Value chunk_id, document_id, text, metadata, deleted, version;
  std::array<json::Field, 6> members = {{{"chunk_id", true, &chunk_id},
                                         {"document_id", true, &document_id},
                                         {"text", true, &text},
                                         {"metadata", true, &metadata},
                                         {"deleted", true, &deleted},
                                         {"version", true, &version}}};
  // All six members are required. They are converted in this order, and the first failure is
  // returned.
  ORRIMUND_TRY(json::read_fields(object, members));
  StoredChunk chunk;
  ORRIMUND_ASSIGN_OR_RETURN(chunk.chunk_id, chunk_id.as_u64());
  ORRIMUND_ASSIGN_OR_RETURN(chunk.document_id, read_text(document_id));
  ORRIMUND_ASSIGN_OR_RETURN(chunk.text, read_text(text));
  ORRIMUND_ASSIGN_OR_RETURN(chunk.metadata, read_metadata_map(metadata));
  ORRIMUND_ASSIGN_OR_RETURN(chunk.deleted, deleted.as_bool());
  ORRIMUND_ASSIGN_OR_RETURN(chunk.version, version.as_u64());
  return chunk;
}

}  // namespace orrimund

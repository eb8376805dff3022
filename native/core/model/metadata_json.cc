/*
 * Reads and writes MetadataValue and MetadataMap as JSON. A value is an object with one member:
 * its key is the kind name from kKindNames and its value is the payload. A map is an object keyed
 * by field name in the map's byte order. Reading checks the tag, finds its kind by position,
 * converts the payload, and returns the first error it meets.
 */
#include "core/model/metadata_json.h"

#include <string>

#include "core/base/error.h"

namespace orrimund {
namespace {

// The position of each name equals its MetadataKind value. Both write_metadata_value and
// read_metadata_value rely on that.
constexpr std::string_view kKindNames[] = {"String", "Integer", "Float", "Boolean",
                                           "TimestampMillis"};

}  // namespace

void write_metadata_value(json::Writer& writer, const MetadataValue& value) {
  writer.begin_object();
  writer.key(kKindNames[static_cast<size_t>(value.kind())]);
  switch (value.kind()) {
    case MetadataKind::String:
      writer.string(value.as_string());
      break;
    case MetadataKind::Integer:
    case MetadataKind::TimestampMillis:
      // Integer and TimestampMillis are written the same way. Only the kind key keeps them apart
      // on reading.
      writer.i64(value.as_int64());
      break;
    case MetadataKind::Float:
      writer.f64(value.as_float());
      break;
    case MetadataKind::Boolean:
      writer.boolean(value.as_boolean());
      break;
  }
  writer.end_object();
}

void write_metadata_map(json::Writer& writer, const MetadataMap& map) {
  writer.begin_object();
  for (const auto& [key, value] : map) {
    writer.key(key);
    write_metadata_value(writer, value);
  }
  writer.end_object();
}

json::ReadResult<MetadataValue> read_metadata_value(const json::Value& value) {
  // Fails unless the JSON is a tagged object. On failure the error from read_tagged is returned
  // unchanged.
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object::Member tagged,
                            json::read_tagged(value, "enum MetadataValue"));
  ORRIMUND_ASSIGN_OR_RETURN(const size_t kind, json::read_variant(tagged.key, kKindNames));
  switch (static_cast<MetadataKind>(kind)) {
    // Each case has its own braces so that the variable the macro declares stays local to that
    // case.
    case MetadataKind::String: {
      ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, tagged.value.as_string());
      return MetadataValue::string(std::string(text));
    }
    case MetadataKind::Integer: {
      ORRIMUND_ASSIGN_OR_RETURN(const int64_t number, tagged.value.as_i64());
      return MetadataValue::integer(number);
    }
    case MetadataKind::Float: {
      ORRIMUND_ASSIGN_OR_RETURN(const double number, tagged.value.as_f64());
      return MetadataValue::floating(number);
    }
    case MetadataKind::Boolean: {
      ORRIMUND_ASSIGN_OR_RETURN(const bool flag, tagged.value.as_bool());
      return MetadataValue::boolean(flag);
    }
    case MetadataKind::TimestampMillis: {
      ORRIMUND_ASSIGN_OR_RETURN(const int64_t millis, tagged.value.as_i64());
      return MetadataValue::timestamp_millis(millis);
    }
  }
  // Only reached if the index from read_variant names no enumerator.
  return std::unexpected(json::ReadError{"unreachable metadata kind"});
}

json::ReadResult<MetadataMap> read_metadata_map(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("a metadata map"));
  MetadataMap map;
  // Fields are added in the order of the JSON object. insert_or_assign sorts them into key order,
  // so the input order does not matter.
  for (const json::Object::Member member : object) {
    // A duplicate key is an error here. Without this check, insert_or_assign would overwrite the
    // earlier value.
    if (map.find(member.key) != nullptr) {
      return std::unexpected(json::ReadError{"duplicate field `" + std::string(member.key) + "`"});
    }
    ORRIMUND_ASSIGN_OR_RETURN(MetadataValue field_value, read_metadata_value(member.value));
    map.insert_or_assign(std::string(member.key), std::move(field_value));
  }
  return map;
}

}  // namespace orrimund

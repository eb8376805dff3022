/*
 * Converts metadata values and maps to and from JSON. Each value becomes a one-key object whose
 * key names its kind, for example {"Integer": 5}, and a map becomes an object of such values
 * written in its entry order.
 */
#include "core/metadata_json.h"

#include <string>

#include "core/error.h"

namespace orrimund {
namespace {

// Indexed by the numeric value of MetadataKind, so the order here must follow the enum's order for
// both writing and reading.
constexpr std::string_view kKindNames[] = {"String", "Integer", "Float", "Boolean",
                                           "TimestampMillis"};

}  // namespace

void write_metadata_value(json::Writer& writer, const MetadataValue& value) {
  writer.begin_object();
  // The kind's index picks its name from kKindNames, and the switch below writes the payload under
  // it.
  writer.key(kKindNames[static_cast<size_t>(value.kind())]);
  switch (value.kind()) {
    case MetadataKind::String:
      writer.string(value.as_string());
      break;
    case MetadataKind::Integer:
    // Both 64-bit kinds share the payload accessor; only the key written above tells them apart.
    case MetadataKind::TimestampMillis:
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
  const json::Object::Member tagged = ORRIMUND_TRY(json::read_tagged(value, "enum MetadataValue"));
  // read_variant yields the position of the key in kKindNames, which the switch turns back into a
  // MetadataKind by that shared order.
  const size_t kind = ORRIMUND_TRY(json::read_variant(tagged.key, kKindNames));
  switch (static_cast<MetadataKind>(kind)) {
    case MetadataKind::String:
      return MetadataValue::string(std::string(ORRIMUND_TRY(tagged.value.as_string())));
    case MetadataKind::Integer:
      return MetadataValue::integer(ORRIMUND_TRY(tagged.value.as_i64()));
    case MetadataKind::Float:
      return MetadataValue::floating(ORRIMUND_TRY(tagged.value.as_f64()));
    case MetadataKind::Boolean:
      return MetadataValue::boolean(ORRIMUND_TRY(tagged.value.as_bool()));
    case MetadataKind::TimestampMillis:
      return MetadataValue::timestamp_millis(ORRIMUND_TRY(tagged.value.as_i64()));
  }
  // Reached only when the position maps to no enumerator.
  return std::unexpected(json::ReadError{"unreachable metadata kind"});
}

json::ReadResult<MetadataMap> read_metadata_map(const json::Value& value) {
  const json::Object object = ORRIMUND_TRY(value.as_object("a metadata map"));
  MetadataMap map;
  for (const json::Object::Member member : object) {
    // Repeated JSON keys are refused before the value is parsed, since insert_or_assign would
    // otherwise keep the last one without a word.
    if (map.find(member.key) != nullptr) {
      return std::unexpected(json::ReadError{"duplicate field `" + std::string(member.key) + "`"});
    }
    MetadataValue field_value = ORRIMUND_TRY(read_metadata_value(member.value));
    map.insert_or_assign(std::string(member.key), std::move(field_value));
  }
  return map;
}

}  // namespace orrimund

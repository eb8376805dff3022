/*
 * Converts simdjson DOM elements into typed results, and turns each failure into a ReadError whose
 * message says what the value was and what was expected. Parser::parse yields a root Value.
 * Callers narrow it with the as_* accessors and bind object members with read_fields, read_variant
 * or read_tagged. Every accessor checks the element's type before calling the unchecked
 * value_unsafe getters, so those getters are reached only for the matching type. Each Value
 * borrows from the parser's current document.
 */
#include "core/json/json_reader.h"

#include "core/json/json_writer.h"

namespace orrimund::json {
namespace {

using simdjson::dom::element_type;

// Backticks each name and joins exactly two with " or " ("`A` or `B`") and three or more with ", "
// ("`A`, `B`, `C`"); one name stands alone and none gives an empty string.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      text += names.size() == 2 ? " or " : ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// Goes through append_double so that messages show doubles as the writer prints them, e.g. 1.0 as
// "1.0" rather than "1".
std::string format_double(double value) {
  std::string text;
  append_double(text, value);
  return text;
}

}  // namespace

// Echoes scalars in the message, e.g. a string element abc with expected "a boolean" gives:
// invalid type: string "abc", expected a boolean. The switch covers every simdjson element type.
ReadError Value::invalid_type(std::string_view expected) const {
  std::string unexpected;
  switch (element_.type()) {
    case element_type::NULL_VALUE:
      unexpected = "null";
      break;
    case element_type::BOOL:
      unexpected =
          std::string("boolean `") + (element_.get_bool().value_unsafe() ? "true" : "false") + "`";
      break;
    case element_type::INT64:
      unexpected = "integer `" + std::to_string(element_.get_int64().value_unsafe()) + "`";
      break;
    case element_type::UINT64:
      unexpected = "integer `" + std::to_string(element_.get_uint64().value_unsafe()) + "`";
      break;
    case element_type::DOUBLE:
      unexpected = "floating point `" + format_double(element_.get_double().value_unsafe()) + "`";
      break;
    case element_type::STRING:
      unexpected = "string \"" + std::string(element_.get_string().value_unsafe()) + "\"";
      break;
    case element_type::ARRAY:
      unexpected = "sequence";
      break;
    case element_type::OBJECT:
      unexpected = "map";
      break;
  }
  return {"invalid type: " + unexpected + ", expected " + std::string(expected)};
}

ReadResult<bool> Value::as_bool(std::string_view expected) const {
  if (element_.type() != element_type::BOOL)
    return std::unexpected(invalid_type(expected));
  return element_.get_bool().value_unsafe();
}

// simdjson keeps an integer that fits in int64 as INT64 and uses UINT64 only above INT64_MAX, so
// an ordinary "5" arrives as INT64 and must be accepted here; "-1" is refused as an invalid value,
// not an invalid type.
ReadResult<uint64_t> Value::as_u64(std::string_view expected) const {
  switch (element_.type()) {
    case element_type::UINT64:
      return element_.get_uint64().value_unsafe();
    case element_type::INT64: {
      const int64_t value = element_.get_int64().value_unsafe();
      if (value >= 0)
        return static_cast<uint64_t>(value);
      return std::unexpected(ReadError{"invalid value: integer `" + std::to_string(value) +
                                       "`, expected " + std::string(expected)});
    }
    default:
      return std::unexpected(invalid_type(expected));
  }
}

// A UINT64 element can only hold a number above INT64_MAX, e.g. 9223372036854775808, so it is
// reported as an out-of-range value rather than a wrong type.
ReadResult<int64_t> Value::as_i64(std::string_view expected) const {
  switch (element_.type()) {
    case element_type::INT64:
      return element_.get_int64().value_unsafe();
    case element_type::UINT64:
      return std::unexpected(ReadError{"invalid value: integer `" +
                                       std::to_string(element_.get_uint64().value_unsafe()) +
                                       "`, expected " + std::string(expected)});
    default:
      return std::unexpected(invalid_type(expected));
  }
}

// Integers above 2^53 in magnitude round to the nearest double here.
ReadResult<double> Value::as_f64(std::string_view expected) const {
  switch (element_.type()) {
    case element_type::DOUBLE:
      return element_.get_double().value_unsafe();
    case element_type::INT64:
      return static_cast<double>(element_.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(element_.get_uint64().value_unsafe());
    default:
      return std::unexpected(invalid_type(expected));
  }
}

ReadResult<std::string_view> Value::as_string(std::string_view expected) const {
  if (element_.type() != element_type::STRING)
    return std::unexpected(invalid_type(expected));
  return element_.get_string().value_unsafe();
}

ReadResult<Array> Value::as_array(std::string_view expected) const {
  if (element_.type() != element_type::ARRAY)
    return std::unexpected(invalid_type(expected));
  return Array(element_.get_array().value_unsafe());
}

ReadResult<Object> Value::as_object(std::string_view expected) const {
  if (element_.type() != element_type::OBJECT)
    return std::unexpected(invalid_type(expected));
  return Object(element_.get_object().value_unsafe());
}

// `out` is cleared before conversion, so after a failure it holds only the elements before the
// first non-number, which the error names with "f32".
ReadResult<void> Value::read_f32_array(std::vector<float>& out) const {
  if (element_.type() != element_type::ARRAY)
    return std::unexpected(invalid_type("a sequence"));
  const simdjson::dom::array array = element_.get_array().value_unsafe();
  out.clear();
  out.reserve(array.size());
  for (const simdjson::dom::element element : array) {
    double number;
    if (element.get_double().get(number) != simdjson::SUCCESS)
      return std::unexpected(Value(element).invalid_type("f32"));
    out.push_back(static_cast<float>(number));
  }
  return {};
}

ReadError duplicate_field(std::string_view name) {
  return {"duplicate field `" + std::string(name) + "`"};
}

// Flags are reset first so that one Field array can be reused across objects.
ReadResult<void> read_fields(const Object& object, std::span<Field> fields) {
  for (Field& field : fields)
    field.present = false;
  for (const Object::Member member : object) {
    for (Field& field : fields) {
      if (field.name != member.key)
        continue;
      // Known because `present` was reset above; an unknown key repeated twice never reaches this
      // check.
      if (field.present) {
        return std::unexpected(duplicate_field(field.name));
      }
      field.present = true;
      // A null `value` lets a caller test only for presence.
      if (field.value != nullptr)
        *field.value = member.value;
      break;
    }
  }
  // Runs after the whole walk, so a duplicate anywhere wins over a missing field.
  for (const Field& field : fields) {
    if (field.required && !field.present) {
      return std::unexpected(ReadError{"missing field `" + std::string(field.name) + "`"});
    }
  }
  return {};
}

// Returns the first matching index. For name "I8" and variants F32, F16 the message is: unknown
// variant `I8`, expected `F32` or `F16`.
ReadResult<size_t> read_variant(std::string_view name, std::span<const std::string_view> variants) {
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name)
      return i;
  }
  std::string message = "unknown variant `" + std::string(name) + "`, expected ";
  if (variants.size() > 2)
    message += "one of ";
  message += quoted_list(variants);
  return std::unexpected(ReadError{std::move(message)});
}

// The type test comes first, so the .value() below never meets an error. {"a":1,"b":2} fails with
// "invalid length 2", and {} fails with length 0.
ReadResult<Object::Member> read_tagged(const Value& value, std::string_view expected) {
  if (!value.is_object())
    return std::unexpected(value.invalid_type(expected));
  const Object object = value.as_object().value();
  if (object.size() != 1) {
    return std::unexpected(ReadError{"invalid length " + std::to_string(object.size()) +
                                     ", expected a map with a single key naming " +
                                     std::string(expected)});
  }
  return *object.begin();
}

// parser_ is reused, so every Value from an earlier call points into a document that this call
// replaces.
ReadResult<Value> Parser::parse(std::string_view text) {
  simdjson::dom::element root;
  const simdjson::error_code error = parser_.parse(text.data(), text.size()).get(root);
  if (error != simdjson::SUCCESS) {
    return std::unexpected(
        ReadError{std::string("invalid JSON: ") + simdjson::error_message(error)});
  }
  return Value(root);
}

}  // namespace orrimund::json

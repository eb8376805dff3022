// Strict JSON reading over simdjson's DOM. Integers are exact over the whole
// i64 and u64 ranges and out-of-range numbers are refused (never turned into
// doubles); a member given twice is an error; messages name what was expected,
// e.g. "missing field `version`", "duplicate field `id`",
// "unknown variant `I8`, expected one of `F32`, `F16`".
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orrimund::json {

struct ReadError {
  std::string message;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// "duplicate field `name`", for a member that appears twice.
ReadError duplicate_field(std::string_view name);

class Array;
class Object;

// A view of one value of a parsed document. Valid while the Parser that
// produced it is alive and has not parsed another document.
class Value {
 public:
  Value() = default;
  explicit Value(simdjson::dom::element element) : element_(element) {}

  bool is_null() const { return element_.type() == simdjson::dom::element_type::NULL_VALUE; }
  bool is_string() const { return element_.type() == simdjson::dom::element_type::STRING; }
  bool is_object() const { return element_.type() == simdjson::dom::element_type::OBJECT; }

  // Each takes a description of what was expected for its error message.
  ReadResult<bool> as_bool(std::string_view expected = "a boolean") const;
  ReadResult<uint64_t> as_u64(std::string_view expected = "u64") const;
  ReadResult<int64_t> as_i64(std::string_view expected = "i64") const;
  // Accepts integers too, converted to the nearest double.
  ReadResult<double> as_f64(std::string_view expected = "f64") const;
  ReadResult<std::string_view> as_string(std::string_view expected = "a string") const;
  ReadResult<Array> as_array(std::string_view expected = "a sequence") const;
  ReadResult<Object> as_object(std::string_view expected = "a map") const;
  // An array of numbers as single-precision values (each the double nearest
  // the number, rounded to float), stored into `out` in one pass after
  // reserving room for all of them. Integers are accepted.
  ReadResult<void> read_f32_array(std::vector<float>& out) const;

  // "invalid type: <what this value is>, expected <expected>".
  ReadError invalid_type(std::string_view expected) const;

 private:
  simdjson::dom::element element_;
};

class Array {
 public:
  explicit Array(simdjson::dom::array array) : array_(array) {}

  size_t size() const { return array_.size(); }

  class Iterator {
   public:
    explicit Iterator(simdjson::dom::array::iterator it) : it_(it) {}
    Value operator*() const { return Value(*it_); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return it_ != other.it_; }

   private:
    simdjson::dom::array::iterator it_;
  };
  Iterator begin() const { return Iterator(array_.begin()); }
  Iterator end() const { return Iterator(array_.end()); }

 private:
  simdjson::dom::array array_;
};

// An object's members in document order; duplicates are not removed here.
class Object {
 public:
  explicit Object(simdjson::dom::object object) : object_(object) {}

  size_t size() const { return object_.size(); }

  struct Member {
    std::string_view key;
    Value value;
  };
  class Iterator {
   public:
    explicit Iterator(simdjson::dom::object::iterator it) : it_(it) {}
    Member operator*() const { return {it_.key(), Value(it_.value())}; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return it_ != other.it_; }

   private:
    simdjson::dom::object::iterator it_;
  };
  Iterator begin() const { return Iterator(object_.begin()); }
  Iterator end() const { return Iterator(object_.end()); }

 private:
  simdjson::dom::object object_;
};

// One named member of a struct-like object, filled in by read_fields.
struct Field {
  std::string_view name;
  bool required = true;
  Value* value = nullptr;  // set when present
  bool present = false;
};

// Walks `object` once, binding members to `fields` by name. Unknown members
// are ignored. Fails with "duplicate field `x`" for a repeated known member
// and "missing field `x`" for an absent required one (first in field order).
ReadResult<void> read_fields(const Object& object, std::span<Field> fields);

// The index of `name` in `variants`, or "unknown variant `name`, expected ...".
ReadResult<size_t> read_variant(std::string_view name, std::span<const std::string_view> variants);

// An externally tagged value: an object with exactly one member whose key
// names the variant. Returns the key and the member's value.
ReadResult<Object::Member> read_tagged(const Value& value, std::string_view expected);

// Reuses its buffers across documents, so keep one per stream of documents.
// Not thread-safe; a Value it produced is invalidated by the next parse.
class Parser {
 public:
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses one complete document. Input must be UTF-8; trailing content,
  // invalid UTF-8, nesting deeper than 1024 levels and numbers outside the
  // i64/u64/f64 ranges are errors.
  ReadResult<Value> parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
};

}  // namespace orrimund::json

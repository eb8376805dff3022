// Typed metadata values and the ordered metadata map every chunk carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orrimund {

enum class MetadataKind : uint8_t { String, Integer, Float, Boolean, TimestampMillis };

// A tagged scalar. Integer and TimestampMillis both hold a signed 64-bit
// payload but are different kinds: they never compare equal.
class MetadataValue {
 public:
  static MetadataValue string(std::string value) {
    return MetadataValue(Variant(std::in_place_type<std::string>, std::move(value)));
  }
  static MetadataValue integer(int64_t value) {
    return MetadataValue(Variant(std::in_place_type<Integer>, value));
  }
  static MetadataValue floating(double value) {
    return MetadataValue(Variant(std::in_place_type<double>, value));
  }
  static MetadataValue boolean(bool value) {
    return MetadataValue(Variant(std::in_place_type<bool>, value));
  }
  static MetadataValue timestamp_millis(int64_t millis) {
    return MetadataValue(Variant(std::in_place_type<Timestamp>, millis));
  }

  MetadataKind kind() const { return static_cast<MetadataKind>(value_.index()); }

  // REQUIRES: the matching kind.
  const std::string& as_string() const { return std::get<std::string>(value_); }
  double as_float() const { return std::get<double>(value_); }
  bool as_boolean() const { return std::get<bool>(value_); }
  // REQUIRES: kind() is Integer or TimestampMillis.
  int64_t as_int64() const {
    return kind() == MetadataKind::Integer ? std::get<Integer>(value_).value
                                           : std::get<Timestamp>(value_).millis;
  }

  // Size estimate: byte length for String, 1 for Boolean, 8 otherwise.
  uint64_t payload_bytes() const;

  // Structural identity: same kind and same payload, floats compared by bit
  // pattern. (Filter equality, where 0.0 == -0.0 and NaN equals nothing, is
  // a different relation; see filter.h.)
  friend bool operator==(const MetadataValue& a, const MetadataValue& b);

 private:
  struct Integer {
    int64_t value;
  };
  struct Timestamp {
    int64_t millis;
  };
  // Alternatives in MetadataKind order.
  using Variant = std::variant<std::string, Integer, double, bool, Timestamp>;

  explicit MetadataValue(Variant value) : value_(std::move(value)) {}

  Variant value_;
};

// Field name -> value, ordered by key bytes; each key at most once. Stored as
// a sorted flat array: chunk metadata is small and read far more than written.
class MetadataMap {
 public:
  using Entry = std::pair<std::string, MetadataValue>;

  MetadataMap() = default;

  // Inserts, or replaces the value of an existing key.
  void insert_or_assign(std::string key, MetadataValue value);
  // Room for `count` entries without reallocating.
  void reserve(size_t count) { entries_.reserve(count); }
  // Returns nullptr when the key is absent. The pointer is invalidated by
  // the next insertion.
  const MetadataValue* find(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Sum over entries of key bytes plus MetadataValue::payload_bytes().
  uint64_t estimated_payload_bytes() const;

  friend bool operator==(const MetadataMap& a, const MetadataMap& b) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace orrimund

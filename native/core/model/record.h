// Canonical records: a typed value tree (RecordValue), the record that holds
// one under named fields (Record), and the stable name of one chunk of one
// record (ChunkIdentity).
//
// Value trees may be nested arbitrarily deep. Every operation that walks a
// tree (validation, size estimate, copy, comparison, destruction) keeps its
// own work stack on the heap instead of recursing, so the depth of a tree is
// limited by memory only, never by the thread's stack.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/model/identifiers.h"

namespace orrimund {

class RecordValue;

// Field name -> value, ordered by key bytes, each key at most once. A sorted
// flat array: maps are small and read far more often than written.
class RecordMap {
 public:
  using Entry = std::pair<FieldName, RecordValue>;

  RecordMap() = default;

  // Builds a map from entries in any order, in O(n log n). Fails with (a copy
  // of) the smallest key given more than once.
  static std::expected<RecordMap, FieldName> from_entries(std::vector<Entry> entries);

  // Inserts, or replaces the value of an existing key. Appending keys in
  // ascending order costs O(1) each.
  void insert_or_assign(FieldName key, RecordValue value);
  // nullptr when absent; invalidated by the next insertion.
  const RecordValue* find(std::string_view key) const;

  // Defined below RecordValue, whose size they need.
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  friend bool operator==(const RecordMap& a, const RecordMap& b);

 private:
  friend class RecordValue;

  std::vector<Entry> entries_;
};

enum class RecordValueKind : uint8_t { Null, Bool, I64, F64, String, List, Map };

// A tagged value tree with seven alternatives. Canonical when it holds no
// non-finite F64 anywhere; see validate().
class RecordValue {
 public:
  using List = std::vector<RecordValue>;

  RecordValue() = default;  // Null
  static RecordValue null() { return RecordValue(); }
  static RecordValue boolean(bool value) {
    return RecordValue(Variant(std::in_place_type<bool>, value));
  }
  static RecordValue i64(int64_t value) {
    return RecordValue(Variant(std::in_place_type<int64_t>, value));
  }
  static RecordValue f64(double value) {
    return RecordValue(Variant(std::in_place_type<double>, value));
  }
  static RecordValue string(std::string value) {
    return RecordValue(Variant(std::in_place_type<std::string>, std::move(value)));
  }
  static RecordValue list(List values) {
    return RecordValue(Variant(std::in_place_type<List>, std::move(values)));
  }
  static RecordValue map(RecordMap entries) {
    return RecordValue(Variant(std::in_place_type<RecordMap>, std::move(entries)));
  }

  RecordValue(const RecordValue& other);
  RecordValue(RecordValue&& other) noexcept = default;
  RecordValue& operator=(const RecordValue& other);
  RecordValue& operator=(RecordValue&& other) noexcept = default;
  ~RecordValue();

  RecordValueKind kind() const { return static_cast<RecordValueKind>(value_.index()); }

  // REQUIRES: the matching kind.
  bool as_bool() const { return std::get<bool>(value_); }
  int64_t as_i64() const { return std::get<int64_t>(value_); }
  double as_f64() const { return std::get<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const List& as_list() const { return std::get<List>(value_); }
  const RecordMap& as_map() const { return std::get<RecordMap>(value_); }

  // Checks, depth first in element and key order, that no F64 is infinite or
  // NaN. The first fault is InvalidCanonicalRecordValue at the path of the
  // value: `path` itself, extended by "[i]" for list element i and by
  // ".key" for a map entry, so "stats.scores[2]".
  Status validate(std::string_view path) const;

  // Null 0, Bool 1, I64 and F64 8, String its byte length; a List the sum of
  // its elements, a Map the sum of key byte lengths and value estimates.
  uint64_t estimated_payload_bytes() const;

  // Structural identity: same shape and payloads, F64 compared by bit pattern.
  friend bool operator==(const RecordValue& a, const RecordValue& b);

 private:
  // Alternatives in RecordValueKind order.
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, List, RecordMap>;

  explicit RecordValue(Variant value) : value_(std::move(value)) {}

  // True for a List or Map with at least one element.
  bool has_children() const;
  // Moves every child that has children of its own into `pending` and drops
  // the rest, leaving this value an empty container.
  void release_children(std::vector<RecordValue>& pending);

  Variant value_;
};

inline std::vector<RecordMap::Entry>::const_iterator RecordMap::begin() const {
  return entries_.begin();
}
inline std::vector<RecordMap::Entry>::const_iterator RecordMap::end() const {
  return entries_.end();
}

inline size_t RecordMap::size() const {
  return entries_.size();
}
inline bool RecordMap::empty() const {
  return entries_.empty();
}

// One canonical record. Identifiers were checked when built; validate()
// checks the values.
struct Record {
  RecordId id;
  RecordType record_type;
  RecordMap fields;
  std::optional<std::string> content;  // the record's free text, if any

  // Validates each field value in key order, with the field name as path.
  Status validate() const;
  // Holds identifiers taken as written (records read from JSON) to their
  // rules: the ID, the type, then the field names of the record and of every
  // map nested in its values, depth first. The first fault is
  // InvalidIdentity.
  Status check_identifiers() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// The stable external name of one chunk. Ordered by record ID bytes, then
// chunk key bytes, so the identities of one record are contiguous.
struct ChunkIdentity {
  RecordId record_id;
  ChunkKey chunk_key;

  friend bool operator==(const ChunkIdentity&, const ChunkIdentity&) = default;
  friend std::strong_ordering operator<=>(const ChunkIdentity&, const ChunkIdentity&) = default;
};

// The identity order, also comparing identities with a bare record ID so
// that equal_range(record_id) on an identity-keyed map finds one record's
// identities.
struct ChunkIdentityLess {
  using is_transparent = void;
  bool operator()(const ChunkIdentity& a, const ChunkIdentity& b) const { return a < b; }
  bool operator()(const ChunkIdentity& a, const RecordId& b) const { return a.record_id < b; }
  bool operator()(const RecordId& a, const ChunkIdentity& b) const { return a < b.record_id; }
};

}  // namespace orrimund

/*
 * Implements size estimates, kind-aware equality and the sorted flat storage of MetadataMap, where
 * find relies on the key order that insert_or_assign keeps.
 */
#include "core/model/metadata.h"

#include <algorithm>
#include <bit>

namespace orrimund {

uint64_t MetadataValue::payload_bytes() const {
  switch (kind()) {
    case MetadataKind::String:
      return as_string().size();
    case MetadataKind::Boolean:
      return 1;
    case MetadataKind::Integer:
    case MetadataKind::Float:
    case MetadataKind::TimestampMillis:
      return 8;
  }
  // Reached only for a kind outside the enum.
  return 8;
}

bool operator==(const MetadataValue& a, const MetadataValue& b) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case MetadataKind::String:
      return a.as_string() == b.as_string();
    case MetadataKind::Float:
      // Comparing bit patterns makes -0.0 and +0.0 unequal and lets a NaN equal a NaN with the
      // same bits.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case MetadataKind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case MetadataKind::Integer:
    case MetadataKind::TimestampMillis:
      return a.as_int64() == b.as_int64();
  }
  return false;
}

namespace {
bool key_less(const MetadataMap::Entry& entry, std::string_view key) {
  return std::string_view(entry.first) < key;
}
}  // namespace

void MetadataMap::insert_or_assign(std::string key, MetadataValue value) {
  // Maps are mostly built in key order: one comparison then.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  // A key that is not larger than the last falls back to binary search for its place.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
  // An equal key replaces its value, so each key stays at most once and the size is unchanged.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting before the first larger key keeps the order: with keys "a" and "c", "b" lands
    // before "c".
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

const MetadataValue* MetadataMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

// Key bytes plus value size per entry: {"tag": "ab", "n": 7} gives 3+2 plus 1+8, which is 14.
uint64_t MetadataMap::estimated_payload_bytes() const {
  uint64_t total = 0;
  for (const Entry& entry : entries_)
    total += entry.first.size() + entry.second.payload_bytes();
  return total;
}

}  // namespace orrimund

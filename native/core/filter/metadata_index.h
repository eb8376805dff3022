// The inverted metadata index: from metadata values to the rows (chunk
// offsets) that hold them, so that a filtered search visits only the rows that
// can match instead of every live row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/filter/filter.h"
#include "core/filter/row_set.h"
#include "core/model/metadata.h"

namespace orrimund {

// Inverted index from metadata values to the rows that hold them.
//
// For every field it keeps the rows that have the field, the rows of each
// value (strings in a hash table over a text arena, booleans in two sets,
// numbers in a B+ tree ordered by numeric value), and apart from those the
// rows whose Float is NaN or infinite. Equality looks a value up by kind and
// payload: Integer 5, Float 5.0 and TimestampMillis 5 are different values,
// and -0.0 is stored as +0.0. A Range walks the numbers of a field in numeric
// order, where Integer, Float and TimestampMillis values mix.
//
// Candidate sets come out in ascending row order and equal the rows that
// `matches` accepts, except that a Range with a NaN or infinite bound cannot
// be answered (and an And then ignores that child). The index is not changed
// by queries; const methods are safe to call from several threads at once.
class MetadataFilterIndex {
 public:
  MetadataFilterIndex();
  MetadataFilterIndex(MetadataFilterIndex&& other) noexcept;
  MetadataFilterIndex& operator=(MetadataFilterIndex&& other) noexcept;
  MetadataFilterIndex(const MetadataFilterIndex&) = delete;
  MetadataFilterIndex& operator=(const MetadataFilterIndex&) = delete;
  ~MetadataFilterIndex();

  // Indexes a row. REQUIRES: the row is not indexed yet (rows are inserted
  // once, when written, and removed once, when tombstoned). Breaking this is
  // memory-safe, but remove is then no exact inverse and the estimate may
  // drift from the set model.
  void insert(uint64_t offset, const MetadataMap& metadata);
  // Exact inverse of insert given the same metadata. Rows or values that are
  // not indexed are ignored. Fields stay known after their last row leaves.
  void remove(uint64_t offset, const MetadataMap& metadata);

  // The rows whose `field` holds exactly `value` (same kind, -0.0 as +0.0).
  // Empty for an unknown field or value and for NaN and infinite Floats.
  RowSet equals_set(std::string_view field, const MetadataValue& value) const;

  // The rows that can match `filter`, or none when the index cannot tell (the
  // caller then scans every live row). Fails with InvalidRangeFilter when any
  // Range in the tree has a String or Boolean bound, whatever the data.
  Result<std::optional<RowSet>> candidate_set(const Filter& filter) const;
  // candidate_set as an ascending array of rows.
  Result<std::optional<std::vector<uint64_t>>> candidate_offsets(const Filter& filter) const;

  // The size estimate of the inverted index as a set model: 8 bytes per
  // indexed row; per field its name's bytes and 8 per row that has it; per
  // distinct value 8 per row plus the value's size (string bytes, 1 for a
  // boolean, 8 otherwise); per distinct finite number (Integer, Float and
  // TimestampMillis values mapped to doubles) 8 per row plus 8. NaN and
  // infinite Floats count only in their field's rows. Independent of the
  // internal layout; O(1).
  uint64_t estimated_payload_bytes() const { return estimated_bytes_; }

  // Every indexed row.
  const RowSet& offsets() const { return offsets_; }

 private:
  struct FieldIndex;
  struct Answer;

  FieldIndex& field_for_insert(const std::string& name);
  const FieldIndex* find_field(std::string_view name) const;
  Result<std::optional<Answer>> evaluate(const Filter& filter) const;
  Status check_range_bounds(const Filter& filter) const;
  Result<std::optional<Answer>> evaluate_range(const filter::Range& range) const;

  RowSet offsets_;
  std::map<std::string, std::unique_ptr<FieldIndex>, std::less<>> fields_;
  uint64_t estimated_bytes_ = 0;
};

}  // namespace orrimund

// The inverted metadata index: from metadata values to the rows (chunk
// offsets) that hold them, so that a filtered search visits only the rows that
// can match instead of every live row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/filter.h"
#include "core/metadata.h"

namespace orrimund {

// An ordered set of row offsets, compact at every density:
// - a set of at most 4096 rows that all fit in 32 bits is a sorted array of
//   32-bit rows, held inline (no allocation) while it has at most two;
// - a larger set, or one holding a row of 2^32 or more, is split into chunks
//   of 2^16 rows, each a sorted array of 16-bit lows or, past 4096 members, a
//   bitmap of 8 KiB.
// Appending rows in ascending order is the fast path; any row can be erased.
// Copies are deep. Const use from several threads at once is safe.
class RowSet {
 public:
  RowSet() noexcept : size_(0), capacity_(0), inline_{0, 0} {}
  RowSet(const RowSet& other);
  RowSet(RowSet&& other) noexcept;
  RowSet& operator=(const RowSet& other);
  RowSet& operator=(RowSet&& other) noexcept;
  ~RowSet();

  // Each returns whether the set changed.
  bool insert(uint64_t row);
  bool erase(uint64_t row);

  bool contains(uint64_t row) const;
  uint64_t size() const;
  bool empty() const { return capacity_ != kLargeTag && size_ == 0; }

  // Calls fn(uint64_t row) for every member, in ascending order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    visit(
        [](void* context, const uint64_t* rows, size_t count) {
          for (size_t i = 0; i < count; ++i)
            (*static_cast<Fn*>(context))(rows[i]);
        },
        &fn);
  }
  // The members in ascending order.
  std::vector<uint64_t> to_vector() const;

  // Set algebra; results are fresh sets.
  static RowSet unite(std::span<const RowSet* const> sets);
  static RowSet intersect(const RowSet& a, const RowSet& b);
  static RowSet subtract(const RowSet& a, const RowSet& b);

  friend bool operator==(const RowSet& a, const RowSet& b);

 private:
  struct Large;
  friend class RowSetBuilder;

  static constexpr uint32_t kLargeTag = UINT32_MAX;

  using BatchFn = void (*)(void* context, const uint64_t* rows, size_t count);
  void visit(BatchFn fn, void* context) const;

  bool is_large() const { return capacity_ == kLargeTag; }
  const uint32_t* small_data() const { return capacity_ == 0 ? inline_ : small_; }
  uint64_t min_row() const;
  uint64_t max_row() const;
  void promote();
  void demote_if_small();
  void release();
  void take(RowSet& other) noexcept;
  static RowSet from_sorted_small(const uint32_t* rows, size_t count);

  // capacity_ tells the form: 0 is inline (size_ rows in inline_), kLargeTag
  // is chunked (large_), anything else is a heap array of that many slots.
  uint32_t size_;
  uint32_t capacity_;
  union {
    uint32_t inline_[2];
    uint32_t* small_;
    Large* large_;
  };
};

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

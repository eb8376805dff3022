// The row sets behind the metadata index and its candidate sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orrimund {

// An ordered set of row offsets, compact at every density:
// - a set of at most 4096 rows that all fit in 32 bits is a sorted array of
//   32-bit rows, held inline (no allocation) while it has at most two;
// - a larger set, or one holding a row of 2^32 or more, is split into chunks
//   of 2^16 rows, each a sorted array of 16-bit lows or, past 4096 members, a
//   bitmap of 8 KiB.
// Appending rows in ascending order is the fast path; any row can be erased.
// Copies are deep; a moved-from set is empty. Const use from several threads
// at once is safe.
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
  // REQUIRES: fn does not change the set.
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

  // Set algebra; results are fresh sets. REQUIRES (unite): no pointer in
  // `sets` is null; a set may appear more than once.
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

}  // namespace orrimund

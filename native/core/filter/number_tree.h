// NumberTree: the ordered map from numbers to row sets that the metadata index
// keeps per field for its Integer, Float and TimestampMillis values. Internal
// to the metadata index; other code goes through MetadataFilterIndex.
#pragma once

#include <bit>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/filter/row_set.h"

namespace orrimund::detail {

// Numbers are keyed by their double's place in the IEEE total order, then by
// kind and payload, so that Integer 5, Float 5.0 and TimestampMillis 5 are
// neighbours but distinct, and a range walk sees them all.
struct NumberKey {
  uint64_t order;
  uint64_t payload;  // the 64-bit integer; 0 for a Float, whose order says it all
  uint8_t kind;

  friend bool operator==(const NumberKey&, const NumberKey&) = default;
  friend bool operator<(const NumberKey& a, const NumberKey& b) {
    return std::tie(a.order, a.kind, a.payload) < std::tie(b.order, b.kind, b.payload);
  }
};

// The IEEE-754 total order of doubles as an unsigned order.
inline uint64_t total_order(double value) {
  const auto bits = std::bit_cast<int64_t>(value);
  const int64_t ordered = bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  return static_cast<uint64_t>(ordered) ^ (uint64_t{1} << 63);
}

// An ordered map from NumberKey to RowSet: a B+ tree whose leaves are linked
// both ways, so that inserts in any order cost O(log n) and range walks are
// sequential. Leaves are only freed when the tree is rebuilt, which happens
// once they are mostly empty.
//
// Entries are reached through a Position, which stays valid until the tree is
// next changed (insert or erase). The tree owns its nodes; it moves but does
// not copy. Const methods are safe to call from several threads at once;
// insert and erase need exclusive access.
class NumberTree {
 public:
  static constexpr uint32_t kLeafSlots = 64;
  static constexpr uint32_t kInnerSlots = 64;
  static constexpr uint32_t kMaxHeight = 16;

  struct Leaf {
    uint32_t count = 0;
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    uint64_t order[kLeafSlots];
    uint64_t payload[kLeafSlots];
    uint8_t kind[kLeafSlots];
    RowSet rows[kLeafSlots];  // slots past count are empty

    NumberKey key(uint32_t i) const { return {order[i], payload[i], kind[i]}; }
  };
  // An entry, or none (false).
  struct Position {
    Leaf* leaf = nullptr;
    uint32_t index = 0;

    explicit operator bool() const { return leaf != nullptr; }
    uint64_t order() const { return leaf->order[index]; }
    RowSet& rows() const { return leaf->rows[index]; }
  };

  NumberTree() = default;
  NumberTree(NumberTree&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        height_(std::exchange(other.height_, 0)),
        size_(std::exchange(other.size_, 0)),
        leaves_(std::exchange(other.leaves_, 0)) {}
  NumberTree& operator=(NumberTree&& other) noexcept;
  ~NumberTree();

  // The entry with exactly `key`, or none.
  Position find(const NumberKey& key) const;
  // The first entry not below `key`, or none.
  Position lower_bound(const NumberKey& key) const;
  // The least entry, or none when the tree is empty.
  Position first() const;

  // The entry after / before `at`, or none. REQUIRES: `at` is an entry.
  // Inline: range walks step through every entry they report.
  static Position next(Position at) {
    if (at.index + 1 < at.leaf->count)
      return {at.leaf, at.index + 1};
    return first_in(at.leaf->next);
  }
  static Position prev(Position at) {
    if (at.index > 0)
      return {at.leaf, at.index - 1};
    for (Leaf* leaf = at.leaf->prev; leaf != nullptr; leaf = leaf->prev) {
      if (leaf->count > 0)
        return {leaf, leaf->count - 1};
    }
    return {};
  }

  // Finds `key`, adding it with an empty set if absent; sets *created to
  // whether it did. REQUIRES: `created` is not null.
  Position insert(const NumberKey& key, bool* created);

  // REQUIRES: `at` is a live entry whose set is empty. Invalidates positions.
  void erase(Position at);

 private:
  struct Inner;

  Leaf* descend(const NumberKey& key, Inner** path, uint32_t* slots) const;
  static Position first_in(Leaf* leaf) {
    for (; leaf != nullptr; leaf = leaf->next) {
      if (leaf->count > 0)
        return {leaf, 0};
    }
    return {};
  }
  void insert_child(Inner** path, const uint32_t* slots, NumberKey separator, void* child);
  void rebuild();
  void destroy();
  static void destroy_node(void* node, uint32_t levels_below);

  void* root_ = nullptr;
  uint32_t height_ = 0;  // inner levels above the leaves
  uint64_t size_ = 0;
  uint64_t leaves_ = 0;
};

}  // namespace orrimund::detail

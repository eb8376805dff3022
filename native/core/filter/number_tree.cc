/*
 * Implements the B+ tree behind NumberTree. Each leaf holds its keys in three parallel arrays with
 * one RowSet per key, and inner nodes route by separators. Lookups descend from the root by
 * separators and end with a search inside one leaf. Insert records the path it descends, so that a
 * leaf split can add the new sibling to its parent and split parents upward, growing a new root at
 * the top. Erase only shifts entries within a leaf and never frees or unlinks it, so empty leaves
 * stay on the leaf chain and every walk skips them until a rebuild repacks the tree.
 */
#include "core/filter/number_tree.h"

#include <algorithm>

namespace orrimund::detail {

namespace {

using Leaf = NumberTree::Leaf;

// Searches the orders alone; kind and payload only split equal orders.
uint32_t leaf_lower_bound(const Leaf* leaf, const NumberKey& key) {
  // The binary search uses only the order array. Several entries can share one order, since
  // Integer 5, Float 5.0 and TimestampMillis 5 map to the same double, so the scan then steps past
  // those whose kind and payload sort below the key.
  uint32_t i = static_cast<uint32_t>(
      std::lower_bound(leaf->order, leaf->order + leaf->count, key.order) - leaf->order);
  while (i < leaf->count && leaf->order[i] == key.order && leaf->key(i) < key)
    ++i;
  return i;
}

// Copies the key arrays and moves the set, which leaves the source slot's RowSet empty. Insert and
// erase rely on this: a freshly opened slot starts with an empty set, and slots past count stay
// empty.
void move_entry(Leaf& from, uint32_t i, Leaf& to, uint32_t j) {
  to.order[j] = from.order[i];
  to.payload[j] = from.payload[i];
  to.kind[j] = from.kind[i];
  to.rows[j] = std::move(from.rows[i]);
}

}  // namespace

struct NumberTree::Inner {
  uint32_t count = 0;                     // children
  NumberKey separators[kInnerSlots - 1];  // separators[i]: least key of children[i + 1]
  void* children[kInnerSlots];
};

NumberTree& NumberTree::operator=(NumberTree&& other) noexcept {
  if (this != &other) {
    // Frees this tree's nodes before taking the other's, and leaves the other empty so that its
    // destructor frees nothing.
    destroy();
    root_ = std::exchange(other.root_, nullptr);
    height_ = std::exchange(other.height_, 0);
    size_ = std::exchange(other.size_, 0);
    leaves_ = std::exchange(other.leaves_, 0);
  }
  return *this;
}

NumberTree::~NumberTree() {
  destroy();
}

NumberTree::Position NumberTree::find(const NumberKey& key) const {
  if (root_ == nullptr)
    return {};
  Leaf* leaf = descend(key, nullptr, nullptr);
  const uint32_t i = leaf_lower_bound(leaf, key);
  return i < leaf->count && leaf->key(i) == key ? Position{leaf, i} : Position{};
}

NumberTree::Position NumberTree::lower_bound(const NumberKey& key) const {
  if (root_ == nullptr)
    return {};
  Leaf* leaf = descend(key, nullptr, nullptr);
  const uint32_t i = leaf_lower_bound(leaf, key);
  if (i < leaf->count)
    return {leaf, i};
  // The key sorts after every entry of this leaf, so the answer is the first entry of a later
  // leaf. first_in skips the leaves that erase has left empty.
  return first_in(leaf->next);
}

NumberTree::Position NumberTree::first() const {
  if (root_ == nullptr)
    return {};
  void* node = root_;
  for (uint32_t level = 0; level < height_; ++level)
    node = static_cast<Inner*>(node)->children[0];
  return first_in(static_cast<Leaf*>(node));
}

NumberTree::Position NumberTree::insert(const NumberKey& key, bool* created) {
  if (root_ == nullptr) {
    // An empty tree starts as a single empty leaf at height 0, which descend then returns
    // directly.
    root_ = new Leaf();
    height_ = 0;
    leaves_ = 1;
  }
  Inner* path[kMaxHeight];
  uint32_t slots[kMaxHeight];
  Leaf* leaf = descend(key, path, slots);
  uint32_t i = leaf_lower_bound(leaf, key);
  if (i < leaf->count && leaf->key(i) == key) {
    *created = false;
    return {leaf, i};
  }
  *created = true;
  if (leaf->count == kLeafSlots && height_ > 0) {
    // Full: first try to pass entries to the right sibling under the same
    // parent, which keeps leaves fuller than splitting alone would.
    Inner* parent = path[height_ - 1];
    const uint32_t slot = slots[height_ - 1];
    if (slot + 1 < parent->count) {
      auto* right = static_cast<Leaf*>(parent->children[slot + 1]);
      if (right->count < kLeafSlots) {
        // Moves half of the right sibling's free slots, rounded up. With 60 entries on the right,
        // 2 move over and both leaves end with 62.
        const uint32_t moved = (kLeafSlots - right->count + 1) / 2;
        for (uint32_t j = right->count; j-- > 0;)
          move_entry(*right, j, *right, j + moved);
        for (uint32_t j = 0; j < moved; ++j)
          move_entry(*leaf, kLeafSlots - moved + j, *right, j);
        right->count += moved;
        leaf->count -= moved;
        // The right sibling's new least key becomes the boundary. The leaf's own separator is
        // unchanged because its least key did not move.
        parent->separators[slot] = right->key(0);
        // When i equals the new count, the key still belongs in this leaf, since it sorts below
        // the entry that just became right's first. If right had 63 entries it is now full, so the
        // split below happens there.
        if (i > leaf->count) {
          i -= leaf->count;
          leaf = right;
          slots[height_ - 1] = slot + 1;  // a split below must follow it
        }
      }
    }
  }
  Leaf* split_off = nullptr;
  if (leaf->count == kLeafSlots) {
    // Appending past the last slot leaves this leaf full, so that keys
    // arriving in ascending order pack leaves densely.
    const uint32_t split = i == kLeafSlots ? kLeafSlots : kLeafSlots / 2;
    split_off = new Leaf();
    for (uint32_t j = split; j < kLeafSlots; ++j)
      move_entry(*leaf, j, *split_off, j - split);
    split_off->count = kLeafSlots - split;
    leaf->count = split;
    split_off->prev = leaf;
    split_off->next = leaf->next;
    if (leaf->next != nullptr)
      leaf->next->prev = split_off;
    leaf->next = split_off;
    ++leaves_;
    // Entries at or after split went to the new leaf, so the insert position follows them. With
    // split 64 the new key becomes the only entry of split_off.
    if (i >= split) {
      leaf = split_off;
      i -= split;
    }
  }
  // Shifting right moves each set along, so slot i ends with the empty set that was moved out of
  // it.
  for (uint32_t j = leaf->count; j > i; --j)
    move_entry(*leaf, j - 1, *leaf, j);
  leaf->order[i] = key.order;
  leaf->payload[i] = key.payload;
  leaf->kind[i] = key.kind;
  ++leaf->count;
  ++size_;
  // The new leaf's least key, which may be the key just added, routes to it.
  if (split_off != nullptr)
    insert_child(path, slots, split_off->key(0), split_off);
  return {leaf, i};
}

void NumberTree::erase(Position at) {
  Leaf* leaf = at.leaf;
  for (uint32_t j = at.index + 1; j < leaf->count; ++j)
    move_entry(*leaf, j, *leaf, j - 1);
  // Separators are not updated here. Removing a key only raises a leaf's true least key, so its
  // separator stays a lower bound and lookups still route correctly.
  --leaf->count;
  --size_;
  if (size_ == 0) {
    destroy();
  } else if (leaves_ > 4 && size_ * 8 < leaves_ * kLeafSlots) {
    rebuild();
  }
}

NumberTree::Leaf* NumberTree::descend(const NumberKey& key, Inner** path, uint32_t* slots) const {
  void* node = root_;
  for (uint32_t level = 0; level < height_; ++level) {
    auto* inner = static_cast<Inner*>(node);
    // upper_bound over the count - 1 separators counts the separators not above the key. A key
    // equal to a separator therefore goes to the child that separator starts: with separators 10
    // and 20, key 20 takes child 2.
    const uint32_t slot = static_cast<uint32_t>(
        std::upper_bound(inner->separators, inner->separators + inner->count - 1, key) -
        inner->separators);
    if (path != nullptr) {
      path[level] = inner;
      slots[level] = slot;
    }
    node = inner->children[slot];
  }
  return static_cast<Leaf*>(node);
}

// Adds `child`, whose least key is `separator`, right after the child that
// the descent took at the deepest level of `path`, splitting upwards.
void NumberTree::insert_child(Inner** path, const uint32_t* slots, NumberKey separator,
                              void* child) {
  for (uint32_t level = height_; level-- > 0;) {
    Inner* inner = path[level];
    const uint32_t slot = slots[level] + 1;  // where the new child goes
    if (inner->count < kInnerSlots) {
      for (uint32_t j = inner->count; j > slot; --j) {
        inner->children[j] = inner->children[j - 1];
        inner->separators[j - 1] = inner->separators[j - 2];
      }
      inner->children[slot] = child;
      inner->separators[slot - 1] = separator;
      ++inner->count;
      return;
    }
    auto* right = new Inner();
    // The new node starts with the new child alone, so `separator`, which is that child's least
    // key, is what goes up.
    if (slot == kInnerSlots) {
      // Appending: the new node starts with the new child alone.
      right->count = 1;
      right->children[0] = child;
    } else {
      void* children[kInnerSlots + 1];
      NumberKey separators[kInnerSlots];
      for (uint32_t j = 0, k = 0; j <= kInnerSlots; ++j) {
        children[j] = j == slot ? child : inner->children[k++];
      }
      for (uint32_t j = 0, k = 0; j < kInnerSlots; ++j) {
        separators[j] = j == slot - 1 ? separator : inner->separators[k++];
      }
      // The 65 children split 32 to the left and 33 to the right. The left keeps 31 separators and
      // the right takes 32. The separator between the two halves is the least key of right's first
      // child, and it moves up a level.
      const uint32_t kept = (kInnerSlots + 1) / 2;
      inner->count = kept;
      for (uint32_t j = 0; j < kept; ++j)
        inner->children[j] = children[j];
      for (uint32_t j = 0; j + 1 < kept; ++j)
        inner->separators[j] = separators[j];
      right->count = kInnerSlots + 1 - kept;
      for (uint32_t j = 0; j < right->count; ++j)
        right->children[j] = children[kept + j];
      for (uint32_t j = 0; j + 1 < right->count; ++j) {
        right->separators[j] = separators[kept + j];
      }
      separator = separators[kept - 1];
    }
    child = right;
  }
  // Every level on the path split, so a new root joins the old root and the last new node, and the
  // height grows by one.
  auto* root = new Inner();
  root->count = 2;
  root->children[0] = root_;
  root->children[1] = child;
  root->separators[0] = separator;
  root_ = root;
  ++height_;
}

// Reinserts every entry in order into a fresh, densely packed tree.
void NumberTree::rebuild() {
  // The keys arrive in ascending order, so each insert lands in the rightmost leaf, which has no
  // right sibling, and takes the append split. Every leaf of the new tree except the last ends up
  // full.
  NumberTree fresh;
  for (Position at = first(); at; at = next(at)) {
    bool created = false;
    const Position to = fresh.insert(at.leaf->key(at.index), &created);
    // Moves each set instead of copying it. The emptied old slots are freed by the move assignment
    // below.
    to.rows() = std::move(at.rows());
  }
  *this = std::move(fresh);
}

void NumberTree::destroy() {
  if (root_ != nullptr)
    destroy_node(root_, height_);
  root_ = nullptr;
  height_ = 0;
  size_ = 0;
  leaves_ = 0;
}

// Nodes carry no type tag, so levels_below alone tells whether `node` is a Leaf or an Inner.
void NumberTree::destroy_node(void* node, uint32_t levels_below) {
  if (levels_below == 0) {
    delete static_cast<Leaf*>(node);
    return;
  }
  auto* inner = static_cast<Inner*>(node);
  for (uint32_t j = 0; j < inner->count; ++j)
    destroy_node(inner->children[j], levels_below - 1);
  delete inner;
}

}  // namespace orrimund::detail

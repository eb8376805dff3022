/*
 * Maps texts to RowSets through an open-addressing hash table with linear probing, where each
 * 64-bit slot packs a 32-bit hash above a 32-bit entry id. Entries sit in fixed-size pages indexed
 * by id, and erased ids are reused from a free list. Each text is kept in a byte arena as its
 * LEB128 length followed by its bytes, packed into shared pages or, above kOwnPage, given a page
 * of its own. Erasing counts dead bytes, and the arena is rebuilt once they outweigh the live
 * ones.
 */
#include "core/filter/string_table.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace orrimund::detail {

namespace {

uint32_t hash_of(std::string_view text) {
  const size_t hash = std::hash<std::string_view>{}(text);
  // Folds the high half into the low one so that every hash bit can affect both the slot and the
  // stored 32-bit hash.
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// Arena bytes of a text: its LEB128 length, then the text.
uint64_t stored_bytes(uint64_t size) {
  // An empty text takes no arena bytes; its entry gets page kNoId.
  if (size == 0)
    return 0;
  uint64_t prefix = 1;
  // For example, a size of 200 needs two prefix bytes (200 >> 7 is 1, 200 >> 14 is 0), giving 202.
  while (size >> (7 * prefix) != 0)
    ++prefix;
  return prefix + size;
}

}  // namespace

RowSet* StringTable::find(std::string_view text) const {
  const uint64_t slot = slot_of(text, hash_of(text));
  return slot == kNoSlot ? nullptr : &entry(id_in(slots_[slot])).rows;
}

RowSet& StringTable::insert(std::string_view text, bool* created) {
  const uint32_t hash = hash_of(text);
  if (const uint64_t slot = slot_of(text, hash); slot != kNoSlot) {
    *created = false;
    return entry(id_in(slots_[slot])).rows;
  }
  *created = true;
  // Keeps the load at most 3/4. An empty table grows to 16 slots; with 16 slots, the 13th live
  // text doubles it to 32.
  if ((live_ + 1) * 4 > slots_.size() * 3)
    grow_slots();
  uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    if (ids_used_ == kNoId)
      std::abort();  // 2^32 - 1 distinct texts in one field
    // Entry pages are never moved, so references returned earlier stay valid as more pages are
    // added.
    if (ids_used_ % kEntriesPerPage == 0) {
      entry_pages_.push_back(std::make_unique<Entry[]>(kEntriesPerPage));
    }
    id = ids_used_++;
  }
  Entry& added = entry(id);
  store_text(added, text);
  place(id, hash);
  ++live_;
  return added.rows;
}

void StringTable::erase(std::string_view text) {
  // REQUIRES: text is present.
  uint64_t hole = slot_of(text, hash_of(text));
  const uint32_t id = id_in(slots_[hole]);
  Entry& removed = entry(id);
  const uint64_t bytes = stored_bytes(text.size());
  dead_bytes_ += bytes;
  live_bytes_ -= bytes;
  removed.rows = RowSet();
  free_ids_.push_back(id);
  --live_;
  // Backward-shift deletion keeps every probe sequence unbroken.
  for (uint64_t slot = (hole + 1) & mask(); slots_[slot] != kEmpty; slot = (slot + 1) & mask()) {
    const uint64_t home = hash_in(slots_[slot]) & mask();
    // The entry may fill the hole only if its home is not cyclically inside (hole, slot]. With
    // hole 3 and slot 5, home 4 stays put and home 2 moves.
    const bool movable =
        hole <= slot ? (home <= hole || home > slot) : (home <= hole && home > slot);
    if (movable) {
      slots_[hole] = slots_[slot];
      hole = slot;
    }
  }
  slots_[hole] = kEmpty;
  // Requires more than one page of dead bytes so small tables do not compact on every erase.
  if (dead_bytes_ > kTextPage && dead_bytes_ > live_bytes_)
    compact_text();
}

std::string_view StringTable::read_text(const std::vector<std::unique_ptr<char[]>>& pages,
                                        const Entry& e) {
  if (e.page == kNoId)
    return {};
  const auto* at = reinterpret_cast<const uint8_t*>(pages[e.page].get() + e.offset);
  uint64_t size = 0;
  // Bytes carry 7 bits each, lowest first; a set high bit means another byte follows.
  for (int shift = 0;; shift += 7) {
    size |= uint64_t{*at & 0x7Fu} << shift;
    if ((*at++ & 0x80) == 0)
      break;
  }
  return {reinterpret_cast<const char*>(at), size};
}

uint64_t StringTable::slot_of(std::string_view text, uint32_t hash) const {
  if (slots_.empty())
    return kNoSlot;
  for (uint64_t slot = hash & mask();; slot = (slot + 1) & mask()) {
    const uint64_t held = slots_[slot];
    if (held == kEmpty)
      return kNoSlot;
    // Comparing the stored hash first skips most text comparisons.
    if (hash_in(held) == hash && text_of(entry(id_in(held))) == text)
      return slot;
  }
}

void StringTable::place(uint32_t id, uint32_t hash) {
  uint64_t slot = hash & mask();
  while (slots_[slot] != kEmpty)
    slot = (slot + 1) & mask();
  slots_[slot] = (uint64_t{hash} << 32) | id;
}

void StringTable::grow_slots() {
  std::vector<uint64_t> old = std::move(slots_);
  // Sizes stay powers of two so mask() can wrap probes.
  slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  for (const uint64_t held : old) {
    if (held != kEmpty)
      place(id_in(held), hash_in(held));
  }
}

void StringTable::store_text(Entry& e, std::string_view text) {
  if (text.size() > UINT32_MAX)
    std::abort();  // 4 GiB metadata texts are not supported
  const uint64_t bytes = stored_bytes(text.size());
  live_bytes_ += bytes;
  if (bytes == 0) {
    e.page = kNoId;
    e.offset = 0;
    return;
  }
  if (bytes > kOwnPage) {
    text_pages_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    e.page = static_cast<uint32_t>(text_pages_.size() - 1);
    e.offset = 0;
  } else {
    // A text that does not fit starts a new shared page, and the old page's tail is left unused.
    if (fill_page_ == kNoId || fill_used_ + bytes > kTextPage) {
      text_pages_.push_back(std::make_unique_for_overwrite<char[]>(kTextPage));
      fill_page_ = static_cast<uint32_t>(text_pages_.size() - 1);
      fill_used_ = 0;
    }
    e.page = fill_page_;
    e.offset = fill_used_;
    fill_used_ += static_cast<uint32_t>(bytes);
  }
  auto* at = reinterpret_cast<uint8_t*>(text_pages_[e.page].get() + e.offset);
  uint64_t size = text.size();
  // For example, 300 is written as 0xAC, then 0x02.
  for (; size >= 0x80; size >>= 7)
    *at++ = static_cast<uint8_t>(size | 0x80);
  *at++ = static_cast<uint8_t>(size);
  std::memcpy(at, text.data(), text.size());
}

// Copies the live texts onto fresh pages once most arena bytes are dead.
void StringTable::compact_text() {
  std::vector<std::unique_ptr<char[]>> old = std::move(text_pages_);
  text_pages_.clear();
  fill_page_ = kNoId;
  fill_used_ = 0;
  live_bytes_ = 0;
  dead_bytes_ = 0;
  // Only ids still in a slot are copied, so erased texts are dropped. Reading from the old pages
  // stays possible while new ones are filled.
  for (const uint64_t held : slots_) {
    if (held == kEmpty)
      continue;
    Entry& e = entry(id_in(held));
    if (e.page == kNoId)
      continue;
    store_text(e, read_text(old, e));
  }
}

}  // namespace orrimund::detail

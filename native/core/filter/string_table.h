// StringTable: the hash table from text to row set that the metadata index
// keeps per field for its String values. Internal to the metadata index;
// other code goes through MetadataFilterIndex.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/filter/row_set.h"

namespace orrimund::detail {

// A hash table from text to RowSet. Texts live in an arena of 64 KiB pages
// (long ones on pages of their own), each behind its length as a LEB128
// varint, so that an entry is a page, an offset and its rows. The table
// is probed linearly; each slot holds an entry id beside the text's 32-bit
// hash, so that a probe reads an entry only when the hashes agree. Lookup
// only: no result depends on the table's order.
//
// The table owns its texts and sets; it moves but does not copy. A text of
// 4 GiB or more, or more than 2^32 - 1 distinct texts at once, abort. Const
// methods are safe to call from several threads at once; insert and erase
// need exclusive access, and invalidate the pointers and references that
// find and insert returned.
class StringTable {
 public:
  // The set of `text`, or nullptr when the table does not hold it.
  RowSet* find(std::string_view text) const;

  // The set of `text`, added empty if absent; sets *created to whether it
  // was. REQUIRES: `created` is not null.
  RowSet& insert(std::string_view text, bool* created);

  // Drops `text` and reclaims its arena bytes once most of the arena is dead.
  // REQUIRES: `text` is present and its set is empty.
  void erase(std::string_view text);

 private:
  struct Entry {
    uint32_t page = kNoId;  // kNoId for the empty text
    uint32_t offset = 0;
    RowSet rows;
  };
  static constexpr uint32_t kNoId = UINT32_MAX;
  static constexpr uint64_t kEmpty = UINT64_MAX;
  static constexpr uint64_t kNoSlot = UINT64_MAX;
  static constexpr uint32_t kEntriesPerPage = 1024;
  static constexpr uint32_t kTextPage = 64 * 1024;
  static constexpr uint32_t kOwnPage = 4 * 1024;  // longer texts get a page of their own

  static uint32_t id_in(uint64_t slot) { return static_cast<uint32_t>(slot); }
  static uint32_t hash_in(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  uint64_t mask() const { return slots_.size() - 1; }
  Entry& entry(uint32_t id) const {
    return entry_pages_[id / kEntriesPerPage][id % kEntriesPerPage];
  }
  std::string_view text_of(const Entry& e) const { return read_text(text_pages_, e); }
  static std::string_view read_text(const std::vector<std::unique_ptr<char[]>>& pages,
                                    const Entry& e);

  uint64_t slot_of(std::string_view text, uint32_t hash) const;
  void place(uint32_t id, uint32_t hash);
  void grow_slots();
  void store_text(Entry& e, std::string_view text);
  void compact_text();

  std::vector<std::unique_ptr<Entry[]>> entry_pages_;
  uint32_t ids_used_ = 0;
  std::vector<uint32_t> free_ids_;
  uint64_t live_ = 0;
  std::vector<uint64_t> slots_;  // hash << 32 | id; a power of two in size, at most 3/4 full
  std::vector<std::unique_ptr<char[]>> text_pages_;
  uint32_t fill_page_ = kNoId;
  uint32_t fill_used_ = 0;
  uint64_t live_bytes_ = 0;
  uint64_t dead_bytes_ = 0;
};

}  // namespace orrimund::detail

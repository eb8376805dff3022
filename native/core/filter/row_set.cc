/*
 * Implements RowSet, a sorted set of 64-bit rows kept in one of three forms. capacity_ tells them
 * apart: at 0, up to two rows sit inline; kLargeTag marks the large form; any other value is the
 * slot count of a sorted heap array of up to kSmallMax 32-bit rows. The large form splits rows
 * into chunks by their upper bits, and each chunk holds the low 16 bits as a sorted array or a
 * 2^16-bit bitmap. Insert and erase move a set between forms with hysteresis, and chunks switch
 * between array and bitmap the same way. Set operations pick a path for each pair of forms and
 * build their results through RowSetBuilder, whose finish chooses the small form whenever the
 * result fits.
 */
#include "core/filter/row_set.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace orrimund {

namespace {

// The number of rows held inside the object itself while capacity_ is 0.
constexpr uint32_t kInlineRows = 2;
constexpr uint32_t kSmallMax = 4096;     // a small array past this becomes chunked
// Promotion and demotion use different thresholds, so that a set hovering near one size does not
// switch form on every insert and erase.
constexpr uint32_t kSmallDemote = 2048;  // a chunked set at or below this becomes small
constexpr uint32_t kArrayMax = 4096;     // a chunk array past this becomes a bitmap
constexpr uint32_t kArrayDemote = 2048;  // a bitmap at or below this becomes an array
// One chunk covers 2^16 rows, so its bitmap is 1024 words of 64 bits, 8 KiB.
constexpr uint32_t kBitmapWords = 1024;  // 2^16 bits
constexpr uint64_t kLowMask = 0xFFFF;
// Small forms store rows as uint32_t, so any row above this forces the large form.
constexpr uint64_t kMaxSmallRow = UINT32_MAX;

// Out of memory is fatal in the core, as it is for std::string and friends.
void* reallocate(void* block, size_t bytes) {
  void* result = std::realloc(block, bytes);
  if (result == nullptr)
    std::abort();
  return result;
}

// Slots to allocate for at least `needed` elements: half again the current
// capacity, rounded up so that the block fills its malloc granules (16-byte
// granules with an 8-byte header, 24 usable bytes at least).
uint32_t grown_capacity(uint32_t current, uint32_t needed, uint32_t element_bytes, uint32_t limit) {
  // Example for 4-byte rows growing from 0 to 3 slots: target 3 is 12 bytes; adding the 8-byte
  // header and rounding gives 32, and minus 8 leaves 24, so 6 slots. For 2-byte lows growing from
  // 64 to 65: target 96 is 192 bytes, rounding gives 208, minus 8 leaves 200, so 100 slots. The
  // clamp keeps the result between `needed` and `limit`.
  const uint64_t target = std::max<uint64_t>(needed, uint64_t{current} + current / 2);
  const uint64_t bytes =
      std::max<uint64_t>(((target * element_bytes + 8 + 15) & ~uint64_t{15}) - 8, 24);
  return static_cast<uint32_t>(std::clamp<uint64_t>(bytes / element_bytes, needed, limit));
}

// Baseline x86-64 has neither POPCNT nor TZCNT, so the two bit loops below
// also come as x86-64-v3 clones, chosen at load time where the processor has
// them.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
uint32_t popcount_words(const uint64_t* words) {
  // Counts the members of one chunk bitmap. The builder uses this count to choose between array
  // and bitmap.
  uint32_t count = 0;
  for (uint32_t w = 0; w < kBitmapWords; ++w)
    count += std::popcount(words[w]);
  return count;
}

// Writes the set bits of a chunk bitmap as ascending lows; returns how many.
// Four positions are written per word whatever its bits, and the output
// advances by the word's count: few words hold more than four members, so
// the loop rarely branches on data. REQUIRES: `lows` has room for the count
// plus 4.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
uint32_t extract_lows_padded(const uint64_t* words, uint16_t* lows) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < kBitmapWords; ++w) {
    uint64_t bits = words[w];
    const auto count = static_cast<uint32_t>(std::popcount(bits));
    const auto base = static_cast<uint16_t>(w * 64);
    // Once a word runs out of bits, countr_zero returns 64, which the mask turns into 0. Those
    // spare writes land at n + count or later, and the next word overwrites them. Example: a word
    // with bits 3 and 9 writes base+3, base+9, base, base and advances n by 2.
    for (uint32_t j = 0; j < 4; ++j) {
      lows[n + j] = static_cast<uint16_t>(base + (std::countr_zero(bits) & 63));
      bits &= bits - 1;
    }
    // Only words with more than four members reach this loop. `bits` is never zero here, so no
    // mask is needed.
    for (uint32_t j = 4; j < count; ++j) {
      lows[n + j] = static_cast<uint16_t>(base + std::countr_zero(bits));
      bits &= bits - 1;
    }
    n += count;
  }
  return n;
}

// REQUIRES: the bitmap has at most kArrayMax members.
uint32_t extract_lows(const uint64_t* words, uint16_t* lows) {
  // The padded scratch lives on the stack, so `lows` needs room only for the members and not for
  // the four spare writes.
  uint16_t padded[kArrayMax + 4];
  const uint32_t n = extract_lows_padded(words, padded);
  std::memcpy(lows, padded, size_t{n} * 2);
  return n;
}

// One 2^16-row chunk of a large set: the low 16 bits of its rows, as a sorted
// array or as a bitmap.
struct Chunk {
  uint64_t key = 0;       // row >> 16
  uint32_t count = 0;     // members, never 0 inside a set
  uint32_t capacity = 0;  // array slots; 0 marks a bitmap
  void* data = nullptr;

  Chunk() = default;
  // Allocates the full capacity but copies only the members; a bitmap copies all 1024 words.
  Chunk(const Chunk& other) : key(other.key), count(other.count), capacity(other.capacity) {
    data = reallocate(nullptr, other.bytes());
    std::memcpy(data, other.data, other.is_bitmap() ? kBitmapWords * 8 : size_t{count} * 2);
  }
  // The moved-from chunk keeps no block, so its destructor frees nothing.
  Chunk(Chunk&& other) noexcept
      : key(other.key), count(other.count), capacity(other.capacity), data(other.data) {
    other.data = nullptr;
    other.count = 0;
  }
  // Takes its argument by value, so one operator serves both copy and move. The swap hands the old
  // block to `other`, whose destructor frees it.
  Chunk& operator=(Chunk other) noexcept {
    std::swap(key, other.key);
    std::swap(count, other.count);
    std::swap(capacity, other.capacity);
    std::swap(data, other.data);
    return *this;
  }
  ~Chunk() { std::free(data); }

  // grown_capacity never yields fewer than 24 bytes' worth of slots, so an array always has at
  // least 12 slots and a zero capacity can only mean a bitmap.
  bool is_bitmap() const { return capacity == 0; }
  uint16_t* lows() const { return static_cast<uint16_t*>(data); }
  uint64_t* words() const { return static_cast<uint64_t*>(data); }
  size_t bytes() const { return is_bitmap() ? kBitmapWords * 8 : size_t{capacity} * 2; }

  // The capacity comes from grown_capacity, which leaves spare slots for later inserts. `lows`
  // must be ascending, because contains and insert binary-search them.
  static Chunk array(uint64_t key, const uint16_t* lows, uint32_t count) {
    Chunk chunk;
    chunk.key = key;
    chunk.count = count;
    chunk.capacity = grown_capacity(0, count, 2, kArrayMax);
    chunk.data = reallocate(nullptr, chunk.bytes());
    std::memcpy(chunk.data, lows, size_t{count} * 2);
    return chunk;
  }
  // Leaves capacity at 0, which marks the chunk as a bitmap. `count` is taken as given and must
  // equal the number of set bits in the words.
  static Chunk bitmap(uint64_t key, const uint64_t* words, uint32_t count) {
    Chunk chunk;
    chunk.key = key;
    chunk.count = count;
    chunk.data = reallocate(nullptr, kBitmapWords * 8);
    std::memcpy(chunk.data, words, kBitmapWords * 8);
    return chunk;
  }

  bool contains(uint16_t low) const {
    if (is_bitmap())
      return (words()[low >> 6] >> (low & 63)) & 1;
    return std::binary_search(lows(), lows() + count, low);
  }

  // Runs when an array of kArrayMax members takes one more. At 4096 lows of 2 bytes an array
  // already matches the bitmap's 8 KiB, so past that point the bitmap is the smaller form.
  void to_bitmap() {
    auto* bits = static_cast<uint64_t*>(reallocate(nullptr, kBitmapWords * 8));
    std::memset(bits, 0, kBitmapWords * 8);
    for (uint32_t i = 0; i < count; ++i)
      bits[lows()[i] >> 6] |= uint64_t{1} << (lows()[i] & 63);
    std::free(data);
    data = bits;
    capacity = 0;
  }

  // Runs from erase once a bitmap falls to kArrayDemote members, so extract_lows's limit of
  // kArrayMax members holds.
  void to_array() {
    const uint32_t slots = grown_capacity(0, count, 2, kArrayMax);
    auto* array = static_cast<uint16_t*>(reallocate(nullptr, size_t{slots} * 2));
    extract_lows(words(), array);
    std::free(data);
    data = array;
    capacity = slots;
  }

  bool insert(uint16_t low) {
    if (is_bitmap()) {
      uint64_t& word = words()[low >> 6];
      const uint64_t bit = uint64_t{1} << (low & 63);
      if (word & bit)
        return false;
      word |= bit;
      ++count;
      return true;
    }
    uint16_t* array = lows();
    uint32_t position = count;
    // A low above the last member is appended without a search, which is the case for every insert
    // that arrives in ascending order.
    if (count != 0 && array[count - 1] >= low) {
      position = static_cast<uint32_t>(std::lower_bound(array, array + count, low) - array);
      if (array[position] == low)
        return false;
    }
    if (count == capacity) {
      // A full array at kArrayMax converts to a bitmap and retries, so an array never holds more
      // than 4096 lows.
      if (count == kArrayMax) {
        to_bitmap();
        return insert(low);
      }
      capacity = grown_capacity(capacity, count + 1, 2, kArrayMax);
      data = reallocate(data, bytes());
      array = lows();
    }
    std::memmove(array + position + 1, array + position, size_t{count - position} * 2);
    array[position] = low;
    ++count;
    return true;
  }

  bool erase(uint16_t low) {
    if (is_bitmap()) {
      uint64_t& word = words()[low >> 6];
      const uint64_t bit = uint64_t{1} << (low & 63);
      if (!(word & bit))
        return false;
      word &= ~bit;
      // Converting back at 2048 rather than 4096 leaves a 2048-member gap, so a chunk near one
      // count does not flip between forms on each insert and erase.
      if (--count <= kArrayDemote)
        to_array();
      return true;
    }
    uint16_t* array = lows();
    uint16_t* found = std::lower_bound(array, array + count, low);
    if (found == array + count || *found != low)
      return false;
    std::memmove(found, found + 1, static_cast<size_t>(array + count - found - 1) * 2);
    --count;
    // Shrinks once at most a quarter of the slots are used and there are more than 64. Example:
    // capacity 400 falling to 100 members reallocates to 100 slots, 200 bytes. An emptied array is
    // left as it is for RowSet::erase, which removes the chunk.
    if (count > 0 && count * 4 <= capacity && capacity > 64) {
      capacity = grown_capacity(0, count, 2, kArrayMax);
      data = reallocate(data, bytes());
    }
    return true;
  }

  uint16_t first_low() const {
    if (!is_bitmap())
      return lows()[0];
    // The word scan has no bound and stops at the first nonzero word, so it relies on the chunk
    // never being empty.
    uint32_t w = 0;
    while (words()[w] == 0)
      ++w;
    return static_cast<uint16_t>(w * 64 + std::countr_zero(words()[w]));
  }
  uint16_t last_low() const {
    if (!is_bitmap())
      return lows()[count - 1];
    uint32_t w = kBitmapWords - 1;
    while (words()[w] == 0)
      --w;
    return static_cast<uint16_t>(w * 64 + 63 - std::countl_zero(words()[w]));
  }
};

// Sorted-array intersection and difference of chunk lows. Short pairs merge;
// one side far longer than the other is searched by galloping; otherwise the
// second side's bits are set in `scratch` (a zeroed-on-use bitmap) and the
// first side probes them, which avoids the merge's chain of dependent loads.
constexpr uint32_t kMergeMax = 128;

// Sorted lows visit each word in one run, so a word's bits gather in a
// register and are only stored, never reloaded: no chain through memory.
void set_bits(const uint16_t* lows, uint32_t count, uint64_t* scratch) {
  // Zeroes all 8 KiB first, since the loop writes only the words that hold a low.
  std::memset(scratch, 0, kBitmapWords * 8);
  uint64_t word = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t w = lows[i] >> 6;
    // The mask is all ones when this low falls in the previous low's word and zero otherwise, so
    // each new word starts from just its own bit. `at` starts at 0 with `word` at 0, so the first
    // low needs no special case.
    word = (word & (uint64_t{0} - (w == at))) | uint64_t{1} << (lows[i] & 63);
    at = w;
    scratch[w] = word;
  }
}
bool has_bit(const uint64_t* words, uint16_t low) {
  return (words[low >> 6] >> (low & 63)) & 1;
}

uint32_t intersect_lows(const uint16_t* a, uint32_t n, const uint16_t* b, uint32_t m, uint16_t* out,
                        uint64_t* scratch) {
  // Swapping makes `a` the shorter side, which intersection permits because it is symmetric.
  if (n > m)
    return intersect_lows(b, m, a, n, out, scratch);
  uint32_t k = 0;
  // When b has more than 32 lows for each low of a, every a[i] is found by binary search in the
  // part of b not yet passed, and that part only shrinks. With 3 lows against 1000, this costs
  // three searches instead of a merge over 1003.
  if (uint64_t{n} * 32 < m) {
    const uint16_t* from = b;
    for (uint32_t i = 0; i < n; ++i) {
      from = std::lower_bound(from, b + m, a[i]);
      if (from == b + m)
        break;
      if (*from == a[i])
        out[k++] = a[i];
    }
  } else if (n + m > kMergeMax) {
    set_bits(b, m, scratch);
    for (uint32_t i = 0; i < n; ++i) {
      // Writes a[i] every time and advances k only on a hit, which avoids a branch per low.
      // Because k never passes i, the writes stay within the first n slots of `out`.
      out[k] = a[i];
      k += has_bit(scratch, a[i]);
    }
  } else {
    k = static_cast<uint32_t>(std::set_intersection(a, a + n, b, b + m, out) - out);
  }
  return k;
}

uint32_t subtract_lows(const uint16_t* a, uint32_t n, const uint16_t* b, uint32_t m, uint16_t* out,
                       uint64_t* scratch) {
  // No swap here, because a difference depends on which side is subtracted.
  uint32_t k = 0;
  if (uint64_t{n} * 32 < m) {
    const uint16_t* from = b;
    for (uint32_t i = 0; i < n; ++i) {
      from = std::lower_bound(from, b + m, a[i]);
      if (from == b + m || *from != a[i])
        out[k++] = a[i];
    }
  } else if (n + m > kMergeMax) {
    set_bits(b, m, scratch);
    for (uint32_t i = 0; i < n; ++i) {
      out[k] = a[i];
      k += !has_bit(scratch, a[i]);
    }
  } else {
    k = static_cast<uint32_t>(std::set_difference(a, a + n, b, b + m, out) - out);
  }
  return k;
}

}  // namespace

struct RowSet::Large {
  uint64_t cardinality = 0;
  std::vector<Chunk> chunks;  // ascending keys, none empty

  // The index of the chunk with `key`, or where it would go.
  size_t position(uint64_t key) const {
    if (!chunks.empty() && chunks.back().key <= key) {
      return chunks.back().key == key ? chunks.size() - 1 : chunks.size();
    }
    return static_cast<size_t>(
        std::lower_bound(chunks.begin(), chunks.end(), key,
                         [](const Chunk& chunk, uint64_t k) { return chunk.key < k; }) -
        chunks.begin());
  }
  const Chunk* find(uint64_t key) const {
    const size_t i = position(key);
    return i < chunks.size() && chunks[i].key == key ? &chunks[i] : nullptr;
  }
};

// Assembles a set from chunks given in ascending key order; the result takes
// the small form when it fits.
class RowSetBuilder {
 public:
  // Chunks must arrive nonempty and in ascending key order. append itself checks neither, which is
  // why append_lows and append_words drop empty input first.
  void append(Chunk chunk) {
    cardinality_ += chunk.count;
    chunks_.push_back(std::move(chunk));
  }
  void append_lows(uint64_t key, const uint16_t* lows, uint32_t count) {
    if (count == 0)
      return;
    // Up to kArrayMax lows stay an array, and more are set into a bitmap, the same limit
    // Chunk::insert uses.
    if (count <= kArrayMax) {
      append(Chunk::array(key, lows, count));
      return;
    }
    std::vector<uint64_t> words(kBitmapWords, 0);
    for (uint32_t i = 0; i < count; ++i)
      words[lows[i] >> 6] |= uint64_t{1} << (lows[i] & 63);
    append(Chunk::bitmap(key, words.data(), count));
  }
  void append_words(uint64_t key, const uint64_t* words) {
    const uint32_t count = popcount_words(words);
    if (count == 0)
      return;
    if (count > kArrayMax) {
      append(Chunk::bitmap(key, words, count));
      return;
    }
    Chunk chunk;
    chunk.key = key;
    chunk.count = count;
    chunk.capacity = grown_capacity(0, count, 2, kArrayMax);
    chunk.data = reallocate(nullptr, chunk.bytes());
    extract_lows(words, chunk.lows());
    append(std::move(chunk));
  }

  RowSet finish() {
    RowSet set;
    if (cardinality_ == 0)
      return set;
    // The small form needs every row to fit in 32 bits, which holds when the last chunk's key is
    // at most 0xFFFF. The limit here is kSmallMax, not kSmallDemote, so an operation returning
    // 3000 rows comes out small, while erasing a large set down to 3000 rows keeps it large.
    if (cardinality_ <= kSmallMax && chunks_.back().key <= (kMaxSmallRow >> 16)) {
      std::vector<uint32_t> rows;
      rows.reserve(cardinality_);
      for (const Chunk& chunk : chunks_)
        append_rows(chunk, rows);
      return RowSet::from_sorted_small(rows.data(), rows.size());
    }
    set.large_ = new RowSet::Large{cardinality_, std::move(chunks_)};
    set.capacity_ = RowSet::kLargeTag;
    return set;
  }

  // Any ascending, duplicate-free rows.
  static RowSet from_sorted(std::span<const uint64_t> rows) {
    if (rows.empty())
      return RowSet();
    // Rows that fit the small form are narrowed directly. Otherwise they are grouped into one run
    // of lows per key.
    if (rows.size() <= kSmallMax && rows.back() <= kMaxSmallRow) {
      std::vector<uint32_t> narrow(rows.begin(), rows.end());
      return RowSet::from_sorted_small(narrow.data(), narrow.size());
    }
    RowSetBuilder builder;
    std::vector<uint16_t> lows;
    for (size_t i = 0; i < rows.size();) {
      const uint64_t key = rows[i] >> 16;
      lows.clear();
      for (; i < rows.size() && rows[i] >> 16 == key; ++i) {
        lows.push_back(static_cast<uint16_t>(rows[i] & kLowMask));
      }
      builder.append_lows(key, lows.data(), static_cast<uint32_t>(lows.size()));
    }
    return builder.finish();
  }

  static void append_rows(const Chunk& chunk, std::vector<uint32_t>& rows) {
    // base fits 32 bits because callers only pass chunks whose key is at most 0xFFFF.
    const auto base = static_cast<uint32_t>(chunk.key << 16);
    if (!chunk.is_bitmap()) {
      for (uint32_t i = 0; i < chunk.count; ++i)
        rows.push_back(base | chunk.lows()[i]);
      return;
    }
    for (uint32_t w = 0; w < kBitmapWords; ++w) {
      for (uint64_t bits = chunk.words()[w]; bits != 0; bits &= bits - 1) {
        rows.push_back(base + w * 64 + std::countr_zero(bits));
      }
    }
  }

 private:
  uint64_t cardinality_ = 0;
  std::vector<Chunk> chunks_;
};

// Copies by form: inline rows directly, the large form chunk by chunk through Chunk's copy
// constructor, and a heap array at the same capacity.
RowSet::RowSet(const RowSet& other) : size_(other.size_), capacity_(other.capacity_) {
  if (other.capacity_ == 0) {
    inline_[0] = other.inline_[0];
    inline_[1] = other.inline_[1];
  } else if (other.is_large()) {
    large_ = new Large(*other.large_);
  } else {
    small_ = static_cast<uint32_t*>(reallocate(nullptr, size_t{capacity_} * 4));
    std::memcpy(small_, other.small_, size_t{size_} * 4);
  }
}

RowSet::RowSet(RowSet&& other) noexcept {
  take(other);
}

RowSet& RowSet::operator=(const RowSet& other) {
  // Builds a copy first and then move-assigns it, so the form handling lives only in the copy
  // constructor and take.
  if (this != &other)
    *this = RowSet(other);
  return *this;
}

RowSet& RowSet::operator=(RowSet&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

// Moves other's contents into this (which holds nothing) and empties other.
void RowSet::take(RowSet& other) noexcept {
  size_ = other.size_;
  capacity_ = other.capacity_;
  if (capacity_ == 0) {
    inline_[0] = other.inline_[0];
    inline_[1] = other.inline_[1];
  } else if (is_large()) {
    large_ = other.large_;
  } else {
    small_ = other.small_;
  }
  // Resetting capacity_ to 0 leaves `other` as an empty inline set, so its destructor frees
  // nothing.
  other.size_ = 0;
  other.capacity_ = 0;
}

RowSet::~RowSet() {
  release();
}

// Afterwards capacity_ is 0, so the old small_ or large_ pointer is no longer read.
void RowSet::release() {
  if (is_large()) {
    delete large_;
  } else if (capacity_ != 0) {
    std::free(small_);
  }
  size_ = 0;
  capacity_ = 0;
}

RowSet RowSet::from_sorted_small(const uint32_t* rows, size_t count) {
  RowSet set;
  // Two rows or fewer stay inline. More rows go to a heap array sized by grown_capacity, so 3 rows
  // get 6 slots.
  if (count > kInlineRows) {
    set.capacity_ = grown_capacity(0, static_cast<uint32_t>(count), 4, kSmallMax);
    set.small_ = static_cast<uint32_t*>(reallocate(nullptr, size_t{set.capacity_} * 4));
  }
  if (count > 0)
    std::memcpy(set.capacity_ == 0 ? set.inline_ : set.small_, rows, count * 4);
  set.size_ = static_cast<uint32_t>(count);
  return set;
}

// The chunks are built from small_data() before release frees that array, so the order of steps
// matters. A small set holds at most kSmallMax rows, so every chunk is an array within kArrayMax.
void RowSet::promote() {
  auto* large = new Large;
  const uint32_t* rows = small_data();
  std::vector<uint16_t> lows;
  for (uint32_t i = 0; i < size_;) {
    const uint64_t key = rows[i] >> 16;
    lows.clear();
    for (; i < size_ && rows[i] >> 16 == key; ++i)
      lows.push_back(static_cast<uint16_t>(rows[i]));
    large->chunks.push_back(Chunk::array(key, lows.data(), static_cast<uint32_t>(lows.size())));
  }
  large->cardinality = size_;
  release();
  large_ = large;
  capacity_ = kLargeTag;
}

void RowSet::demote_if_small() {
  // Stays large above kSmallDemote members, or when some row needs more than 32 bits, which shows
  // as a last chunk key above 0xFFFF.
  if (!is_large() || large_->cardinality > kSmallDemote ||
      large_->chunks.back().key > (kMaxSmallRow >> 16)) {
    return;
  }
  std::vector<uint32_t> rows;
  rows.reserve(large_->cardinality);
  for (const Chunk& chunk : large_->chunks)
    RowSetBuilder::append_rows(chunk, rows);
  *this = from_sorted_small(rows.data(), rows.size());
}

bool RowSet::insert(uint64_t row) {
  if (!is_large()) {
    if (row <= kMaxSmallRow) {
      const auto narrow = static_cast<uint32_t>(row);
      uint32_t* rows = capacity_ == 0 ? inline_ : small_;
      uint32_t position = size_;
      // A row above the last one is appended without a search.
      if (size_ != 0 && rows[size_ - 1] >= narrow) {
        position = static_cast<uint32_t>(std::lower_bound(rows, rows + size_, narrow) - rows);
        // A duplicate returns false before any growth or promotion happens.
        if (rows[position] == narrow)
          return false;
      }
      const uint32_t slots = capacity_ == 0 ? kInlineRows : capacity_;
      // Inserts in place while there is a free slot or the array can still grow. Once a full array
      // reaches 4096 rows it falls through to promote, and so does a row above 32 bits, even into
      // an empty set.
      if (size_ < slots || size_ < kSmallMax) {
        if (size_ == slots) {
          // Leaving the inline slots for the heap: 2 rows growing to 3 get a 6-slot block.
          const uint32_t grown = grown_capacity(slots, size_ + 1, 4, kSmallMax);
          if (capacity_ == 0) {
            auto* heap = static_cast<uint32_t*>(reallocate(nullptr, size_t{grown} * 4));
            std::memcpy(heap, inline_, size_t{size_} * 4);
            small_ = heap;
          } else {
            small_ = static_cast<uint32_t*>(reallocate(small_, size_t{grown} * 4));
          }
          capacity_ = grown;
          rows = small_;
        }
        std::memmove(rows + position + 1, rows + position, size_t{size_ - position} * 4);
        rows[position] = narrow;
        ++size_;
        return true;
      }
    }
    // After promotion the row is added by the large path below.
    promote();
  }
  std::vector<Chunk>& chunks = large_->chunks;
  const uint64_t key = row >> 16;
  const auto low = static_cast<uint16_t>(row & kLowMask);
  const size_t i = large_->position(key);
  if (i == chunks.size() || chunks[i].key != key) {
    // A row with a new key starts a one-element array chunk, placed so that the keys stay
    // ascending.
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(i), Chunk::array(key, &low, 1));
  } else if (!chunks[i].insert(low)) {
    return false;
  }
  ++large_->cardinality;
  return true;
}

bool RowSet::erase(uint64_t row) {
  if (!is_large()) {
    // A small set holds only 32-bit rows, so a larger row cannot be a member.
    if (row > kMaxSmallRow)
      return false;
    uint32_t* rows = capacity_ == 0 ? inline_ : small_;
    uint32_t* found = std::lower_bound(rows, rows + size_, static_cast<uint32_t>(row));
    if (found == rows + size_ || *found != row)
      return false;
    std::memmove(found, found + 1, static_cast<size_t>(rows + size_ - found - 1) * 4);
    --size_;
    // Two rows or fewer go back inline. They are copied out before the heap block is freed.
    if (capacity_ != 0 && size_ <= kInlineRows) {
      const uint32_t kept[2] = {rows[0], rows[1]};
      std::free(small_);
      capacity_ = 0;
      inline_[0] = kept[0];
      inline_[1] = kept[1];
    } else if (capacity_ > 64 && size_ * 4 <= capacity_) {
      capacity_ = grown_capacity(0, size_, 4, kSmallMax);
      small_ = static_cast<uint32_t*>(reallocate(small_, size_t{capacity_} * 4));
    }
    return true;
  }
  std::vector<Chunk>& chunks = large_->chunks;
  const size_t i = large_->position(row >> 16);
  if (i == chunks.size() || chunks[i].key != row >> 16)
    return false;
  if (!chunks[i].erase(static_cast<uint16_t>(row & kLowMask)))
    return false;
  // Dropping an emptied chunk keeps every chunk nonempty, which first_low, last_low and finish's
  // single-chunk checks rely on.
  if (chunks[i].count == 0)
    chunks.erase(chunks.begin() + static_cast<ptrdiff_t>(i));
  // An emptied large set becomes the empty inline form instead of a large form with no chunks,
  // because demote_if_small and max_row read chunks.back().
  if (--large_->cardinality == 0) {
    release();
  } else {
    demote_if_small();
  }
  return true;
}

bool RowSet::contains(uint64_t row) const {
  if (!is_large()) {
    if (row > kMaxSmallRow)
      return false;
    const uint32_t* rows = small_data();
    return std::binary_search(rows, rows + size_, static_cast<uint32_t>(row));
  }
  const Chunk* chunk = large_->find(row >> 16);
  return chunk != nullptr && chunk->contains(static_cast<uint16_t>(row & kLowMask));
}

uint64_t RowSet::size() const {
  return is_large() ? large_->cardinality : size_;
}

// REQUIRES (both): not empty.
uint64_t RowSet::min_row() const {
  if (!is_large())
    return small_data()[0];
  const Chunk& chunk = large_->chunks.front();
  return (chunk.key << 16) | chunk.first_low();
}
uint64_t RowSet::max_row() const {
  if (!is_large())
    return small_data()[size_ - 1];
  const Chunk& chunk = large_->chunks.back();
  return (chunk.key << 16) | chunk.last_low();
}

void RowSet::visit(BatchFn fn, void* context) const {
  // Hands rows to fn in ascending order, 256 at a time, from a stack buffer that is refilled after
  // each call, so fn must copy any rows it keeps. The last partial batch is flushed after the
  // loops, and an empty set makes no call.
  constexpr size_t kBatch = 256;
  uint64_t batch[kBatch];
  size_t n = 0;
  auto push = [&](uint64_t row) {
    batch[n++] = row;
    if (n == kBatch) {
      fn(context, batch, n);
      n = 0;
    }
  };
  if (!is_large()) {
    const uint32_t* rows = small_data();
    for (uint32_t i = 0; i < size_; ++i)
      push(rows[i]);
  } else {
    for (const Chunk& chunk : large_->chunks) {
      const uint64_t base = chunk.key << 16;
      if (!chunk.is_bitmap()) {
        for (uint32_t i = 0; i < chunk.count; ++i)
          push(base | chunk.lows()[i]);
        continue;
      }
      for (uint32_t w = 0; w < kBitmapWords; ++w) {
        for (uint64_t bits = chunk.words()[w]; bits != 0; bits &= bits - 1) {
          push(base + w * 64 + std::countr_zero(bits));
        }
      }
    }
  }
  if (n != 0)
    fn(context, batch, n);
}

std::vector<uint64_t> RowSet::to_vector() const {
  std::vector<uint64_t> rows;
  rows.reserve(size());
  for_each([&rows](uint64_t row) { rows.push_back(row); });
  return rows;
}

bool operator==(const RowSet& a, const RowSet& b) {
  // Equal sets can be in different forms: a 3000-row set is small when an operation builds it and
  // large when erases shrink it from a bigger set. So contents are compared, and the size check
  // comes first to skip building vectors when the sizes differ.
  return a.size() == b.size() && a.to_vector() == b.to_vector();
}

RowSet RowSet::unite(std::span<const RowSet* const> sets) {
  std::vector<const RowSet*> inputs;
  uint64_t total = 0;
  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
  for (const RowSet* set : sets) {
    // Empty inputs are dropped, and a single remaining input is returned as a copy.
    if (set->empty())
      continue;
    inputs.push_back(set);
    total += set->size();
    lowest = std::min(lowest, set->min_row());
    highest = std::max(highest, set->max_row());
  }
  if (inputs.empty())
    return RowSet();
  if (inputs.size() == 1)
    return *inputs[0];

  // Many rows per chunk: OR every input, one after the other, into per-chunk
  // bitmaps allocated on first touch. (One flat bitmap would exceed malloc's
  // mmap threshold at a million rows and pay page faults on every query.)
  const uint64_t first_key = lowest >> 16;
  const uint64_t span = (highest >> 16) - first_key + 1;
  // The dense path runs when there are at least 64 input rows for each chunk key between the
  // lowest and highest row. Rows from 0 to 200000 span keys 0 to 3, so 256 rows in total take it.
  // total counts a row once for each input that holds it.
  if (total > 64 && total / 64 >= span) {
    std::vector<std::unique_ptr<uint64_t[]>> blocks(span);
    auto block = [&](uint64_t key) {
      std::unique_ptr<uint64_t[]>& words = blocks[key - first_key];
      if (words == nullptr)
        words = std::make_unique<uint64_t[]>(kBitmapWords);
      return words.get();
    };
    for (const RowSet* set : inputs) {
      if (!set->is_large()) {
        const uint32_t* rows = set->small_data();
        uint64_t key = UINT64_MAX;
        uint64_t* words = nullptr;
        for (uint32_t i = 0; i < set->size_; ++i) {
          // A small set's rows are ascending, so the block is looked up again only when the upper
          // bits change.
          if (rows[i] >> 16 != key) {
            key = rows[i] >> 16;
            words = block(key);
          }
          // (row >> 6) & 1023 picks the word within the chunk and row & 63 the bit.
          words[(rows[i] >> 6) & 1023] |= uint64_t{1} << (rows[i] & 63);
        }
        continue;
      }
      for (const Chunk& chunk : set->large_->chunks) {
        uint64_t* words = block(chunk.key);
        if (chunk.is_bitmap()) {
          for (uint32_t w = 0; w < kBitmapWords; ++w)
            words[w] |= chunk.words()[w];
        } else {
          for (uint32_t j = 0; j < chunk.count; ++j) {
            words[chunk.lows()[j] >> 6] |= uint64_t{1} << (chunk.lows()[j] & 63);
          }
        }
      }
    }
    RowSetBuilder builder;
    // Walking the blocks by index feeds the builder ascending keys, and keys that no row touched
    // are skipped.
    for (uint64_t i = 0; i < span; ++i) {
      if (blocks[i] != nullptr)
        builder.append_words(first_key + i, blocks[i].get());
    }
    return builder.finish();
  }

  // Few or widely spread rows: gather and sort.
  std::vector<uint64_t> rows;
  rows.reserve(total);
  for (const RowSet* set : inputs)
    set->for_each([&rows](uint64_t row) { rows.push_back(row); });
  // Inputs may share rows, so the sort is followed by removing duplicates, as from_sorted
  // requires.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return RowSetBuilder::from_sorted(rows);
}

namespace {

// Members of `probe` (small form) that `set` contains (keep == true) or lacks.
template <typename Contains>
std::vector<uint32_t> filter_rows(const uint32_t* rows, uint32_t count, bool keep,
                                  Contains&& contains) {
  std::vector<uint32_t> out;
  // Reserves for the case where every row is kept.
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (contains(rows[i]) == keep)
      out.push_back(rows[i]);
  }
  return out;
}

void intersect_chunks(const Chunk& x, const Chunk& y, RowSetBuilder& out, uint16_t* lows,
                      uint64_t* words) {
  // Both chunks share x.key. `lows` holds kArrayMax entries, which is enough because an
  // intersection involving an array is no larger than that array. `words` holds the AND of two
  // bitmaps or serves as intersect_lows's scratch.
  if (x.is_bitmap() && y.is_bitmap()) {
    for (uint32_t w = 0; w < kBitmapWords; ++w)
      words[w] = x.words()[w] & y.words()[w];
    // append_words recounts the result, picks array or bitmap, and drops it when empty.
    out.append_words(x.key, words);
    return;
  }
  uint32_t n = 0;
  if (x.is_bitmap() || y.is_bitmap()) {
    const Chunk& array = x.is_bitmap() ? y : x;
    const Chunk& bitmap = x.is_bitmap() ? x : y;
    for (uint32_t i = 0; i < array.count; ++i) {
      if (bitmap.contains(array.lows()[i]))
        lows[n++] = array.lows()[i];
    }
  } else {
    n = intersect_lows(x.lows(), x.count, y.lows(), y.count, lows, words);
  }
  out.append_lows(x.key, lows, n);
}

void subtract_chunks(const Chunk& x, const Chunk& y, RowSetBuilder& out, uint16_t* lows,
                     uint64_t* words) {
  // A bitmap minuend is worked out in `words` and recounted by append_words, which may turn it
  // into an array or drop it. An array minuend yields at most x.count lows, within the kArrayMax
  // entries of `lows`.
  if (x.is_bitmap()) {
    if (y.is_bitmap()) {
      for (uint32_t w = 0; w < kBitmapWords; ++w)
        words[w] = x.words()[w] & ~y.words()[w];
    } else {
      std::memcpy(words, x.words(), kBitmapWords * 8);
      for (uint32_t i = 0; i < y.count; ++i) {
        words[y.lows()[i] >> 6] &= ~(uint64_t{1} << (y.lows()[i] & 63));
      }
    }
    out.append_words(x.key, words);
    return;
  }
  uint32_t n = 0;
  if (y.is_bitmap()) {
    for (uint32_t i = 0; i < x.count; ++i) {
      if (!y.contains(x.lows()[i]))
        lows[n++] = x.lows()[i];
    }
  } else {
    n = subtract_lows(x.lows(), x.count, y.lows(), y.count, lows, words);
  }
  out.append_lows(x.key, lows, n);
}

}  // namespace

RowSet RowSet::intersect(const RowSet& a, const RowSet& b) {
  if (a.empty() || b.empty())
    return RowSet();
  if (!a.is_large() && !b.is_large()) {
    // The result is no larger than the shorter set, so `out` is sized by it.
    const RowSet& shorter = a.size_ <= b.size_ ? a : b;
    const RowSet& longer = a.size_ <= b.size_ ? b : a;
    std::vector<uint32_t> out(shorter.size_);
    const auto end =
        std::set_intersection(shorter.small_data(), shorter.small_data() + shorter.size_,
                              longer.small_data(), longer.small_data() + longer.size_, out.begin());
    return from_sorted_small(out.data(), static_cast<size_t>(end - out.begin()));
  }
  if (!a.is_large() || !b.is_large()) {
    // A small set is probed row by row against the large one. The result is no larger than the
    // small set, so it stays in the small form.
    const RowSet& probe = a.is_large() ? b : a;
    const RowSet& other = a.is_large() ? a : b;
    const std::vector<uint32_t> out = filter_rows(
        probe.small_data(), probe.size_, true, [&](uint32_t row) { return other.contains(row); });
    return from_sorted_small(out.data(), out.size());
  }
  RowSetBuilder builder;
  std::vector<uint16_t> lows(kArrayMax);
  std::vector<uint64_t> words(kBitmapWords);
  const std::vector<Chunk>& xs = a.large_->chunks;
  const std::vector<Chunk>& ys = b.large_->chunks;
  // Merges the two chunk lists by key; keys found on only one side add nothing.
  for (size_t i = 0, j = 0; i < xs.size() && j < ys.size();) {
    if (xs[i].key < ys[j].key) {
      ++i;
    } else if (ys[j].key < xs[i].key) {
      ++j;
    } else {
      intersect_chunks(xs[i++], ys[j++], builder, lows.data(), words.data());
    }
  }
  return builder.finish();
}

RowSet RowSet::subtract(const RowSet& a, const RowSet& b) {
  if (a.empty())
    return RowSet();
  // Returns a copy of a.
  if (b.empty())
    return a;
  // The result is a subset of a small set, so it keeps the small form.
  if (!a.is_large()) {
    if (!b.is_large()) {
      std::vector<uint32_t> out(a.size_);
      const auto end = std::set_difference(a.small_data(), a.small_data() + a.size_, b.small_data(),
                                           b.small_data() + b.size_, out.begin());
      return from_sorted_small(out.data(), static_cast<size_t>(end - out.begin()));
    }
    const std::vector<uint32_t> out =
        filter_rows(a.small_data(), a.size_, false, [&](uint32_t row) { return b.contains(row); });
    return from_sorted_small(out.data(), out.size());
  }
  RowSet chunked;
  const RowSet* minus = &b;
  // A small b is promoted as a copy, so both sides are chunked while b itself stays untouched.
  if (!b.is_large()) {
    chunked = b;
    chunked.promote();
    minus = &chunked;
  }
  RowSetBuilder builder;
  std::vector<uint16_t> lows(kArrayMax);
  std::vector<uint64_t> words(kBitmapWords);
  const std::vector<Chunk>& ys = minus->large_->chunks;
  size_t j = 0;
  for (const Chunk& x : a.large_->chunks) {
    while (j < ys.size() && ys[j].key < x.key)
      ++j;
    if (j < ys.size() && ys[j].key == x.key) {
      subtract_chunks(x, ys[j], builder, lows.data(), words.data());
    } else {
      // Chunks of a with no counterpart in b are copied whole.
      builder.append(x);
    }
  }
  return builder.finish();
}

}  // namespace orrimund

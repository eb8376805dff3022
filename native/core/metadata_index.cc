/*
 * Indexes metadata values to sets of row offsets and answers filter trees with candidate sets.
 * RowSet keeps ascending 64-bit rows in one of three forms: up to two inline, a sorted 32-bit
 * array of at most 4096, or chunks of 2^16 rows, each a sorted array or a bitmap, changing form
 * with hysteresis. Per field, MetadataFilterIndex keeps the rows that have the field, a
 * StringTable, two boolean sets, a NumberTree and non-finite Float sets. remove clears only the
 * sets named by the map it is given, so it needs the map insert saw. evaluate recurses over the
 * filter, borrowing index sets where it can.
 */
#include "core/metadata_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

namespace orrimund {

// ---------------------------------------------------------------------------
// RowSet
// ---------------------------------------------------------------------------

namespace {

// Rows held inside the RowSet itself, with capacity_ 0 marking this inline form, so sets of zero
// to two rows never touch the heap.
constexpr uint32_t kInlineRows = 2;
// Each promote threshold is twice its demote threshold, so a set whose size swings by a few rows
// around either one does not convert back and forth on every insert and erase.
constexpr uint32_t kSmallMax = 4096;     // a small array past this becomes chunked
constexpr uint32_t kSmallDemote = 2048;  // a chunked set at or below this becomes small
constexpr uint32_t kArrayMax = 4096;     // a chunk array past this becomes a bitmap
constexpr uint32_t kArrayDemote = 2048;  // a bitmap at or below this becomes an array
constexpr uint32_t kBitmapWords = 1024;  // 2^16 bits
constexpr uint64_t kLowMask = 0xFFFF;
// Largest row the small form can store, since it keeps rows as uint32_t; a larger row forces the
// chunked form whatever the count.
constexpr uint64_t kMaxSmallRow = UINT32_MAX;

// Out of memory is fatal in the core, as it is for std::string and friends.
void* reallocate(void* block, size_t bytes) {
  // realloc with a null block allocates afresh, so this one helper serves both first allocations
  // and growth.
  void* result = std::realloc(block, bytes);
  if (result == nullptr)
    std::abort();
  return result;
}

// Slots to allocate for at least `needed` elements: half again the current
// capacity, rounded up so that the block fills its malloc granules (16-byte
// granules with an 8-byte header, 24 usable bytes at least).
uint32_t grown_capacity(uint32_t current, uint32_t needed, uint32_t element_bytes, uint32_t limit) {
  // Example: current 0, needed 3, 4-byte rows: target 3, 12 bytes round up to 32, minus 8 is 24,
  // giving 6 slots. Current 12, needed 13, 2-byte lows: target 18, 36 bytes round to 40, giving 20
  // slots.
  const uint64_t target = std::max<uint64_t>(needed, uint64_t{current} + current / 2);
  const uint64_t bytes =
      std::max<uint64_t>(((target * element_bytes + 8 + 15) & ~uint64_t{15}) - 8, 24);
  // The clamp keeps at least `needed` slots and never more than `limit`; the 24-byte floor gives
  // at least 12 two-byte slots, so an array chunk's capacity is never 0, which Chunk uses to mark
  // bitmaps.
  return static_cast<uint32_t>(std::clamp<uint64_t>(bytes / element_bytes, needed, limit));
}

// Baseline x86-64 has neither POPCNT nor TZCNT, so the two bit loops below
// also come as x86-64-v3 clones, chosen at load time where the processor has
// them.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
uint32_t
popcount_words(const uint64_t* words) {
  // Counts the members of one chunk bitmap: 1024 words of 64 bits cover all 2^16 lows.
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
uint32_t
extract_lows_padded(const uint64_t* words, uint16_t* lows) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < kBitmapWords; ++w) {
    uint64_t bits = words[w];
    const auto count = static_cast<uint32_t>(std::popcount(bits));
    const auto base = static_cast<uint16_t>(w * 64);
    // Once bits is 0, countr_zero gives 64 and the mask makes it 0, so a surplus write is still a
    // valid low; it lands past this word's members and the next word overwrites it, because n
    // grows only by count. Example: word 3 holding bits 1 and 5 writes 193, 197, 192, 192 and adds
    // 2.
    for (uint32_t j = 0; j < 4; ++j) {
      lows[n + j] = static_cast<uint16_t>(base + (std::countr_zero(bits) & 63));
      bits &= bits - 1;
    }
    // Words with more than four members continue from the fifth, here looping on the real count.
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
  // The padded stack buffer absorbs the up to four surplus writes, so the destination needs room
  // only for the exact count, such as an array chunk sized by grown_capacity.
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
  // Points to `capacity` uint16_t lows when capacity is nonzero, else to 1024 uint64_t words;
  // owned, and freed with std::free.
  void* data = nullptr;

  Chunk() = default;
  // Allocates the full capacity but copies only the used lows of an array, so the copy keeps the
  // original's room for growth.
  Chunk(const Chunk& other) : key(other.key), count(other.count), capacity(other.capacity) {
    data = reallocate(nullptr, other.bytes());
    std::memcpy(data, other.data, other.is_bitmap() ? kBitmapWords * 8 : size_t{count} * 2);
  }
  Chunk(Chunk&& other) noexcept
      : key(other.key), count(other.count), capacity(other.capacity), data(other.data) {
    other.data = nullptr;
    other.count = 0;
  }
  // Takes the argument by value, so one operator serves copy and move: the matching constructor
  // builds the argument, and the old contents are freed with it after the swap.
  Chunk& operator=(Chunk other) noexcept {
    std::swap(key, other.key);
    std::swap(count, other.count);
    std::swap(capacity, other.capacity);
    std::swap(data, other.data);
    return *this;
  }
  ~Chunk() { std::free(data); }

  bool is_bitmap() const { return capacity == 0; }
  uint16_t* lows() const { return static_cast<uint16_t*>(data); }
  uint64_t* words() const { return static_cast<uint64_t*>(data); }
  size_t bytes() const { return is_bitmap() ? kBitmapWords * 8 : size_t{capacity} * 2; }

  // The new array chunk is sized by grown_capacity, so it has room past count for later inserts.
  static Chunk array(uint64_t key, const uint16_t* lows, uint32_t count) {
    Chunk chunk;
    chunk.key = key;
    chunk.count = count;
    chunk.capacity = grown_capacity(0, count, 2, kArrayMax);
    chunk.data = reallocate(nullptr, chunk.bytes());
    std::memcpy(chunk.data, lows, size_t{count} * 2);
    return chunk;
  }
  // count is taken as given, not recounted, so the caller's count must match the set bits in
  // words.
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

  // Sets one bit per low, then frees the array; capacity 0 now marks the bitmap form. Called from
  // insert when a full array of kArrayMax lows needs one more.
  void to_bitmap() {
    auto* bits = static_cast<uint64_t*>(reallocate(nullptr, kBitmapWords * 8));
    std::memset(bits, 0, kBitmapWords * 8);
    for (uint32_t i = 0; i < count; ++i)
      bits[lows()[i] >> 6] |= uint64_t{1} << (lows()[i] & 63);
    std::free(data);
    data = bits;
    capacity = 0;
  }

  // Called when a bitmap's count has fallen to kArrayDemote, so the extracted lows fit in the
  // slots grown_capacity gives for count.
  void to_array() {
    const uint32_t slots = grown_capacity(0, count, 2, kArrayMax);
    auto* array = static_cast<uint16_t*>(reallocate(nullptr, size_t{slots} * 2));
    extract_lows(words(), array);
    std::free(data);
    data = array;
    capacity = slots;
  }

  // Returns whether low was new. A low above the last one is appended without a binary search, the
  // common case when rows arrive in ascending order.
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
    if (count != 0 && array[count - 1] >= low) {
      position = static_cast<uint32_t>(std::lower_bound(array, array + count, low) - array);
      if (array[position] == low)
        return false;
    }
    // A full array at the kArrayMax cap turns into a bitmap and retries there, where room cannot
    // run out; below the cap the array grows by half again.
    if (count == capacity) {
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

  // Returns whether low was present. A bitmap drops back to an array once its count reaches
  // kArrayDemote, so the bitmap form never reaches a count of 0.
  bool erase(uint16_t low) {
    if (is_bitmap()) {
      uint64_t& word = words()[low >> 6];
      const uint64_t bit = uint64_t{1} << (low & 63);
      if (!(word & bit))
        return false;
      word &= ~bit;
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
    // An array shrinks once at most a quarter full and above 64 slots: for example 20 lows in 200
    // slots shrink to grown_capacity(0, 20) = 20 slots.
    if (count > 0 && count * 4 <= capacity && capacity > 64) {
      capacity = grown_capacity(0, count, 2, kArrayMax);
      data = reallocate(data, bytes());
    }
    return true;
  }

  // Both bitmap scans stop on a set bit because a chunk inside a set is never empty.
  uint16_t first_low() const {
    if (!is_bitmap())
      return lows()[0];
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
  // Clears all 1024 words first, because below only the words holding some low are stored.
  std::memset(scratch, 0, kBitmapWords * 8);
  uint64_t word = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t w = lows[i] >> 6;
    // The mask is all ones while the low stays in the previous low's word and zero on a new word,
    // which restarts the word with only the new bit. Example: lows 3, 5, 70 store word 0 as bit 3,
    // then bits 3 and 5, then word 1 as bit 6.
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
  // Swaps so that a is the shorter side; intersection is symmetric, so the result is the same.
  if (n > m)
    return intersect_lows(b, m, a, n, out, scratch);
  uint32_t k = 0;
  // Example: 10 lows against 1000 gives 320 < 1000, so each low of a is searched in what remains
  // of b; 10 against 200 probes a bitmap, and 20 against 50 merge.
  if (uint64_t{n} * 32 < m) {
    const uint16_t* from = b;
    for (uint32_t i = 0; i < n; ++i) {
      // Each search starts where the last one stopped since a ascends, and once b is used up no
      // later low of a can match.
      from = std::lower_bound(from, b + m, a[i]);
      if (from == b + m)
        break;
      if (*from == a[i])
        out[k++] = a[i];
    }
  } else if (n + m > kMergeMax) {
    set_bits(b, m, scratch);
    for (uint32_t i = 0; i < n; ++i) {
      // Writes every low and advances k only on a hit, so the loop has no branch on the data; out
      // needs room for n.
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
  // Not swapped, since difference depends on which side comes first; keeps the lows of a that b
  // lacks, in a's order.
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

// Chunked form of a RowSet; cardinality caches the sum of the chunk counts so size() needs no
// walk.
struct RowSet::Large {
  uint64_t cardinality = 0;
  std::vector<Chunk> chunks;  // ascending keys, none empty

  // The index of the chunk with `key`, or where it would go.
  size_t position(uint64_t key) const {
    // Checks the last chunk first so that inserts of ascending rows skip the binary search.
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
  // Chunks must arrive with ascending keys and none empty; each count is added to the running
  // cardinality.
  void append(Chunk chunk) {
    cardinality_ += chunk.count;
    chunks_.push_back(std::move(chunk));
  }
  // Example: 5000 lows exceed kArrayMax and become a bitmap, 3 lows become an array, and no lows
  // add nothing, which keeps every chunk non-empty.
  void append_lows(uint64_t key, const uint16_t* lows, uint32_t count) {
    if (count == 0)
      return;
    if (count <= kArrayMax) {
      append(Chunk::array(key, lows, count));
      return;
    }
    std::vector<uint64_t> words(kBitmapWords, 0);
    for (uint32_t i = 0; i < count; ++i)
      words[lows[i] >> 6] |= uint64_t{1} << (lows[i] & 63);
    append(Chunk::bitmap(key, words.data(), count));
  }
  // Counts the bits first; the words are copied either way, as a bitmap above kArrayMax members or
  // as extracted lows otherwise, so the caller may reuse them as scratch.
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

  // The small form needs at most kSmallMax rows and a last key of at most 0xFFFF, so every row
  // fits 32 bits. chunks_ is moved away, so a builder finishes only once.
  RowSet finish() {
    RowSet set;
    if (cardinality_ == 0)
      return set;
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
    // Example: rows {5, 70000, 70001} stay small; in the chunked form 70000 and 70001 would share
    // key 1 with lows 4464 and 4465.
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

  // Called only for keys up to 0xFFFF, so key << 16 fits the 32-bit base.
  static void append_rows(const Chunk& chunk, std::vector<uint32_t>& rows) {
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

// capacity_ tells the form: 0 is inline, kLargeTag chunked, and any other value a heap array with
// that many slots.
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

// Builds the copy first, then the move assignment releases the old contents and takes the copy's.
RowSet& RowSet::operator=(const RowSet& other) {
  if (this != &other)
    *this = RowSet(other);
  return *this;
}

// The self-move guard matters: release would free the storage that take is about to read.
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
  other.size_ = 0;
  other.capacity_ = 0;
}

RowSet::~RowSet() {
  release();
}

// Leaves the empty inline form, size_ and capacity_ both 0, which take and the erase path rely on.
void RowSet::release() {
  if (is_large()) {
    delete large_;
  } else if (capacity_ != 0) {
    std::free(small_);
  }
  size_ = 0;
  capacity_ = 0;
}

// Rows must ascend without duplicates and number at most kSmallMax. Up to two go inline; more get
// a heap block with growth room, e.g. 3 rows get 6 slots.
RowSet RowSet::from_sorted_small(const uint32_t* rows, size_t count) {
  RowSet set;
  if (count > kInlineRows) {
    set.capacity_ = grown_capacity(0, static_cast<uint32_t>(count), 4, kSmallMax);
    set.small_ = static_cast<uint32_t*>(reallocate(nullptr, size_t{set.capacity_} * 4));
  }
  if (count > 0)
    std::memcpy(set.capacity_ == 0 ? set.inline_ : set.small_, rows, count * 4);
  set.size_ = static_cast<uint32_t>(count);
  return set;
}

// Regroups the small rows by key into array chunks, each at most 4096 lows since a small set holds
// at most kSmallMax rows, then releases the small storage before switching to the chunked tag.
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

// Only a chunked set at or below kSmallDemote rows whose rows all fit 32 bits returns to the small
// form; the move assignment frees the chunks.
void RowSet::demote_if_small() {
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

// Returns whether row was new. A small set inserts in place until it would pass kSmallMax rows or
// meets a row above 32 bits; both cases promote and continue on the chunked path.
bool RowSet::insert(uint64_t row) {
  if (!is_large()) {
    if (row <= kMaxSmallRow) {
      const auto narrow = static_cast<uint32_t>(row);
      uint32_t* rows = capacity_ == 0 ? inline_ : small_;
      uint32_t position = size_;
      if (size_ != 0 && rows[size_ - 1] >= narrow) {
        position = static_cast<uint32_t>(std::lower_bound(rows, rows + size_, narrow) - rows);
        if (rows[position] == narrow)
          return false;
      }
      const uint32_t slots = capacity_ == 0 ? kInlineRows : capacity_;
      // There is room when the current slots are not full, or growth is allowed while size_ is
      // still below kSmallMax; at exactly 4096 rows the set promotes instead.
      if (size_ < slots || size_ < kSmallMax) {
        if (size_ == slots) {
          const uint32_t grown = grown_capacity(slots, size_ + 1, 4, kSmallMax);
          // The first heap block receives the inline rows before small_ is set.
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
    promote();
  }
  std::vector<Chunk>& chunks = large_->chunks;
  const uint64_t key = row >> 16;
  const auto low = static_cast<uint16_t>(row & kLowMask);
  const size_t i = large_->position(key);
  if (i == chunks.size() || chunks[i].key != key) {
    // A key not yet present gets a new one-low array chunk at its sorted position.
    chunks.insert(chunks.begin() + static_cast<ptrdiff_t>(i), Chunk::array(key, &low, 1));
  } else if (!chunks[i].insert(low)) {
    return false;
  }
  // The cardinality grows only when a low was really added.
  ++large_->cardinality;
  return true;
}

// Returns whether row was present; a row above 32 bits cannot be in the small form.
bool RowSet::erase(uint64_t row) {
  if (!is_large()) {
    if (row > kMaxSmallRow)
      return false;
    uint32_t* rows = capacity_ == 0 ? inline_ : small_;
    uint32_t* found = std::lower_bound(rows, rows + size_, static_cast<uint32_t>(row));
    if (found == rows + size_ || *found != row)
      return false;
    std::memmove(found, found + 1, static_cast<size_t>(rows + size_ - found - 1) * 4);
    --size_;
    // Falling to two rows or fewer returns to the inline form; the first two slots are read before
    // the heap block is freed.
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
  // An array chunk emptied here is removed, keeping chunks non-empty; a bitmap chunk never
  // empties, having become an array at 2048.
  if (chunks[i].count == 0)
    chunks.erase(chunks.begin() + static_cast<ptrdiff_t>(i));
  // The last row gone resets the set to the empty inline form; otherwise the set may drop to the
  // small form.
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

// Hands rows to fn in ascending order, up to 256 at a time from a stack buffer that is overwritten
// after each call, so the rows are valid only during that call.
void RowSet::visit(BatchFn fn, void* context) const {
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

// Compares members, not representation: a chunked set shrunk to 3000 rows stays chunked, while a
// builder gives 3000 rows the small form, yet both can hold the same rows.
bool operator==(const RowSet& a, const RowSet& b) {
  return a.size() == b.size() && a.to_vector() == b.to_vector();
}

// Empty inputs are skipped; lowest and highest bound the range of chunk keys the bitmap path must
// cover.
RowSet RowSet::unite(std::span<const RowSet* const> sets) {
  std::vector<const RowSet*> inputs;
  uint64_t total = 0;
  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
  for (const RowSet* set : sets) {
    if (set->empty())
      continue;
    inputs.push_back(set);
    total += set->size();
    lowest = std::min(lowest, set->min_row());
    highest = std::max(highest, set->max_row());
  }
  if (inputs.empty())
    return RowSet();
  // A single non-empty input is returned as a copy.
  if (inputs.size() == 1)
    return *inputs[0];

  // Many rows per chunk: OR every input, one after the other, into per-chunk
  // bitmaps allocated on first touch. (One flat bitmap would exceed malloc's
  // mmap threshold at a million rows and pay page faults on every query.)
  const uint64_t first_key = lowest >> 16;
  // Example: 640 rows over keys 4 to 13 give a span of 10 and 640 / 64 = 10, so the bitmap path
  // runs; over a span of 11 they are gathered and sorted instead.
  const uint64_t span = (highest >> 16) - first_key + 1;
  if (total > 64 && total / 64 >= span) {
    std::vector<std::unique_ptr<uint64_t[]>> blocks(span);
    auto block = [&](uint64_t key) {
      std::unique_ptr<uint64_t[]>& words = blocks[key - first_key];
      // make_unique value-initialises the array, so a block starts with all bits clear.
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
          if (rows[i] >> 16 != key) {
            key = rows[i] >> 16;
            words = block(key);
          }
          // (row >> 6) & 1023 picks the word inside the row's chunk, since a chunk covers the
          // 65536 values of the row's low 16 bits.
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
    // Blocks are visited by ascending key, as the builder requires; each touched block holds at
    // least one bit, and append_words picks the array or bitmap form for it.
    RowSetBuilder builder;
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
  // Sorting then dropping duplicates gives the ascending, duplicate-free input from_sorted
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
  // The output keeps the input's order, so sorted rows stay sorted and suit from_sorted_small.
  std::vector<uint32_t> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (contains(rows[i]) == keep)
      out.push_back(rows[i]);
  }
  return out;
}

// x and y share a key. lows must hold kArrayMax entries and words kBitmapWords: a result involving
// an array chunk is no longer than that array, and two bitmaps are ANDed into words.
void intersect_chunks(const Chunk& x, const Chunk& y, RowSetBuilder& out, uint16_t* lows,
                      uint64_t* words) {
  if (x.is_bitmap() && y.is_bitmap()) {
    for (uint32_t w = 0; w < kBitmapWords; ++w)
      words[w] = x.words()[w] & y.words()[w];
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
    // words doubles as the scratch bitmap of intersect_lows.
    n = intersect_lows(x.lows(), x.count, y.lows(), y.count, lows, words);
  }
  out.append_lows(x.key, lows, n);
}

// A bitmap minus anything is computed in words and passed to append_words, which picks the form;
// an array minus anything is no longer than the array, so it fits lows.
void subtract_chunks(const Chunk& x, const Chunk& y, RowSetBuilder& out, uint16_t* lows,
                     uint64_t* words) {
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

// Three cases by form: two small sets merge; a small set probes the chunked one, so the result is
// no larger than the small set and stays small; two chunked sets intersect chunk by chunk over
// matching keys.
RowSet RowSet::intersect(const RowSet& a, const RowSet& b) {
  if (a.empty() || b.empty())
    return RowSet();
  if (!a.is_large() && !b.is_large()) {
    const RowSet& shorter = a.size_ <= b.size_ ? a : b;
    const RowSet& longer = a.size_ <= b.size_ ? b : a;
    // The result is at most the shorter set, so out is sized to it and trimmed by the returned
    // end.
    std::vector<uint32_t> out(shorter.size_);
    const auto end =
        std::set_intersection(shorter.small_data(), shorter.small_data() + shorter.size_,
                              longer.small_data(), longer.small_data() + longer.size_, out.begin());
    return from_sorted_small(out.data(), static_cast<size_t>(end - out.begin()));
  }
  if (!a.is_large() || !b.is_large()) {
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
  // A merge walk over ascending keys; a chunk whose key the other side lacks adds nothing.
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

// An empty a gives an empty result; an empty b returns a copy of a.
RowSet RowSet::subtract(const RowSet& a, const RowSet& b) {
  if (a.empty())
    return RowSet();
  if (b.empty())
    return a;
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
  // A small b is copied and promoted, so both sides are chunked and the walk below handles a
  // single form.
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
    // j only moves forward, since both chunk lists ascend by key.
    while (j < ys.size() && ys[j].key < x.key)
      ++j;
    if (j < ys.size() && ys[j].key == x.key) {
      subtract_chunks(x, ys[j], builder, lows.data(), words.data());
    } else {
      // A chunk of a with no matching key in b passes through as a copy.
      builder.append(x);
    }
  }
  return builder.finish();
}

// ---------------------------------------------------------------------------
// Value containers of one field
// ---------------------------------------------------------------------------

namespace {

// Numbers are keyed by their double's place in the IEEE total order, then by
// kind and payload, so that Integer 5, Float 5.0 and TimestampMillis 5 are
// neighbours but distinct, and a range walk sees them all.
struct NumberKey {
  uint64_t order;
  uint64_t payload;  // the 64-bit integer; 0 for a Float, whose order says it all
  uint8_t kind;

  friend bool operator==(const NumberKey&, const NumberKey&) = default;
  // Example: 2^53 and 2^53 + 1 both convert to the double 2^53, so they share an order and are
  // told apart by payload.
  friend bool operator<(const NumberKey& a, const NumberKey& b) {
    return std::tie(a.order, a.kind, a.payload) < std::tie(b.order, b.kind, b.payload);
  }
};

// The IEEE-754 total order of doubles as an unsigned order.
uint64_t total_order(double value) {
  // For a negative value the arithmetic shift gives all ones, which becomes 0x7FFF...F, so every
  // bit but the sign flips; flipping the sign bit then puts negatives below positives. Example:
  // +0.0 maps to 0x8000000000000000 and -0.0 to 0x7FFFFFFFFFFFFFFF, just below it.
  const auto bits = std::bit_cast<int64_t>(value);
  const int64_t ordered = bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  return static_cast<uint64_t>(ordered) ^ (uint64_t{1} << 63);
}

// REQUIRES: numeric kind; a Float must be finite.
NumberKey number_key(const MetadataValue& value) {
  if (value.kind() == MetadataKind::Float) {
    // Adding +0.0 folds -0.0 into +0.0, so both zeros share one key and one entry.
    return {total_order(value.as_float() + 0.0), 0, static_cast<uint8_t>(MetadataKind::Float)};
  }
  // Integers and timestamps keep their exact 64-bit value as payload, since large ones can round
  // to the same double.
  return {total_order(static_cast<double>(value.as_int64())),
          static_cast<uint64_t>(value.as_int64()), static_cast<uint8_t>(value.kind())};
}

// An ordered map from NumberKey to RowSet: a B+ tree whose leaves are linked
// both ways, so that inserts in any order cost O(log n) and range walks are
// sequential. Leaves are only freed when the tree is rebuilt, which happens
// once they are mostly empty.
class NumberTree {
 public:
  // kMaxHeight sizes the per-level path arrays that insert fills while descending.
  static constexpr uint32_t kLeafSlots = 64;
  static constexpr uint32_t kInnerSlots = 64;
  static constexpr uint32_t kMaxHeight = 16;

  // Keys live in three parallel arrays so that the order array can be binary-searched alone; prev
  // and next link all leaves in key order, including empty ones.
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
  // Holds count children and count - 1 separators.
  struct Inner {
    uint32_t count = 0;                     // children
    NumberKey separators[kInnerSlots - 1];  // separators[i]: least key of children[i + 1]
    void* children[kInnerSlots];
  };
  // A null leaf means no entry. Inserts and erases move entries between slots, so a position is
  // used only until the tree next changes.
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
  NumberTree& operator=(NumberTree&& other) noexcept {
    if (this != &other) {
      destroy();
      root_ = std::exchange(other.root_, nullptr);
      height_ = std::exchange(other.height_, 0);
      size_ = std::exchange(other.size_, 0);
      leaves_ = std::exchange(other.leaves_, 0);
    }
    return *this;
  }
  ~NumberTree() { destroy(); }

  Position find(const NumberKey& key) const {
    if (root_ == nullptr)
      return {};
    Leaf* leaf = descend(key, nullptr, nullptr);
    const uint32_t i = leaf_lower_bound(leaf, key);
    return i < leaf->count && leaf->key(i) == key ? Position{leaf, i} : Position{};
  }

  // The first entry not below `key`.
  Position lower_bound(const NumberKey& key) const {
    // When every key in the reached leaf is below key, the answer is the first entry of a later
    // leaf, skipping empty leaves.
    if (root_ == nullptr)
      return {};
    Leaf* leaf = descend(key, nullptr, nullptr);
    const uint32_t i = leaf_lower_bound(leaf, key);
    if (i < leaf->count)
      return {leaf, i};
    return first_in(leaf->next);
  }

  // Follows the leftmost child through height_ inner levels, then skips any empty leaves.
  Position first() const {
    if (root_ == nullptr)
      return {};
    void* node = root_;
    for (uint32_t level = 0; level < height_; ++level)
      node = static_cast<Inner*>(node)->children[0];
    return first_in(static_cast<Leaf*>(node));
  }

  // next and prev follow the leaf links past empty leaves and return an empty position past either
  // end.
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

  // Finds `key`, adding it with an empty set if absent.
  Position insert(const NumberKey& key, bool* created) {
    // An empty tree starts as a single leaf that is also the root, at height 0.
    if (root_ == nullptr) {
      root_ = new Leaf();
      height_ = 0;
      leaves_ = 1;
    }
    Inner* path[kMaxHeight];
    uint32_t slots[kMaxHeight];
    // descend records the inner node and child slot taken at each level, which a split below needs
    // to add a child upward.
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
          // moved is half the sibling's free room, rounded up: a sibling with 40 entries takes 12,
          // leaving both at 52. The moved entries are the leaf's largest, so the separator becomes
          // the sibling's new first key.
          const uint32_t moved = (kLeafSlots - right->count + 1) / 2;
          // Shifts the sibling's entries right, from the end backwards so none is overwritten, to
          // free its front slots.
          for (uint32_t j = right->count; j-- > 0;)
            move_entry(*right, j, *right, j + moved);
          for (uint32_t j = 0; j < moved; ++j)
            move_entry(*leaf, kLeafSlots - moved + j, *right, j);
          right->count += moved;
          leaf->count -= moved;
          parent->separators[slot] = right->key(0);
          // A position past the leaf's new end belongs in the sibling; a position equal to it
          // stays in the leaf as its new last entry.
          if (i > leaf->count) {
            i -= leaf->count;
            leaf = right;
            slots[height_ - 1] = slot + 1;  // a split below must follow it
          }
        }
      }
    }
    Leaf* split_off = nullptr;
    // Reached when the tree is a single leaf, or the leaf has no right sibling under the same
    // parent, or that sibling is full too.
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
      // Example: inserting at position 40 of a full leaf splits at 32 and moves the insert to slot
      // 8 of the new leaf; at position 64 the new leaf starts empty and takes the key at slot 0.
      if (i >= split) {
        leaf = split_off;
        i -= split;
      }
    }
    // Moving a RowSet empties its source, so after the shift slot i holds an empty set for the new
    // key.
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

  // REQUIRES: `at` is a live entry whose set is empty. Invalidates positions.
  void erase(Position at) {
    Leaf* leaf = at.leaf;
    for (uint32_t j = at.index + 1; j < leaf->count; ++j)
      move_entry(*leaf, j, *leaf, j - 1);
    --leaf->count;
    --size_;
    if (size_ == 0) {
      destroy();
    } else if (leaves_ > 4 && size_ * 8 < leaves_ * kLeafSlots) {
      rebuild();
    }
  }

 private:
  // upper_bound sends a key equal to separators[i] to children[i + 1], whose least key it is; path
  // and slots may be null when only the leaf is wanted.
  Leaf* descend(const NumberKey& key, Inner** path, uint32_t* slots) const {
    void* node = root_;
    for (uint32_t level = 0; level < height_; ++level) {
      auto* inner = static_cast<Inner*>(node);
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

  // Searches the orders alone; kind and payload only split equal orders.
  static uint32_t leaf_lower_bound(const Leaf* leaf, const NumberKey& key) {
    // The binary search on orders alone is valid because entries are sorted by full key, whose
    // first field is the order.
    uint32_t i = static_cast<uint32_t>(
        std::lower_bound(leaf->order, leaf->order + leaf->count, key.order) - leaf->order);
    while (i < leaf->count && leaf->order[i] == key.order && leaf->key(i) < key)
      ++i;
    return i;
  }

  static Position first_in(Leaf* leaf) {
    for (; leaf != nullptr; leaf = leaf->next) {
      if (leaf->count > 0)
        return {leaf, 0};
    }
    return {};
  }

  // Moving the set leaves the source slot empty, which keeps the slots past count empty.
  static void move_entry(Leaf& from, uint32_t i, Leaf& to, uint32_t j) {
    to.order[j] = from.order[i];
    to.payload[j] = from.payload[i];
    to.kind[j] = from.kind[i];
    to.rows[j] = std::move(from.rows[i]);
  }

  // Adds `child`, whose least key is `separator`, right after the child that
  // the descent took at the deepest level of `path`, splitting upwards.
  void insert_child(Inner** path, const uint32_t* slots, NumberKey separator, void* child) {
    // Walks from the deepest inner level upward; a node with room takes the child and stops, while
    // a full one splits and passes its new right node up as the child to add.
    for (uint32_t level = height_; level-- > 0;) {
      Inner* inner = path[level];
      const uint32_t slot = slots[level] + 1;  // where the new child goes
      if (inner->count < kInnerSlots) {
        // Each child from slot on moves one place right with the separator in front of it; slot is
        // at least 1, so the new separator goes at slot - 1.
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
        // With 65 children, kept is 32: the left node keeps children 0 to 31 and the right takes
        // the other 33, and separators[31], the least key under the right node, moves up instead
        // of being stored.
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
    // Every level split, so a new root holds the old root and the last split-off node.
    auto* root = new Inner();
    root->count = 2;
    root->children[0] = root_;
    root->children[1] = child;
    root->separators[0] = separator;
    root_ = root;
    ++height_;
  }

  // Reinserts every entry in order into a fresh, densely packed tree.
  void rebuild() {
    // Ascending inserts always land at the end of the last leaf, so each split there leaves the
    // old leaf full; the old nodes are freed by the move assignment.
    NumberTree fresh;
    for (Position at = first(); at; at = next(at)) {
      bool created = false;
      const Position to = fresh.insert(at.leaf->key(at.index), &created);
      to.rows() = std::move(at.rows());
    }
    *this = std::move(fresh);
  }

  void destroy() {
    if (root_ != nullptr)
      destroy_node(root_, height_);
    root_ = nullptr;
    height_ = 0;
    size_ = 0;
    leaves_ = 0;
  }
  // Recurses through levels_below inner levels; the RowSets live only in leaves and are destroyed
  // with them.
  static void destroy_node(void* node, uint32_t levels_below) {
    if (levels_below == 0) {
      delete static_cast<Leaf*>(node);
      return;
    }
    auto* inner = static_cast<Inner*>(node);
    for (uint32_t j = 0; j < inner->count; ++j)
      destroy_node(inner->children[j], levels_below - 1);
    delete inner;
  }

  void* root_ = nullptr;
  uint32_t height_ = 0;  // inner levels above the leaves
  uint64_t size_ = 0;
  // Counts allocated leaves, empty ones included, for the rebuild test in erase.
  uint64_t leaves_ = 0;
};

// A hash table from text to RowSet. Texts live in an arena of 64 KiB pages
// (long ones on pages of their own), each behind its length as a LEB128
// varint, so that an entry is a page, an offset and its rows. The table
// is probed linearly; each slot holds an entry id beside the text's 32-bit
// hash, so that a probe reads an entry only when the hashes agree. Lookup
// only: no result depends on the table's order.
class StringTable {
 public:
  RowSet* find(std::string_view text) const {
    const uint64_t slot = slot_of(text, hash_of(text));
    // Entry pages are separately allocated arrays, so adding pages never moves an existing entry's
    // set.
    return slot == kNoSlot ? nullptr : &entry(id_in(slots_[slot])).rows;
  }

  RowSet& insert(std::string_view text, bool* created) {
    const uint32_t hash = hash_of(text);
    if (const uint64_t slot = slot_of(text, hash); slot != kNoSlot) {
      *created = false;
      return entry(id_in(slots_[slot])).rows;
    }
    *created = true;
    // Keeps the load at most 3/4: the empty table grows to 16 slots on its first insert, and with
    // 16 slots the 13th live entry doubles them to 32, since 13 × 4 > 48.
    if ((live_ + 1) * 4 > slots_.size() * 3)
      grow_slots();
    uint32_t id;
    if (!free_ids_.empty()) {
      id = free_ids_.back();
      free_ids_.pop_back();
    } else {
      // ids stop below kNoId, so an occupied slot, hash << 32 | id, never equals kEmpty, which is
      // all ones.
      if (ids_used_ == kNoId)
        std::abort();  // 2^32 - 1 distinct texts in one field
      // A new page of 1024 entries is added each time the number of used ids reaches a multiple of
      // 1024.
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

  // REQUIRES: `text` is present and its set is empty.
  void erase(std::string_view text) {
    // The entry's text bytes become dead in the arena, its set is emptied, and its id is reused by
    // a later insert.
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
      // An entry may fill the hole only if its home is not cyclically after the hole. Example with
      // 16 slots: hole 3, entry at 5 with home 2 moves to 3; with home 4 it stays. The second test
      // covers a run that wrapped past the end.
      const bool movable =
          hole <= slot ? (home <= hole || home > slot) : (home <= hole && home > slot);
      if (movable) {
        slots_[hole] = slots_[slot];
        hole = slot;
      }
    }
    slots_[hole] = kEmpty;
    // Example: 70 KiB dead against 50 KiB live compacts; 70 KiB dead against 90 KiB live does not.
    if (dead_bytes_ > kTextPage && dead_bytes_ > live_bytes_)
      compact_text();
  }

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

  // Folds the 64-bit std::hash into the 32 bits kept in a slot; the low bits of that pick the home
  // slot.
  static uint32_t hash_of(std::string_view text) {
    const size_t hash = std::hash<std::string_view>{}(text);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
  }
  static uint32_t id_in(uint64_t slot) { return static_cast<uint32_t>(slot); }
  static uint32_t hash_in(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  uint64_t mask() const { return slots_.size() - 1; }
  // id / 1024 picks the page and id % 1024 the entry within it.
  Entry& entry(uint32_t id) const {
    return entry_pages_[id / kEntriesPerPage][id % kEntriesPerPage];
  }
  std::string_view text_of(const Entry& e) const { return read_text(text_pages_, e); }
  // Decodes the LEB128 length, seven bits per byte with the lowest group first and a set top bit
  // meaning another byte follows; the text starts right after the prefix.
  static std::string_view read_text(const std::vector<std::unique_ptr<char[]>>& pages,
                                    const Entry& e) {
    if (e.page == kNoId)
      return {};
    const auto* at = reinterpret_cast<const uint8_t*>(pages[e.page].get() + e.offset);
    uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
      size |= uint64_t{*at & 0x7Fu} << shift;
      if ((*at++ & 0x80) == 0)
        break;
    }
    return {reinterpret_cast<const char*>(at), size};
  }
  // Example: a 100-byte text needs a 1-byte prefix, 101 bytes; a 300-byte text needs 2, 302 bytes.
  // The empty text stores nothing.
  static uint64_t stored_bytes(uint64_t size) {
    if (size == 0)
      return 0;
    uint64_t prefix = 1;
    while (size >> (7 * prefix) != 0)
      ++prefix;
    return prefix + size;
  }

  // Probes from the home slot until a match or an empty slot; the 3/4 load cap leaves an empty
  // slot, so the loop ends.
  uint64_t slot_of(std::string_view text, uint32_t hash) const {
    if (slots_.empty())
      return kNoSlot;
    for (uint64_t slot = hash & mask();; slot = (slot + 1) & mask()) {
      const uint64_t held = slots_[slot];
      if (held == kEmpty)
        return kNoSlot;
      if (hash_in(held) == hash && text_of(entry(id_in(held))) == text)
        return slot;
    }
  }

  // Takes the first empty slot from the home; insert grows the table first, so one exists.
  void place(uint32_t id, uint32_t hash) {
    uint64_t slot = hash & mask();
    while (slots_[slot] != kEmpty)
      slot = (slot + 1) & mask();
    slots_[slot] = (uint64_t{hash} << 32) | id;
  }

  // Starts at 16 slots and doubles, keeping a power of two so mask() is size - 1; entries are
  // placed again by their stored hash, without rereading texts.
  void grow_slots() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
    for (const uint64_t held : old) {
      if (held != kEmpty)
        place(id_in(held), hash_in(held));
    }
  }

  void store_text(Entry& e, std::string_view text) {
    if (text.size() > UINT32_MAX)
      std::abort();  // 4 GiB metadata texts are not supported
    const uint64_t bytes = stored_bytes(text.size());
    live_bytes_ += bytes;
    if (bytes == 0) {
      e.page = kNoId;
      e.offset = 0;
      return;
    }
    // A stored size over 4 KiB gets an exact-size page of its own; smaller ones are bumped onto
    // the fill page, opening a new 64 KiB page when the rest would not fit and leaving that tail
    // unused.
    if (bytes > kOwnPage) {
      text_pages_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      e.page = static_cast<uint32_t>(text_pages_.size() - 1);
      e.offset = 0;
    } else {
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
    // Writes the length as LEB128, low seven bits per byte with the top bit set while more follow:
    // 300 is written as 0xAC 0x02.
    for (; size >= 0x80; size >>= 7)
      *at++ = static_cast<uint8_t>(size | 0x80);
    *at++ = static_cast<uint8_t>(size);
    std::memcpy(at, text.data(), text.size());
  }

  // Copies the live texts onto fresh pages once most arena bytes are dead.
  void compact_text() {
    // Only entries reachable from occupied slots are copied, so freed ids' texts are dropped; the
    // old pages stay alive in old until every live text has been copied out.
    std::vector<std::unique_ptr<char[]>> old = std::move(text_pages_);
    text_pages_.clear();
    fill_page_ = kNoId;
    fill_used_ = 0;
    live_bytes_ = 0;
    dead_bytes_ = 0;
    for (const uint64_t held : slots_) {
      if (held == kEmpty)
        continue;
      Entry& e = entry(id_in(held));
      if (e.page == kNoId)
        continue;
      store_text(e, read_text(old, e));
    }
  }

  std::vector<std::unique_ptr<Entry[]>> entry_pages_;
  uint32_t ids_used_ = 0;
  // Ids of erased entries, reused before new ids are taken.
  std::vector<uint32_t> free_ids_;
  uint64_t live_ = 0;
  std::vector<uint64_t> slots_;  // hash << 32 | id; a power of two in size, at most 3/4 full
  std::vector<std::unique_ptr<char[]>> text_pages_;
  uint32_t fill_page_ = kNoId;
  uint32_t fill_used_ = 0;
  // Bytes of stored texts still referenced, and of those left behind by erase; their balance
  // triggers compaction.
  uint64_t live_bytes_ = 0;
  uint64_t dead_bytes_ = 0;
};

// Rows whose Float is not finite. They are not among the field's numbers,
// but Equals with an infinity and Ranges with an open side can select them.
struct NonFiniteRows {
  RowSet nan;
  RowSet positive;
  RowSet negative;
};

// For a non-finite value: NaN first, then the sign picks the positive or negative infinity set.
RowSet* non_finite_rows(NonFiniteRows& rows, double value) {
  if (std::isnan(value))
    return &rows.nan;
  return value > 0 ? &rows.positive : &rows.negative;
}

// Weights of the byte estimate, which insert and remove adjust in step.
constexpr uint64_t kRowBytes = 8;     // per row in any set of the estimate
constexpr uint64_t kNumberBytes = 8;  // per distinct number

}  // namespace

// offsets are the rows holding this field at all, whatever the kind; booleans[1] holds true and
// booleans[0] false; non_finite is made on the first non-finite Float.
struct MetadataFilterIndex::FieldIndex {
  RowSet offsets;
  StringTable strings;
  RowSet booleans[2];
  NumberTree numbers;
  std::unique_ptr<NonFiniteRows> non_finite;

  // Whether an entry next to `at` (same number, other kind or payload)
  // satisfies `test`.
  template <typename Test>
  static bool any_same_number(NumberTree::Position at, Test&& test) {
    // Walks both ways from at while the order stays equal; entries of one order are adjacent
    // because the order leads the key.
    const uint64_t order = at.order();
    for (auto p = NumberTree::prev(at); p && p.order() == order; p = NumberTree::prev(p)) {
      if (test(p.rows()))
        return true;
    }
    for (auto p = NumberTree::next(at); p && p.order() == order; p = NumberTree::next(p)) {
      if (test(p.rows()))
        return true;
    }
    return false;
  }

  // The rows holding `value` under filter equality when `with_infinities`
  // (an infinity equals itself), else only the finite values' sets; nullptr
  // stands for none.
  const RowSet* value_rows(const MetadataValue& value, bool with_infinities) const {
    // NaN equals nothing, so it yields nullptr even with infinities. A finite Float is looked up
    // by its exact key, kind included, so Float 5.0 finds only its own entry, not Integer 5.
    switch (value.kind()) {
      case MetadataKind::String:
        return strings.find(value.as_string());
      case MetadataKind::Boolean:
        return &booleans[value.as_boolean() ? 1 : 0];
      case MetadataKind::Float:
        if (!std::isfinite(value.as_float())) {
          if (!with_infinities || std::isnan(value.as_float()) || non_finite == nullptr) {
            return nullptr;
          }
          return non_finite_rows(*non_finite, value.as_float());
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        const NumberTree::Position at = numbers.find(number_key(value));
        return at ? &at.rows() : nullptr;
      }
    }
    return nullptr;
  }
};

// A candidate set, either borrowed from the index or built for the query.
struct MetadataFilterIndex::Answer {
  // A null borrowed pointer with an empty owned set stands for no rows, which is how both Answer()
  // and Answer::of(nullptr) read.
  const RowSet* borrowed = nullptr;
  RowSet owned;

  static Answer of(const RowSet* rows) { return Answer{rows, RowSet()}; }
  const RowSet& rows() const { return borrowed != nullptr ? *borrowed : owned; }
  // A borrowed set is copied, since it stays owned by the index.
  RowSet take() && { return borrowed != nullptr ? RowSet(*borrowed) : std::move(owned); }
};

MetadataFilterIndex::MetadataFilterIndex() = default;
MetadataFilterIndex::MetadataFilterIndex(MetadataFilterIndex&& other) noexcept = default;
MetadataFilterIndex& MetadataFilterIndex::operator=(MetadataFilterIndex&& other) noexcept = default;
MetadataFilterIndex::~MetadataFilterIndex() = default;

// A new field charges the length of its name to the estimate.
MetadataFilterIndex::FieldIndex& MetadataFilterIndex::field_for_insert(const std::string& name) {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    it = fields_.emplace(name, std::make_unique<FieldIndex>()).first;
    estimated_bytes_ += name.size();
  }
  return *it->second;
}

const MetadataFilterIndex::FieldIndex* MetadataFilterIndex::find_field(
    std::string_view name) const {
  const auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second.get();
}

// Each set insert that adds the row charges kRowBytes, so inserting the same offset and metadata
// twice charges nothing the second time.
void MetadataFilterIndex::insert(uint64_t offset, const MetadataMap& metadata) {
  if (offsets_.insert(offset))
    estimated_bytes_ += kRowBytes;
  for (const auto& [name, value] : metadata) {
    FieldIndex& field = field_for_insert(name);
    if (field.offsets.insert(offset))
      estimated_bytes_ += kRowBytes;
    switch (value.kind()) {
      case MetadataKind::String: {
        bool created = false;
        RowSet& rows = field.strings.insert(value.as_string(), &created);
        if (created)
          estimated_bytes_ += value.as_string().size();
        if (rows.insert(offset))
          estimated_bytes_ += kRowBytes;
        break;
      }
      case MetadataKind::Boolean: {
        RowSet& rows = field.booleans[value.as_boolean() ? 1 : 0];
        // The one byte is charged when a boolean set goes from empty to non-empty, tested before
        // the insert.
        if (rows.empty())
          estimated_bytes_ += 1;
        if (rows.insert(offset))
          estimated_bytes_ += kRowBytes;
        break;
      }
      case MetadataKind::Float:
        if (!std::isfinite(value.as_float())) {
          if (field.non_finite == nullptr)
            field.non_finite = std::make_unique<NonFiniteRows>();
          non_finite_rows(*field.non_finite, value.as_float())->insert(offset);
          break;
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        // One B+ tree entry per distinct value; the set of a distinct number
        // is the union of its neighbours with the same order.
        bool created = false;
        const NumberTree::Position at = field.numbers.insert(number_key(value), &created);
        // Example: Integer 5, then Float 5.0 as a new entry: the first charges 16 bytes, the
        // second only 8, since a neighbour of the same order exists. Rows are charged alike, an
        // extra 8 once per row per number.
        if (created) {
          estimated_bytes_ += kNumberBytes;  // the value's size
          if (!FieldIndex::any_same_number(at, [](const RowSet&) { return true; })) {
            estimated_bytes_ += kNumberBytes;
          }
        }
        if (at.rows().insert(offset)) {
          estimated_bytes_ += kRowBytes;
          if (!FieldIndex::any_same_number(
                  at, [offset](const RowSet& rows) { return rows.contains(offset); })) {
            estimated_bytes_ += kRowBytes;
          }
        }
        break;
      }
    }
  }
}

// Mirrors insert step by step, subtracting what insert added; fields absent from the index and
// values without a set are skipped.
void MetadataFilterIndex::remove(uint64_t offset, const MetadataMap& metadata) {
  if (offsets_.erase(offset))
    estimated_bytes_ -= kRowBytes;
  for (const auto& [name, value] : metadata) {
    const auto it = fields_.find(name);
    if (it == fields_.end())
      continue;
    FieldIndex& field = *it->second;
    if (field.offsets.erase(offset))
      estimated_bytes_ -= kRowBytes;
    switch (value.kind()) {
      case MetadataKind::String: {
        RowSet* rows = field.strings.find(value.as_string());
        if (rows == nullptr || !rows->erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        // An emptied string entry is erased, meeting StringTable::erase's requirement, and its
        // text length is taken off the estimate.
        if (rows->empty()) {
          field.strings.erase(value.as_string());
          estimated_bytes_ -= value.as_string().size();
        }
        break;
      }
      case MetadataKind::Boolean: {
        RowSet& rows = field.booleans[value.as_boolean() ? 1 : 0];
        if (!rows.erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        if (rows.empty())
          estimated_bytes_ -= 1;
        break;
      }
      case MetadataKind::Float:
        if (!std::isfinite(value.as_float())) {
          if (field.non_finite != nullptr) {
            non_finite_rows(*field.non_finite, value.as_float())->erase(offset);
          }
          break;
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        const NumberTree::Position at = field.numbers.find(number_key(value));
        if (!at || !at.rows().erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        // The neighbour checks use at before the erase below, because erasing invalidates
        // positions.
        if (!FieldIndex::any_same_number(
                at, [offset](const RowSet& rows) { return rows.contains(offset); })) {
          estimated_bytes_ -= kRowBytes;
        }
        if (at.rows().empty()) {
          estimated_bytes_ -= kNumberBytes;
          if (!FieldIndex::any_same_number(at, [](const RowSet&) { return true; })) {
            estimated_bytes_ -= kNumberBytes;
          }
          field.numbers.erase(at);
        }
        break;
      }
    }
  }
}

// Returns a copy; infinities are not looked up here, so an infinite Float gives an empty set.
RowSet MetadataFilterIndex::equals_set(std::string_view field, const MetadataValue& value) const {
  const FieldIndex* index = find_field(field);
  if (index == nullptr)
    return RowSet();
  const RowSet* rows = index->value_rows(value, /*with_infinities=*/false);
  return rows == nullptr ? RowSet() : *rows;
}

// Reports the first bad Range bound anywhere under And and Or without evaluating anything; used
// for children skipped once the result is settled, so errors do not depend on child order.
Status MetadataFilterIndex::check_range_bounds(const Filter& filter) const {
  if (const auto* range = std::get_if<filter::Range>(&filter.node())) {
    if ((range->lower && !range_number(*range->lower)) ||
        (range->upper && !range_number(*range->upper))) {
      return std::unexpected(error::InvalidRangeFilter{range->field});
    }
  } else if (const auto* all = std::get_if<filter::And>(&filter.node())) {
    for (const Filter& child : all->children)
      ORRIMUND_TRY(check_range_bounds(child));
  } else if (const auto* any = std::get_if<filter::Or>(&filter.node())) {
    for (const Filter& child : any->children)
      ORRIMUND_TRY(check_range_bounds(child));
  }
  return {};
}

Result<std::optional<MetadataFilterIndex::Answer>> MetadataFilterIndex::evaluate_range(
    const filter::Range& range) const {
  std::optional<double> lower;
  std::optional<double> upper;
  // A bound that range_number rejects is an error; an accepted bound may still be non-finite,
  // handled next.
  if (range.lower && !(lower = range_number(*range.lower))) {
    return std::unexpected(error::InvalidRangeFilter{range.field});
  }
  if (range.upper && !(upper = range_number(*range.upper))) {
    return std::unexpected(error::InvalidRangeFilter{range.field});
  }
  if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) {
    return std::optional<Answer>();  // cannot tell
  }
  if (lower)
    *lower += 0.0;  // -0.0 becomes +0.0
  if (upper)
    *upper += 0.0;
  // Example: lower 5 and upper 3 select nothing without touching the index.
  if (lower && upper && *lower > *upper)
    return Answer();
  const FieldIndex* field = find_field(range.field);
  if (field == nullptr)
    return Answer();

  std::vector<const RowSet*> parts;
  // last is inclusive, and lower_bound with kind and payload 0 starts at the least key of the
  // lower order, so every kind at either bound counts: with bounds 2 and 5, Integer 2, Float 3.5,
  // Integer 5 and TimestampMillis 5 all qualify.
  const uint64_t last = upper ? total_order(*upper) : UINT64_MAX;
  for (auto at = lower ? field->numbers.lower_bound({total_order(*lower), 0, 0})
                       : field->numbers.first();
       at && at.order() <= last; at = NumberTree::next(at)) {
    parts.push_back(&at.rows());
  }
  // NaN passes a lower bound and fails an upper one; an infinity passes the
  // finite bound on its own side.
  if (field->non_finite != nullptr) {
    if (!upper) {
      parts.push_back(&field->non_finite->nan);
      parts.push_back(&field->non_finite->positive);
    }
    if (!lower)
      parts.push_back(&field->non_finite->negative);
  }
  // A single part is borrowed without copying; none or several are united, and uniting nothing
  // gives the empty set.
  if (parts.size() == 1)
    return Answer::of(parts[0]);
  return Answer{nullptr, RowSet::unite(parts)};
}

// Returns an error, no answer where the index cannot tell, or the candidate rows; borrowed sets
// point into this index.
Result<std::optional<MetadataFilterIndex::Answer>> MetadataFilterIndex::evaluate(
    const Filter& filter) const {
  switch (filter.kind()) {
    case FilterKind::Equals: {
      const auto& node = std::get<filter::Equals>(filter.node());
      const FieldIndex* field = find_field(node.field);
      return Answer::of(field == nullptr ? nullptr : field->value_rows(node.value, true));
    }
    case FilterKind::NotEquals: {
      const auto& node = std::get<filter::NotEquals>(filter.node());
      const FieldIndex* field = find_field(node.field);
      const RowSet* equal = field == nullptr ? nullptr : field->value_rows(node.value, true);
      // Rows without the field, or with another value or kind, are all kept, since the candidates
      // start from every indexed offset.
      if (equal == nullptr || equal->empty())
        return Answer::of(&offsets_);
      return Answer{nullptr, RowSet::subtract(offsets_, *equal)};
    }
    case FilterKind::In: {
      const auto& node = std::get<filter::In>(filter.node());
      const FieldIndex* field = find_field(node.field);
      if (field == nullptr)
        return Answer();
      std::vector<const RowSet*> parts;
      // Unknown values and empty sets are dropped; if none remain, uniting nothing gives the empty
      // set.
      for (const MetadataValue& value : node.values) {
        const RowSet* rows = field->value_rows(value, true);
        if (rows != nullptr && !rows->empty())
          parts.push_back(rows);
      }
      if (parts.size() == 1)
        return Answer::of(parts[0]);
      return Answer{nullptr, RowSet::unite(parts)};
    }
    case FilterKind::Range:
      return evaluate_range(std::get<filter::Range>(filter.node()));
    case FilterKind::Exists: {
      const FieldIndex* field = find_field(std::get<filter::Exists>(filter.node()).field);
      return Answer::of(field == nullptr ? nullptr : &field->offsets);
    }
    case FilterKind::And: {
      // Children that cannot tell are left out; once one answer is empty the
      // rest are only checked for errors.
      std::vector<Answer> answers;
      bool nothing = false;
      for (const Filter& child : std::get<filter::And>(filter.node()).children) {
        if (nothing) {
          ORRIMUND_TRY(check_range_bounds(child));
          continue;
        }
        std::optional<Answer> answer = ORRIMUND_TRY(evaluate(child));
        if (!answer)
          continue;
        if (answer->rows().empty()) {
          nothing = true;
          answers.clear();
          continue;
        }
        answers.push_back(std::move(*answer));
      }
      if (nothing)
        return Answer();
      if (answers.empty())
        return Answer::of(&offsets_);
      if (answers.size() == 1)
        return std::move(answers[0]);
      // Smallest first, so the running intersection starts as small as it can and the loop stops
      // once it is empty.
      std::sort(answers.begin(), answers.end(),
                [](const Answer& a, const Answer& b) { return a.rows().size() < b.rows().size(); });
      RowSet rows = RowSet::intersect(answers[0].rows(), answers[1].rows());
      for (size_t i = 2; i < answers.size() && !rows.empty(); ++i) {
        rows = RowSet::intersect(rows, answers[i].rows());
      }
      return Answer{nullptr, std::move(rows)};
    }
    case FilterKind::Or: {
      // One child that cannot tell makes the whole Or unable to tell; the
      // rest are then only checked for errors.
      std::vector<Answer> answers;
      bool unknown = false;
      for (const Filter& child : std::get<filter::Or>(filter.node()).children) {
        if (unknown) {
          ORRIMUND_TRY(check_range_bounds(child));
          continue;
        }
        std::optional<Answer> answer = ORRIMUND_TRY(evaluate(child));
        if (!answer) {
          unknown = true;
          answers.clear();
        } else if (!answer->rows().empty()) {
          answers.push_back(std::move(*answer));
        }
      }
      if (unknown)
        return std::optional<Answer>();
      if (answers.size() == 1)
        return std::move(answers[0]);
      std::vector<const RowSet*> parts;
      for (const Answer& answer : answers)
        parts.push_back(&answer.rows());
      return Answer{nullptr, RowSet::unite(parts)};
    }
  }
  // Reached only for a kind the switch does not list.
  return Answer();
}

Result<std::optional<RowSet>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
  std::optional<Answer> answer = ORRIMUND_TRY(evaluate(filter));
  // No answer means the index cannot narrow the rows; a borrowed set is copied out of the index.
  if (!answer)
    return std::optional<RowSet>();
  return std::optional<RowSet>(std::move(*answer).take());
}

Result<std::optional<std::vector<uint64_t>>> MetadataFilterIndex::candidate_offsets(
    const Filter& filter) const {
  std::optional<Answer> answer = ORRIMUND_TRY(evaluate(filter));
  if (!answer)
    return std::optional<std::vector<uint64_t>>();
  // The candidates as offsets in ascending order.
  return std::optional<std::vector<uint64_t>>(answer->rows().to_vector());
}

}  // namespace orrimund

#include "ingest/chunker.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ingest/scan_kernels.h"

namespace orrimund::ingest {

std::string ChunkingError::message() const {
  switch (kind_) {
    case Kind::ZeroMaximum:
      return "max_characters must be greater than zero";
    case Kind::OverlapTooLarge:
      return "overlap_characters (" + std::to_string(first_) +
             ") must be smaller than max_characters (" + std::to_string(second_) + ")";
    case Kind::InvalidCodePoint: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04llX", static_cast<unsigned long long>(first_));
      return "code point U+" + std::string(hex) + " at position " + std::to_string(second_) +
             " is not a Unicode scalar value";
    }
  }
  return {};
}

std::expected<void, ChunkingError> validate_chunking_options(const ChunkingOptions& options) {
  if (options.max_characters == 0)
    return std::unexpected(ChunkingError::zero_maximum());
  if (options.overlap_characters >= options.max_characters) {
    return std::unexpected(
        ChunkingError::overlap_too_large(options.overlap_characters, options.max_characters));
  }
  return {};
}

namespace {

using namespace scan;
using CodePointResult = std::expected<std::vector<CodePointChunkSpan>, ChunkingError>;

constexpr uint32_t kReplacementCharacter = 0xFFFD;

bool is_whitespace(uint32_t c) {
  if (c <= 0x20)
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85)
    return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_sentence_terminator(uint32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

bool is_scalar_value(uint32_t c) {
  return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

bool is_continuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// ---------------------------------------------------------------------------
// Texts. A cursor is a character boundary: the index of its code unit (a
// byte of UTF-8, or an element of a code point array) and its character
// position. Every walk is bounded by the buffer, so even malformed UTF-8
// cannot cause an out-of-bounds read.

struct Cursor {
  size_t index;
  uint64_t position;
};

// Asks for units [from, from + count) of `data` (at most 16 KiB of them) to be
// loaded into the cache ahead of use. Windows are visited in order, so this
// hides the memory latency that dominates large texts.
template <class Kernels, class Unit>
void prefetch(const Unit* data, size_t size, size_t from, uint64_t count) {
  constexpr size_t kStep = 64 / sizeof(Unit);
  const size_t end = from + static_cast<size_t>(std::min<uint64_t>(
                                {count, size - std::min(from, size), (16 << 10) / sizeof(Unit)}));
  for (size_t i = from; i < end; i += kStep)
    Kernels::prefetch(data + i);
}

// UTF-8: character boundaries are the bytes that are not continuation bytes,
// plus the end.
template <class Kernels>
class Utf8Text {
 public:
  using Unit = uint8_t;

  explicit Utf8Text(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}

  size_t size() const { return size_; }
  const uint8_t* units() const { return data_; }

  // The character starting at `at`; `next` receives the cursor after it.
  uint32_t decode_at(Cursor at, Cursor& next) const {
    const size_t end = next_boundary(at.index);
    next = {end, at.position + 1};
    return code_point(at.index, end);
  }

  // The character ending at `end`; `begin` receives the cursor before it.
  // REQUIRES: floor < end.index, and floor is a boundary.
  uint32_t decode_before(Cursor end, size_t floor, Cursor& begin) const {
    if (const uint8_t last = data_[end.index - 1]; last < 0x80) {  // ASCII: nothing to decode
      begin = {end.index - 1, end.position - 1};
      return last;
    }
    const size_t start = previous_boundary(end.index, floor);
    begin = {start, end.position - 1};
    return code_point(start, end.index);
  }

  // Moves `count` characters forward, stopping at the end of the text.
  Cursor advance(Cursor from, uint64_t count) const {
    size_t byte = from.index;
    uint64_t position = from.position;
    // A block at a time while the target lies beyond it. A block may end
    // inside a character it has already counted.
    if constexpr (Kernels::kBlocks) {
      while (count > kBlock && byte + kBlock <= size_) {
        const size_t starts = Kernels::count_starts(data_ + byte);
        if (starts >= count)
          break;
        byte += kBlock;
        count -= starts;
        position += starts;
      }
    }
    while (count > 8 && byte + 8 <= size_) {
      uint64_t word;
      std::memcpy(&word, data_ + byte, 8);
      const uint64_t starts = count_byte_flags(PortableKernels::word_starts(word));
      if (starts >= count)
        break;
      byte += 8;
      count -= starts;
      position += starts;
    }
    while (byte < size_ && is_continuation(data_[byte]))
      ++byte;
    while (count > 0 && byte < size_) {
      byte = next_boundary(byte);
      --count;
      ++position;
    }
    return {byte, position};
  }

  // Moves `count` characters back. REQUIRES: at least `count` characters lie
  // between floor and from.
  Cursor retreat(Cursor from, uint64_t count, size_t floor) const {
    size_t byte = from.index;
    uint64_t left = count;
    if constexpr (Kernels::kBlocks) {
      // Over whole blocks, landing on the first character that starts in each.
      while (byte >= floor + kBlock) {
        const size_t starts = Kernels::count_starts(data_ + byte - kBlock);
        if (starts == 0 || starts > left)
          break;
        byte -= kBlock;
        while (is_continuation(data_[byte]))
          ++byte;
        left -= starts;
      }
    }
    for (; left > 0 && byte > floor; --left)
      byte = previous_boundary(byte, floor);
    return {byte, from.position - count};
  }

 private:
  size_t next_boundary(size_t at) const {
    ++at;
    while (at < size_ && is_continuation(data_[at]))
      ++at;
    return at;
  }

  size_t previous_boundary(size_t at, size_t floor) const {
    --at;
    while (at > floor && is_continuation(data_[at]))
      --at;
    return at;
  }

  // The code point encoded in [begin, end); U+FFFD if malformed.
  uint32_t code_point(size_t begin, size_t end) const {
    const uint8_t lead = data_[begin];
    const size_t length = end - begin;
    if (lead < 0x80)
      return length == 1 ? lead : kReplacementCharacter;
    size_t expected;
    uint32_t value;
    if (lead >= 0xF0) {
      expected = 4;
      value = lead & 0x07;
    } else if (lead >= 0xE0) {
      expected = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xC0) {
      expected = 2;
      value = lead & 0x1F;
    } else {
      return kReplacementCharacter;
    }
    if (length != expected)
      return kReplacementCharacter;
    for (size_t i = begin + 1; i < end; ++i)
      value = (value << 6) | (data_[i] & 0x3F);
    return value;
  }

  const uint8_t* data_;
  size_t size_;
};

// One code point per element: index and position coincide, so moving is
// arithmetic. Byte offsets are worked out only for the chunk ends, by the
// caller (see code_point_spans).
template <class UnitType>
class CodePointText {
 public:
  using Unit = UnitType;

  explicit CodePointText(std::span<const Unit> text) : data_(text.data()), size_(text.size()) {}

  size_t size() const { return size_; }
  const Unit* units() const { return data_; }

  uint32_t decode_at(Cursor at, Cursor& next) const {
    next = {at.index + 1, at.position + 1};
    return data_[at.index];
  }

  uint32_t decode_before(Cursor end, size_t, Cursor& begin) const {
    begin = {end.index - 1, end.position - 1};
    return data_[end.index - 1];
  }

  Cursor advance(Cursor from, uint64_t count) const {
    const size_t index =
        from.index + static_cast<size_t>(std::min<uint64_t>(count, size_ - from.index));
    return {index, index};
  }

  Cursor retreat(Cursor from, uint64_t count, size_t) const {
    return {from.index - count, from.position - count};
  }

 private:
  const Unit* data_;
  size_t size_;
};

// ---------------------------------------------------------------------------
// The chunking rules, over any text.

// Sentence strategy: the latest sentence end after the overlap inside the
// window [start, limit), else the latest whitespace end, else the limit.
// Scans backwards, so it usually stops within the window's last sentence;
// blocks of ASCII go 64 units at a time.
template <class Kernels, class Text>
Cursor sentence_end(const Text& text, Cursor start, Cursor limit, uint64_t overlap) {
  const uint64_t lowest_end = start.position + overlap;  // ends must lie beyond it
  Cursor whitespace_end = limit;
  bool found_whitespace = false;
  bool followed_by_whitespace = true;  // the window's last character qualifies as is
  Cursor end = limit;
  while (end.position > lowest_end && end.index > start.index) {
    size_t floor = start.index;  // of the character-by-character search below
    if constexpr (Kernels::kBlocks) {
      if (end.index >= kBlock) {
        const BlockClasses block = Kernels::classify(text.units() + end.index - kBlock);
        if (block.ascii) {
          // Every unit is a character; bit i ends at position first + i + 1.
          // The block may reach back before the window, but those bits lie
          // within the overlap and are masked off.
          const uint64_t first = end.position - kBlock;
          const uint64_t eligible =
              lowest_end > first ? ~uint64_t{0} << (lowest_end - first) : ~uint64_t{0};
          const uint64_t followers = (block.whitespace >> 1) | uint64_t{followed_by_whitespace}
                                                                   << (kBlock - 1);
          const uint64_t ends = block.terminators & followers & eligible;
          if (ends != 0) {
            const size_t last = 63 - std::countl_zero(ends);
            return {end.index - kBlock + last + 1, first + last + 1};
          }
          const uint64_t spaces = block.whitespace & eligible;
          if (!found_whitespace && spaces != 0) {
            const size_t last = 63 - std::countl_zero(spaces);
            whitespace_end = {end.index - kBlock + last + 1, first + last + 1};
            found_whitespace = true;
          }
          followed_by_whitespace = (block.whitespace & 1) != 0;
          end = {end.index - kBlock, first};
          continue;
        }
        floor = std::max(floor, end.index - kBlock);
      }
    }
    do {
      Cursor begin;
      const uint32_t c = text.decode_before(end, start.index, begin);
      if (followed_by_whitespace && is_sentence_terminator(c))
        return end;
      const bool whitespace = is_whitespace(c);
      if (whitespace && !found_whitespace) {
        whitespace_end = end;
        found_whitespace = true;
      }
      followed_by_whitespace = whitespace;
      end = begin;
    } while (end.position > lowest_end && end.index > floor);
  }
  return whitespace_end;
}

// Trims whitespace off [begin, end) and hands what remains, if anything, to
// `emit`. Returns false when `emit` asks to stop.
template <class Text, class Emit>
bool emit_trimmed(const Text& text, Cursor begin, Cursor end, Emit& emit) {
  while (begin.index < end.index) {
    Cursor next;
    if (!is_whitespace(text.decode_at(begin, next)))
      break;
    begin = next;
  }
  while (end.index > begin.index) {
    Cursor previous;
    if (!is_whitespace(text.decode_before(end, begin.index, previous)))
      break;
    end = previous;
  }
  return begin.index >= end.index || emit(begin, end);
}

// Calls emit(begin, end) for each chunk, in text order, until it returns false.
template <class Kernels, class Text, class Emit>
void chunk_cursors(const Text& text, const ChunkingOptions& options, Emit& emit) {
  const uint64_t maximum = options.max_characters;
  const uint64_t overlap = options.overlap_characters;
  if (text.size() == 0 || maximum == 0)
    return;

  Cursor start{0, 0};
  while (true) {
    const Cursor limit = text.advance(start, maximum);
    const bool reaches_end = limit.index >= text.size();
    // The next window lies within [start, limit + maximum): fetch its new part.
    prefetch<Kernels>(text.units(), text.size(), limit.index, maximum);
    const Cursor end = (!reaches_end && options.strategy == ChunkingStrategy::Sentence)
                           ? sentence_end<Kernels>(text, start, limit, overlap)
                           : limit;
    if (!emit_trimmed(text, start, end, emit))
      return;
    if (reaches_end)
      return;

    // Next start: max(end - overlap, start + 1), walking the shorter way.
    const uint64_t window = end.position - start.position;
    Cursor next;
    if (overlap == 0) {
      next = end;
    } else if (window <= overlap) {
      next = text.advance(start, 1);
    } else if (overlap <= window - overlap) {
      next = text.retreat(end, overlap, start.index);
    } else {
      next = text.advance(start, window - overlap);
    }
    if (next.index >= text.size())
      return;
    start = next;
  }
}

// Gathers spans and hands them to the sink a batch at a time, each batch
// covering about kBatchBytes of the text's storage: little enough to stay in
// a core's cache while the caller copies the batch's text.
template <class Span>
class Batches {
 public:
  static constexpr size_t kBatchBytes = 256 << 10;

  Batches(const std::function<bool(std::span<const Span>)>& sink, size_t unit_size)
      : sink_(sink), batch_units_(kBatchBytes / unit_size) {}

  // Returns false when the sink asks to stop.
  bool add(const Span& span, Cursor begin, Cursor end) {
    if (spans_.empty())
      first_index_ = begin.index;
    spans_.push_back(span);
    return end.index - first_index_ < batch_units_ || flush();
  }

  bool flush() {
    if (spans_.empty())
      return true;
    const bool go_on = sink_(std::span<const Span>(spans_));
    spans_.clear();
    return go_on;
  }

 private:
  const std::function<bool(std::span<const Span>)>& sink_;
  size_t batch_units_;
  size_t first_index_ = 0;
  std::vector<Span> spans_;
};

// UTF-8 text, or ASCII text as one code point per byte.
template <class Kernels>
void byte_spans(std::string_view text, bool ascii, const ChunkingOptions& options,
                const ChunkSpanSink& sink) {
  Batches<ChunkSpan> batches(sink, 1);
  auto emit = [&batches](Cursor begin, Cursor end) {
    return batches.add({begin.index, end.index, begin.position, end.position}, begin, end);
  };
  if (ascii) {
    const CodePointText<uint8_t> bytes(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    chunk_cursors<Kernels>(bytes, options, emit);
  } else {
    chunk_cursors<Kernels>(Utf8Text<Kernels>(text), options, emit);
  }
  batches.flush();
}

template <class Unit>
ChunkingError first_invalid_code_point(std::span<const Unit> text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_scalar_value(text[i]))
      return ChunkingError::invalid_code_point(text[i], i);
  }
  return ChunkingError::invalid_code_point(0, text.size());  // unreachable
}

// Byte offsets are counted from the end of the previous chunk, which lies
// close by: just before the next chunk, or within its overlap. Each chunk is
// then measured once for its length in bytes, its largest code point and its
// validity. Every character outside all chunks is whitespace, so every
// invalid value lies in some chunk and is found.
template <class Kernels, class Unit>
std::expected<void, ChunkingError> code_point_spans(std::span<const Unit> text,
                                                    const ChunkingOptions& options,
                                                    const CodePointChunkSpanSink& sink) {
  Batches<CodePointChunkSpan> batches(sink, sizeof(Unit));
  uint64_t known_position = 0;  // a position whose byte offset is known
  uint64_t known_byte = 0;
  bool invalid = false;
  auto emit = [&](Cursor begin, Cursor end) {
    RunMeasure between;
    uint64_t start_byte;
    if (begin.position >= known_position) {
      between = Kernels::measure(text.data() + known_position, begin.position - known_position);
      start_byte = known_byte + between.utf8_bytes;
    } else {
      between = Kernels::measure(text.data() + begin.position, known_position - begin.position);
      start_byte = known_byte - between.utf8_bytes;
    }
    const RunMeasure chunk =
        Kernels::measure(text.data() + begin.position, end.index - begin.index);
    if (between.invalid || chunk.invalid) {
      invalid = true;
      return false;
    }
    known_position = end.position;
    known_byte = start_byte + chunk.utf8_bytes;
    return batches.add(
        {{start_byte, known_byte, begin.position, end.position}, chunk.max_code_point}, begin, end);
  };
  chunk_cursors<Kernels>(CodePointText<Unit>(text), options, emit);
  if (invalid)
    return std::unexpected(first_invalid_code_point(text));
  batches.flush();
  return {};
}

// ---------------------------------------------------------------------------
// Dispatch: one function per kernel set, compiled for its instruction set,
// with everything it calls inlined into it.

#if defined(__x86_64__)

[[gnu::target("avx2,popcnt"), gnu::flatten]] void byte_spans_avx2(std::string_view text, bool ascii,
                                                                  const ChunkingOptions& options,
                                                                  const ChunkSpanSink& sink) {
  byte_spans<Avx2Kernels>(text, ascii, options, sink);
}

template <class Unit>
[[gnu::target("avx2,popcnt"), gnu::flatten]] std::expected<void, ChunkingError>
code_point_spans_avx2(std::span<const Unit> text, const ChunkingOptions& options,
                      const CodePointChunkSpanSink& sink) {
  return code_point_spans<Avx2Kernels>(text, options, sink);
}

template <class Wide, class Narrow>
[[gnu::target("avx2,popcnt"), gnu::flatten]] void narrow_avx2(const Wide* from, size_t count,
                                                              Narrow* to) {
  Avx2Kernels::narrow(from, count, to);
}

[[gnu::target("avx512f,avx512bw,popcnt"), gnu::flatten]] void byte_spans_avx512(
    std::string_view text, bool ascii, const ChunkingOptions& options, const ChunkSpanSink& sink) {
  byte_spans<Avx512Kernels>(text, ascii, options, sink);
}

template <class Unit>
[[gnu::target("avx512f,avx512bw,popcnt"), gnu::flatten]] std::expected<void, ChunkingError>
code_point_spans_avx512(std::span<const Unit> text, const ChunkingOptions& options,
                        const CodePointChunkSpanSink& sink) {
  return code_point_spans<Avx512Kernels>(text, options, sink);
}

template <class Wide, class Narrow>
[[gnu::target("avx512f,avx512bw,popcnt"), gnu::flatten]] void narrow_avx512(const Wide* from,
                                                                            size_t count,
                                                                            Narrow* to) {
  Avx512Kernels::narrow(from, count, to);
}

#endif  // __x86_64__

ScanKernels detect_kernels() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("popcnt")) {
    return ScanKernels::Avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    return ScanKernels::Avx2;
  }
#endif
  return ScanKernels::Portable;
}

ScanKernels resolve(ScanKernels kernels) {
  static const ScanKernels best = detect_kernels();
  return kernels == ScanKernels::Automatic ? best : kernels;
}

template <class Unit>
std::expected<void, ChunkingError> dispatch_code_point_spans(std::span<const Unit> text,
                                                             const ChunkingOptions& options,
                                                             const CodePointChunkSpanSink& sink,
                                                             ScanKernels kernels) {
  switch (resolve(kernels)) {
#if defined(__x86_64__)
    case ScanKernels::Avx512:
      return code_point_spans_avx512(text, options, sink);
    case ScanKernels::Avx2:
      return code_point_spans_avx2(text, options, sink);
#endif
    default:
      return code_point_spans<PortableKernels>(text, options, sink);
  }
}

template <class Unit>
CodePointResult collect_code_point_spans(std::span<const Unit> text, const ChunkingOptions& options,
                                         ScanKernels kernels) {
  std::vector<CodePointChunkSpan> spans;
  const CodePointChunkSpanSink append = [&spans](std::span<const CodePointChunkSpan> batch) {
    spans.insert(spans.end(), batch.begin(), batch.end());
    return true;
  };
  if (auto done = dispatch_code_point_spans(text, options, append, kernels); !done)
    return std::unexpected(done.error());
  return spans;
}

template <class Wide, class Narrow>
void dispatch_narrow(std::span<const Wide> from, Narrow* to, ScanKernels kernels) {
  switch (resolve(kernels)) {
#if defined(__x86_64__)
    case ScanKernels::Avx512:
      return narrow_avx512(from.data(), from.size(), to);
    case ScanKernels::Avx2:
      return narrow_avx2(from.data(), from.size(), to);
#endif
    default:
      return PortableKernels::narrow(from.data(), from.size(), to);
  }
}

void dispatch_byte_spans(std::string_view text, bool ascii, const ChunkingOptions& options,
                         const ChunkSpanSink& sink, ScanKernels kernels) {
  switch (resolve(kernels)) {
#if defined(__x86_64__)
    case ScanKernels::Avx512:
      return byte_spans_avx512(text, ascii, options, sink);
    case ScanKernels::Avx2:
      return byte_spans_avx2(text, ascii, options, sink);
#endif
    default:
      return byte_spans<PortableKernels>(text, ascii, options, sink);
  }
}

}  // namespace

bool scan_kernels_supported(ScanKernels kernels) {
  switch (kernels) {
    case ScanKernels::Automatic:
    case ScanKernels::Portable:
      return true;
    case ScanKernels::Avx2:
      return resolve(ScanKernels::Automatic) >= ScanKernels::Avx2;
    case ScanKernels::Avx512:
      return resolve(ScanKernels::Automatic) >= ScanKernels::Avx512;
  }
  return false;
}

void chunk_spans(std::string_view text, const ChunkingOptions& options, const ChunkSpanSink& sink,
                 ScanKernels kernels) {
  dispatch_byte_spans(text, false, options, sink, kernels);
}

void chunk_ascii_spans(std::string_view text, const ChunkingOptions& options,
                       const ChunkSpanSink& sink, ScanKernels kernels) {
  dispatch_byte_spans(text, true, options, sink, kernels);
}

std::vector<ChunkSpan> chunk_spans(std::string_view text, const ChunkingOptions& options,
                                   ScanKernels kernels) {
  std::vector<ChunkSpan> spans;
  const ChunkSpanSink append = [&spans](std::span<const ChunkSpan> batch) {
    spans.insert(spans.end(), batch.begin(), batch.end());
    return true;
  };
  chunk_spans(text, options, append, kernels);
  return spans;
}

std::vector<TextChunk> chunk_text(std::string_view text, const ChunkingOptions& options) {
  std::vector<TextChunk> chunks;
  for (const ChunkSpan& span : chunk_spans(text, options)) {
    chunks.push_back({std::string(text.substr(span.start_byte, span.end_byte - span.start_byte)),
                      span.start_byte, span.end_byte});
  }
  return chunks;
}

CodePointResult chunk_code_point_spans(std::span<const uint8_t> text,
                                       const ChunkingOptions& options, ScanKernels kernels) {
  return collect_code_point_spans(text, options, kernels);
}

CodePointResult chunk_code_point_spans(std::span<const uint16_t> text,
                                       const ChunkingOptions& options, ScanKernels kernels) {
  return collect_code_point_spans(text, options, kernels);
}

CodePointResult chunk_code_point_spans(std::span<const uint32_t> text,
                                       const ChunkingOptions& options, ScanKernels kernels) {
  return collect_code_point_spans(text, options, kernels);
}

std::expected<void, ChunkingError> chunk_code_point_spans(std::span<const uint8_t> text,
                                                          const ChunkingOptions& options,
                                                          const CodePointChunkSpanSink& sink,
                                                          ScanKernels kernels) {
  return dispatch_code_point_spans(text, options, sink, kernels);
}

std::expected<void, ChunkingError> chunk_code_point_spans(std::span<const uint16_t> text,
                                                          const ChunkingOptions& options,
                                                          const CodePointChunkSpanSink& sink,
                                                          ScanKernels kernels) {
  return dispatch_code_point_spans(text, options, sink, kernels);
}

std::expected<void, ChunkingError> chunk_code_point_spans(std::span<const uint32_t> text,
                                                          const ChunkingOptions& options,
                                                          const CodePointChunkSpanSink& sink,
                                                          ScanKernels kernels) {
  return dispatch_code_point_spans(text, options, sink, kernels);
}

void narrow_code_points(std::span<const uint16_t> from, uint8_t* to, ScanKernels kernels) {
  dispatch_narrow(from, to, kernels);
}

void narrow_code_points(std::span<const uint32_t> from, uint8_t* to, ScanKernels kernels) {
  dispatch_narrow(from, to, kernels);
}

void narrow_code_points(std::span<const uint32_t> from, uint16_t* to, ScanKernels kernels) {
  dispatch_narrow(from, to, kernels);
}

}  // namespace orrimund::ingest

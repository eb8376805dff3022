#include "ingest/chunker.h"

#include <bit>
#include <cstring>
#include <optional>

namespace orrimund::ingest {

std::string ChunkingError::message() const {
  switch (kind_) {
    case Kind::ZeroMaximum:
      return "max_characters must be greater than zero";
    case Kind::OverlapTooLarge:
      return "overlap_characters (" + std::to_string(overlap_) +
             ") must be smaller than max_characters (" + std::to_string(maximum_) + ")";
  }
  return {};
}

std::expected<void, ChunkingError> validate_chunking_options(const ChunkingOptions& options) {
  if (options.max_characters == 0) return std::unexpected(ChunkingError::zero_maximum());
  if (options.overlap_characters >= options.max_characters) {
    return std::unexpected(
        ChunkingError::overlap_too_large(options.overlap_characters, options.max_characters));
  }
  return {};
}

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

bool is_whitespace(uint32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_sentence_terminator(uint32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// A position in the text: the byte offset of a character boundary and the
// number of characters before it.
struct Cursor {
  size_t byte;
  uint64_t position;
};

// Character boundaries are the bytes that are not UTF-8 continuation bytes,
// plus the end. Every walk below is bounded by the buffer, so malformed input
// cannot cause an out-of-bounds read.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}

  size_t size() const { return size_; }

  size_t next_boundary(size_t at) const {
    ++at;
    while (at < size_ && is_continuation(data_[at])) ++at;
    return at;
  }

  // REQUIRES: floor < at, and floor is a boundary.
  size_t previous_boundary(size_t at, size_t floor) const {
    --at;
    while (at > floor && is_continuation(data_[at])) --at;
    return at;
  }

  // The code point encoded in [begin, end); U+FFFD if malformed.
  uint32_t code_point(size_t begin, size_t end) const {
    const uint8_t lead = data_[begin];
    const size_t length = end - begin;
    if (lead < 0x80) return length == 1 ? lead : kReplacementCharacter;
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
    if (length != expected) return kReplacementCharacter;
    for (size_t i = begin + 1; i < end; ++i) value = (value << 6) | (data_[i] & 0x3F);
    return value;
  }

  // Moves `count` characters forward, stopping at the end of the text.
  Cursor advance(Cursor from, uint64_t count) const {
    size_t byte = from.byte;
    uint64_t position = from.position;
    // Eight bytes at a time: each non-continuation byte starts a character.
    while (count > 8 && byte + 8 <= size_) {
      uint64_t word;
      std::memcpy(&word, data_ + byte, 8);
      const uint64_t continuations = word & ~(word << 1) & 0x8080808080808080ULL;
      const uint64_t starts = 8 - std::popcount(continuations);
      if (starts >= count) break;
      byte += 8;
      count -= starts;
      position += starts;
    }
    // The word loop may stop inside a character it has already counted.
    while (byte < size_ && is_continuation(data_[byte])) ++byte;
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
    size_t byte = from.byte;
    for (uint64_t i = 0; i < count && byte > floor; ++i) byte = previous_boundary(byte, floor);
    return {byte, from.position - count};
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Sentence strategy: the latest sentence end after the overlap inside the
// window [start, limit), else the latest whitespace end, else the limit.
// Scans backwards, so it usually stops within the window's last sentence.
Cursor sentence_end(const Utf8Text& text, Cursor start, Cursor limit, uint64_t overlap) {
  const uint64_t lowest_end = start.position + overlap;  // ends must lie beyond it
  std::optional<Cursor> whitespace_end;
  bool followed_by_whitespace = true;  // the window's last character qualifies as is
  Cursor end = limit;
  while (end.position > lowest_end && end.byte > start.byte) {
    const size_t begin = text.previous_boundary(end.byte, start.byte);
    const uint32_t c = text.code_point(begin, end.byte);
    if (followed_by_whitespace && is_sentence_terminator(c)) return end;
    const bool whitespace = is_whitespace(c);
    if (whitespace && !whitespace_end) whitespace_end = end;
    followed_by_whitespace = whitespace;
    end = {begin, end.position - 1};
  }
  return whitespace_end.value_or(limit);
}

void emit_trimmed(const Utf8Text& text, Cursor begin, Cursor end, std::vector<ChunkSpan>& out) {
  while (begin.byte < end.byte) {
    const size_t next = text.next_boundary(begin.byte);
    if (!is_whitespace(text.code_point(begin.byte, next))) break;
    begin = {next, begin.position + 1};
  }
  while (end.byte > begin.byte) {
    const size_t previous = text.previous_boundary(end.byte, begin.byte);
    if (!is_whitespace(text.code_point(previous, end.byte))) break;
    end = {previous, end.position - 1};
  }
  if (begin.byte < end.byte) out.push_back({begin.byte, end.byte, begin.position, end.position});
}

}  // namespace

std::vector<ChunkSpan> chunk_spans(std::string_view text_bytes, const ChunkingOptions& options) {
  std::vector<ChunkSpan> spans;
  const Utf8Text text(text_bytes);
  const uint64_t maximum = options.max_characters;
  const uint64_t overlap = options.overlap_characters;
  if (text.size() == 0 || maximum == 0) return spans;

  Cursor start{0, 0};
  while (true) {
    const Cursor limit = text.advance(start, maximum);
    const bool reaches_end = limit.byte >= text.size();
    const Cursor end = (!reaches_end && options.strategy == ChunkingStrategy::Sentence)
                           ? sentence_end(text, start, limit, overlap)
                           : limit;
    emit_trimmed(text, start, end, spans);
    if (reaches_end) break;

    // Next start: max(end - overlap, start + 1), walking the shorter way.
    const uint64_t window = end.position - start.position;
    Cursor next;
    if (overlap == 0) {
      next = end;
    } else if (window <= overlap) {
      next = text.advance(start, 1);
    } else if (overlap <= window - overlap) {
      next = text.retreat(end, overlap, start.byte);
    } else {
      next = text.advance(start, window - overlap);
    }
    if (next.byte >= text.size()) break;
    start = next;
  }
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

}  // namespace orrimund::ingest

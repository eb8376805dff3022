// Cuts text into chunks of at most a given number of characters (Unicode
// scalar values), at fixed positions or preferably at sentence ends, with an
// optional overlap, reporting each chunk's byte range in the original text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orrimund::ingest {

enum class ChunkingStrategy : uint8_t { Fixed, Sentence };

struct ChunkingOptions {
  uint64_t max_characters = 0;      // must be > 0
  uint64_t overlap_characters = 0;  // must be < max_characters
  ChunkingStrategy strategy = ChunkingStrategy::Sentence;
};

class ChunkingError {
 public:
  enum class Kind : uint8_t { ZeroMaximum, OverlapTooLarge };

  static ChunkingError zero_maximum() { return ChunkingError(Kind::ZeroMaximum, 0, 0); }
  static ChunkingError overlap_too_large(uint64_t overlap, uint64_t maximum) {
    return ChunkingError(Kind::OverlapTooLarge, overlap, maximum);
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  ChunkingError(Kind kind, uint64_t overlap, uint64_t maximum)
      : kind_(kind), overlap_(overlap), maximum_(maximum) {}

  Kind kind_;
  uint64_t overlap_;
  uint64_t maximum_;
};

std::expected<void, ChunkingError> validate_chunking_options(const ChunkingOptions& options);

// A chunk's range in the original text, in bytes and in character positions.
struct ChunkSpan {
  uint64_t start_byte;
  uint64_t end_byte;
  uint64_t start_character;
  uint64_t end_character;
};

struct TextChunk {
  std::string text;  // the original bytes [start_byte, end_byte)
  uint64_t start_byte;
  uint64_t end_byte;
};

// REQUIRES: validate_chunking_options(options) succeeds; text is valid UTF-8.
// Invalid UTF-8 never causes an out-of-bounds read, but its chunk boundaries
// are unspecified. Spans come in text order; no span is empty.
std::vector<ChunkSpan> chunk_spans(std::string_view text, const ChunkingOptions& options);

// Same preconditions; copies each span's bytes.
std::vector<TextChunk> chunk_text(std::string_view text, const ChunkingOptions& options);

}  // namespace orrimund::ingest

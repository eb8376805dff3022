// Cuts text into chunks of at most a given number of characters (Unicode
// scalar values), at fixed positions or preferably at sentence ends, with an
// optional overlap, reporting each chunk's byte range in the text's UTF-8
// encoding.
//
// The text comes either as UTF-8 or as an array of code points in one of the
// fixed widths CPython stores strings in (Latin-1, UCS-2, UCS-4), so that a
// str can be chunked in place without encoding it first. Both forms of the
// same text give identical spans, byte offsets included.
//
// All functions keep no state and are thread-safe. Their scans use the widest
// SIMD kernels the processor supports, chosen at run time; every choice gives
// the same results.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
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
  // InvalidCodePoint: a code point array held a value that is not a Unicode
  // scalar value (a surrogate, or above U+10FFFF), which has no UTF-8 form.
  enum class Kind : uint8_t { ZeroMaximum, OverlapTooLarge, InvalidCodePoint };

  static ChunkingError zero_maximum() { return ChunkingError(Kind::ZeroMaximum, 0, 0); }
  static ChunkingError overlap_too_large(uint64_t overlap, uint64_t maximum) {
    return ChunkingError(Kind::OverlapTooLarge, overlap, maximum);
  }
  static ChunkingError invalid_code_point(uint32_t code_point, uint64_t position) {
    return ChunkingError(Kind::InvalidCodePoint, code_point, position);
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  ChunkingError(Kind kind, uint64_t first, uint64_t second)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  uint64_t first_;   // the overlap, or the invalid code point
  uint64_t second_;  // the maximum, or the invalid code point's position
};

std::expected<void, ChunkingError> validate_chunking_options(const ChunkingOptions& options);

// The scanning kernels. Automatic picks the widest one the processor
// supports; tests pin the others to compare them.
enum class ScanKernels : uint8_t { Automatic, Portable, Avx2, Avx512 };

// Whether `kernels` can run on this processor (Automatic and Portable always).
bool scan_kernels_supported(ScanKernels kernels);

// A chunk's range in the original text, in UTF-8 bytes and in character
// positions.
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
// REQUIRES: scan_kernels_supported(kernels), here and below.
std::vector<ChunkSpan> chunk_spans(std::string_view text, const ChunkingOptions& options,
                                   ScanKernels kernels = ScanKernels::Automatic);

// Same preconditions; copies each span's bytes.
std::vector<TextChunk> chunk_text(std::string_view text, const ChunkingOptions& options);

// Receives spans in text order, a batch at a time; returns false to stop the
// chunking early.
using ChunkSpanSink = std::function<bool(std::span<const ChunkSpan>)>;

// chunk_spans, delivering the spans in batches as they are found, on the
// calling thread. Each batch covers about 256 KiB of the text (plus at most
// one chunk), so a caller that copies a batch's text at once reads it while
// it is still in the processor's caches.
void chunk_spans(std::string_view text, const ChunkingOptions& options, const ChunkSpanSink& sink,
                 ScanKernels kernels = ScanKernels::Automatic);

// chunk_spans with a sink, for ASCII text: one byte per character, so
// positions are byte offsets and nothing needs counting or decoding; only the
// bytes near window ends are read.
// REQUIRES: every byte of `text` is below 0x80; otherwise the spans are
// unspecified (but within the text).
void chunk_ascii_spans(std::string_view text, const ChunkingOptions& options,
                       const ChunkSpanSink& sink, ScanKernels kernels = ScanKernels::Automatic);

// A chunk of a code point array: its span (byte offsets into the UTF-8
// encoding of the text, characters being the array's elements) and the
// largest code point in it, which tells a caller the narrowest fixed width
// that holds a copy of the chunk.
struct CodePointChunkSpan {
  ChunkSpan span;
  uint32_t max_code_point;
};

// Chunks a text held as one code point per element. The spans equal those
// that chunk_spans gives for the text's UTF-8 encoding. Fails with
// InvalidCodePoint, naming the first offending element, if the text holds a
// value that is no Unicode scalar value.
// REQUIRES: validate_chunking_options(options) succeeds.
std::expected<std::vector<CodePointChunkSpan>, ChunkingError> chunk_code_point_spans(
    std::span<const uint8_t> text, const ChunkingOptions& options,
    ScanKernels kernels = ScanKernels::Automatic);
std::expected<std::vector<CodePointChunkSpan>, ChunkingError> chunk_code_point_spans(
    std::span<const uint16_t> text, const ChunkingOptions& options,
    ScanKernels kernels = ScanKernels::Automatic);
std::expected<std::vector<CodePointChunkSpan>, ChunkingError> chunk_code_point_spans(
    std::span<const uint32_t> text, const ChunkingOptions& options,
    ScanKernels kernels = ScanKernels::Automatic);

// Receives spans in text order, a batch at a time; returns false to stop the
// chunking early.
using CodePointChunkSpanSink = std::function<bool(std::span<const CodePointChunkSpan>)>;

// chunk_code_point_spans, delivering the spans in batches as chunk_spans with
// a sink does. On failure, some spans before the offending value may have
// been delivered.
std::expected<void, ChunkingError> chunk_code_point_spans(
    std::span<const uint8_t> text, const ChunkingOptions& options,
    const CodePointChunkSpanSink& sink, ScanKernels kernels = ScanKernels::Automatic);
std::expected<void, ChunkingError> chunk_code_point_spans(
    std::span<const uint16_t> text, const ChunkingOptions& options,
    const CodePointChunkSpanSink& sink, ScanKernels kernels = ScanKernels::Automatic);
std::expected<void, ChunkingError> chunk_code_point_spans(
    std::span<const uint32_t> text, const ChunkingOptions& options,
    const CodePointChunkSpanSink& sink, ScanKernels kernels = ScanKernels::Automatic);

// Copies code points into a narrower width, element by element.
// REQUIRES: every code point in `from` fits the target width; `to` has room
// for from.size() elements.
void narrow_code_points(std::span<const uint16_t> from, uint8_t* to,
                        ScanKernels kernels = ScanKernels::Automatic);
void narrow_code_points(std::span<const uint32_t> from, uint8_t* to,
                        ScanKernels kernels = ScanKernels::Automatic);
void narrow_code_points(std::span<const uint32_t> from, uint16_t* to,
                        ScanKernels kernels = ScanKernels::Automatic);

}  // namespace orrimund::ingest

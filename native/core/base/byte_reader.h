// Bounds-checked reading of the little-endian fields of a binary payload
// file, the counterpart of LittleEndianWriter.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/base/little_endian.h"
#include "core/base/utf8.h"

namespace orrimund {

// Advances a position over bytes it does not own. Every read checks its end
// against the data before touching a byte. Failures are InvalidFormat with
// messages that name the file kind given at construction: for "chunk",
// past the end "chunk file ended unexpectedly", on a position overflow
// "chunk reader offset overflow". After a failure the position is
// unspecified. Copies read on independently.
class ByteReader {
 public:
  // REQUIRES: `file_kind` is static text (a string literal).
  ByteReader(std::string_view bytes, std::string_view file_kind)
      : bytes_(bytes), file_kind_(file_kind) {}

  // The next `count` bytes. Inline, with the errors built out of line,
  // since every field of a large file comes through here.
  Result<std::string_view> take(size_t count) {
    const size_t end = position_ + count;
    if (end < position_ || end > bytes_.size()) [[unlikely]]
      return take_failure(end);
    const std::string_view taken = bytes_.substr(position_, count);
    position_ = end;
    return taken;
  }
  // `count` fixed-size records of `width` bytes each, as one slice.
  Result<std::string_view> take_records(uint32_t count, size_t width) {
    return take(size_t{count} * width);
  }

  Result<uint8_t> read_u8() {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view bytes, take(1));
    return static_cast<uint8_t>(bytes[0]);
  }
  Result<uint32_t> read_u32() {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view bytes, take(4));
    return load_little_endian<uint32_t>(bytes.data());
  }
  Result<uint64_t> read_u64() {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view bytes, take(8));
    return load_little_endian<uint64_t>(bytes.data());
  }
  Result<int64_t> read_i64() {
    ORRIMUND_ASSIGN_OR_RETURN(const uint64_t bits, read_u64());
    return static_cast<int64_t>(bits);
  }
  Result<double> read_f64() {
    ORRIMUND_ASSIGN_OR_RETURN(const uint64_t bits, read_u64());
    return std::bit_cast<double>(bits);
  }
  // Zigzag LEB128 of at most 10 bytes; the tenth contributes only bit 63.
  // Fails with "variable-length integer is too long" past ten bytes.
  Result<int64_t> read_var_i64() {
    uint64_t value = 0;
    for (int shift = 0; shift < 63; shift += 7) {
      ORRIMUND_ASSIGN_OR_RETURN(const uint8_t byte, read_u8());
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0)
        return static_cast<int64_t>((value >> 1) ^ (0 - (value & 1)));
    }
    // The tenth byte holds bit 63 alone.
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t last, read_u8());
    if ((last & 0x80) != 0) [[unlikely]]
      return varint_too_long();
    value |= uint64_t{last & 1u} << 63;
    return static_cast<int64_t>((value >> 1) ^ (0 - (value & 1)));
  }
  // A u32 length and that many bytes, which must be UTF-8 (else "invalid
  // UTF-8 string in chunk file: ..." for "chunk"). The view is into the
  // reader's bytes.
  Result<std::string_view> read_string() {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t length, read_u32());
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, take(length));
    if (!is_well_formed_utf8(text)) [[unlikely]]
      return utf8_failure(text);
    return text;
  }

  // Fails with "chunk file has N trailing bytes" (for "chunk") unless every
  // byte was read.
  Status finish() const;

  size_t remaining() const { return bytes_.size() - position_; }

 private:
  // The failures, out of line so that the reads stay small enough to inline.
  [[gnu::cold]] std::unexpected<OrrimundError> take_failure(size_t end) const;
  [[gnu::cold]] static std::unexpected<OrrimundError> varint_too_long();
  [[gnu::cold]] std::unexpected<OrrimundError> utf8_failure(std::string_view text) const;

  std::string_view bytes_;
  std::string_view file_kind_;
  size_t position_ = 0;
};

}  // namespace orrimund

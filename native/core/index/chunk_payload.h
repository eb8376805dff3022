// chunks.bin: every stored chunk of an index (deleted rows included) in
// chunk order, little-endian.
//
//   "OMCH", u32 version, u64 chunk count,
//   version 2 only: u32 dictionary size, the field names (ascending bytes),
//   per chunk: u64 chunk_id, u64 version, u8 deleted, document_id, text,
//              u32 metadata count, the entries in ascending key order.
//
// Strings are a u32 byte length and UTF-8 bytes. A version 2 entry is a u32
// dictionary position, a tag byte and the value; integers and timestamps are
// zigzag LEB128. Version 1, still read, names each key in full and stores
// integers and timestamps as 8-byte i64.
//
// Every fault is InvalidFormat.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/little_endian.h"
#include "core/model/metadata.h"
#include "core/model/types.h"

namespace orrimund {

// The version 2 bytes of `chunks`, in the order given. Fails with "... does
// not fit in u32" when a length or count is too large for its field.
Result<std::string> encode_chunks(std::span<const StoredChunk> chunks);

// The chunks of a version 1 or 2 file. Stops at the first fault; nothing
// partial is returned. Counts in the file never reserve more storage than
// the remaining bytes could hold, so malformed input cannot exhaust memory.
Result<std::vector<StoredChunk>> decode_chunks(std::string_view bytes);

// Bounds-checked reading of chunk file fields, advancing a position over
// bytes it does not own. Every read checks its end against the data before
// touching a byte: past the end it fails with "chunk file ended
// unexpectedly". After a failure the position is unspecified.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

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
  Result<int64_t> read_i64();
  Result<double> read_f64();
  // Zigzag LEB128 of at most 10 bytes; the tenth contributes only bit 63.
  Result<int64_t> read_var_i64();
  // u32 length and that many bytes, which must be UTF-8.
  Result<std::string> read_string();
  // A u32 count and the entries with their keys spelled out; a later entry
  // for a key replaces an earlier one.
  Result<MetadataMap> read_metadata_v1();
  // A u32 count and the entries with keys as positions in `dictionary`; a
  // later entry for a key replaces an earlier one.
  Result<MetadataMap> read_metadata_v2(std::span<const std::string> dictionary);
  // Fails with "chunk file has N trailing bytes" unless every byte was read.
  Status finish() const;

  size_t remaining() const { return bytes_.size() - position_; }

 private:
  // The next `count` bytes, or the end-of-data error. Inline, with the
  // errors built out of line, since every field of a large file comes
  // through here.
  Result<std::string_view> take(size_t count) {
    const size_t end = position_ + count;
    if (end < position_ || end > bytes_.size()) [[unlikely]]
      return take_failure(end);
    const std::string_view taken = bytes_.substr(position_, count);
    position_ = end;
    return taken;
  }
  std::unexpected<OrrimundError> take_failure(size_t end) const;
  Result<MetadataValue> read_value(uint8_t tag, bool varint_integers);

  std::string_view bytes_;
  size_t position_ = 0;
};

}  // namespace orrimund

/*
 * Writes and checks the tombstone payload: encode_tombstones turns each chunk's deleted flag into
 * one byte, and check_tombstones compares a loaded payload with chunks decoded separately,
 * returning the first mismatch it meets as an error.
 */
#include "core/index/tombstone_payload.h"

namespace orrimund {

std::string encode_tombstones(std::span<const StoredChunk> chunks) {
  // Starts all zero and each byte below is written once, so an empty chunk list gives an empty
  // string.
  std::string bytes(chunks.size(), '\0');
  for (size_t i = 0; i < chunks.size(); ++i)
    bytes[i] = chunks[i].deleted ? 1 : 0;
  return bytes;
}

Status check_tombstones(std::string_view bytes, std::span<const StoredChunk> chunks,
                        std::string_view tombstones_path) {
  // Compared first so that chunks[offset] in the loop below stays in range.
  if (bytes.size() != chunks.size()) {
    return std::unexpected(error::InvalidFormat{"tombstone count " + std::to_string(bytes.size()) +
                                                " does not match chunk count " +
                                                std::to_string(chunks.size())});
  }
  for (size_t offset = 0; offset < bytes.size(); ++offset) {
    const auto byte = static_cast<uint8_t>(bytes[offset]);
    if (byte > 1) {
      return std::unexpected(error::CorruptIndex{std::string(tombstones_path),
                                                 "invalid tombstone byte " + std::to_string(byte) +
                                                     " at offset " + std::to_string(offset) +
                                                     "; expected 0 or 1"});
    }
    // For example, a byte of 1 at offset 3 while chunks[3].deleted is false fails here.
    if ((byte == 1) != chunks[offset].deleted) {
      return std::unexpected(error::CorruptIndex{
          std::string(tombstones_path),
          "chunk " + std::to_string(offset) + " tombstone does not match chunk record"});
    }
  }
  return {};
}

}  // namespace orrimund

// tombstones.bin: one byte per chunk in chunk order, 1 for a deleted chunk
// and 0 for a live one; no header. It repeats the deleted flags of
// chunks.bin so that a damaged or mismatched pair of files is noticed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/model/types.h"

namespace orrimund {

std::string encode_tombstones(std::span<const StoredChunk> chunks);

// Checks a tombstone file against the decoded chunks, in this order: its
// length must equal the chunk count (InvalidFormat); then, at each offset,
// the byte must be 0 or 1 and must agree with the chunk's deleted flag
// (CorruptIndex naming `tombstones_path`).
Status check_tombstones(std::string_view bytes, std::span<const StoredChunk> chunks,
                        std::string_view tombstones_path);

}  // namespace orrimund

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

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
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

}  // namespace orrimund

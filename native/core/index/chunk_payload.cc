#include "core/index/chunk_payload.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "core/base/byte_reader.h"
#include "core/base/little_endian.h"
#include "core/base/memory.h"

namespace orrimund {
namespace {

constexpr std::string_view kMagic = "OMCH";
constexpr uint32_t kWrittenVersion = 2;

// The smallest encodings, which bound how many items the remaining bytes
// can hold: a chunk with empty strings and no metadata; a dictionary name
// (its length); a metadata entry with a one-byte value (in version 1 an
// empty key's length stands in for the field id).
constexpr size_t kMinChunkBytes = 8 + 8 + 1 + 4 + 4 + 4;
constexpr size_t kMinNameBytes = 4;
constexpr size_t kMinEntryBytes = 4 + 1 + 1;

// Metadata value tags.
constexpr uint8_t kStringTag = 0;
constexpr uint8_t kIntegerTag = 1;
constexpr uint8_t kFloatTag = 2;
constexpr uint8_t kBooleanTag = 3;
constexpr uint8_t kTimestampTag = 4;

std::unexpected<OrrimundError> does_not_fit_u32(std::string_view what) {
  return invalid_format(std::string(what) + " does not fit in u32");
}

uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

size_t varint_size(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7)
    ++size;
  return size;
}

bool same_keys(const MetadataMap& a, const MetadataMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

// The distinct field names of all chunks, ascending. Chunks mostly repeat
// the keys of the chunk before, so those add nothing to sort.
std::vector<std::string_view> field_dictionary(std::span<const StoredChunk> chunks) {
  std::vector<std::string_view> names;
  const MetadataMap* previous = nullptr;
  for (const StoredChunk& chunk : chunks) {
    if (chunk.metadata.empty() || (previous != nullptr && same_keys(*previous, chunk.metadata)))
      continue;
    for (const auto& [key, value] : chunk.metadata)
      names.push_back(key);
    previous = &chunk.metadata;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The encoded size of a value after its tag; checks what must fit in u32.
Result<size_t> value_size(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataKind::String:
      if (value.as_string().size() > UINT32_MAX)
        return does_not_fit_u32("string length");
      return 4 + value.as_string().size();
    case MetadataKind::Integer:
    case MetadataKind::TimestampMillis:
      return varint_size(zigzag(value.as_int64()));
    case MetadataKind::Float:
      return 8;
    case MetadataKind::Boolean:
      return 1;
  }
  return 0;
}

void write_value(LittleEndianWriter& out, const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataKind::String:
      out.u8(kStringTag);
      out.string(value.as_string());
      return;
    case MetadataKind::Integer:
      out.u8(kIntegerTag);
      out.varint(zigzag(value.as_int64()));
      return;
    case MetadataKind::Float:
      out.u8(kFloatTag);
      out.fixed(std::bit_cast<uint64_t>(value.as_float()));
      return;
    case MetadataKind::Boolean:
      out.u8(kBooleanTag);
      out.u8(value.as_boolean() ? 1 : 0);
      return;
    case MetadataKind::TimestampMillis:
      out.u8(kTimestampTag);
      out.varint(zigzag(value.as_int64()));
      return;
  }
}

// The size of the whole file, checking every length and count against its
// field in the order they are written.
Result<size_t> encoded_size(std::span<const StoredChunk> chunks,
                            std::span<const std::string_view> dictionary) {
  if (dictionary.size() > UINT32_MAX)
    return does_not_fit_u32("metadata dictionary field count");
  size_t size = 4 + 4 + 8 + 4;
  for (const std::string_view name : dictionary) {
    if (name.size() > UINT32_MAX)
      return does_not_fit_u32("string length");
    size += 4 + name.size();
  }
  for (const StoredChunk& chunk : chunks) {
    if (chunk.document_id.size() > UINT32_MAX || chunk.text.size() > UINT32_MAX)
      return does_not_fit_u32("string length");
    if (chunk.metadata.size() > UINT32_MAX)
      return does_not_fit_u32("metadata field count");
    size += kMinChunkBytes + chunk.document_id.size() + chunk.text.size();
    for (const auto& [key, value] : chunk.metadata) {
      ORRIMUND_ASSIGN_OR_RETURN(const size_t value_bytes, value_size(value));
      size += 4 + 1 + value_bytes;
    }
  }
  return size;
}

// A string of the file as an owned copy, for the decoded chunks.
Result<std::string> read_owned_string(ByteReader& reader) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, reader.read_string());
  return std::string(text);
}

// The value after a metadata entry's tag byte; version 1 stores integers and
// timestamps as i64, version 2 as zigzag varints.
Result<MetadataValue> read_value(ByteReader& reader, uint8_t tag, bool varint_integers) {
  switch (tag) {
    case kStringTag: {
      ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, reader.read_string());
      return MetadataValue::string(std::string(text));
    }
    case kIntegerTag: {
      ORRIMUND_ASSIGN_OR_RETURN(const int64_t number,
                                varint_integers ? reader.read_var_i64() : reader.read_i64());
      return MetadataValue::integer(number);
    }
    case kFloatTag: {
      ORRIMUND_ASSIGN_OR_RETURN(const double number, reader.read_f64());
      return MetadataValue::floating(number);
    }
    case kBooleanTag: {
      ORRIMUND_ASSIGN_OR_RETURN(const uint8_t byte, reader.read_u8());
      if (byte > 1)
        return invalid_format("invalid boolean byte " + std::to_string(byte));
      return MetadataValue::boolean(byte == 1);
    }
    case kTimestampTag: {
      ORRIMUND_ASSIGN_OR_RETURN(const int64_t millis,
                                varint_integers ? reader.read_var_i64() : reader.read_i64());
      return MetadataValue::timestamp_millis(millis);
    }
    default:
      return invalid_format("unknown metadata value type " + std::to_string(tag));
  }
}

// A u32 count and the entries with their keys spelled out; a later entry
// for a key replaces an earlier one.
Result<MetadataMap> read_metadata_v1(ByteReader& reader) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, reader.read_u32());
  MetadataMap metadata;
  metadata.reserve(std::min<size_t>(count, reader.remaining() / kMinEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(std::string key, read_owned_string(reader));
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t tag, reader.read_u8());
    // Unwrapped by hand, so that the value is moved once: this runs per entry.
    Result<MetadataValue> value = read_value(reader, tag, false);
    if (!value)
      return std::unexpected(std::move(value).error());
    metadata.insert_or_assign(std::move(key), std::move(*value));
  }
  return metadata;
}

// A u32 count and the entries with keys as positions in `dictionary`; a
// later entry for a key replaces an earlier one.
Result<MetadataMap> read_metadata_v2(ByteReader& reader, std::span<const std::string> dictionary) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t count, reader.read_u32());
  MetadataMap metadata;
  metadata.reserve(std::min<size_t>(count, reader.remaining() / kMinEntryBytes));
  for (uint32_t i = 0; i < count; ++i) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t field_id, reader.read_u32());
    if (field_id >= dictionary.size()) {
      return invalid_format("metadata dictionary field id " + std::to_string(field_id) +
                            " is out of bounds");
    }
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t tag, reader.read_u8());
    // Unwrapped by hand, so that the value is moved once: this runs per entry.
    Result<MetadataValue> value = read_value(reader, tag, true);
    if (!value)
      return std::unexpected(std::move(value).error());
    metadata.insert_or_assign(dictionary[field_id], std::move(*value));
  }
  return metadata;
}

}  // namespace

Result<std::string> encode_chunks(std::span<const StoredChunk> chunks) {
  const std::vector<std::string_view> dictionary = field_dictionary(chunks);
  ORRIMUND_ASSIGN_OR_RETURN(const size_t size, encoded_size(chunks, dictionary));

  std::optional<std::string> missing_field;
  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* data, size_t) {
    advise_huge_pages(data, size);
    LittleEndianWriter out(data);
    out.bytes(kMagic);
    out.fixed(kWrittenVersion);
    out.fixed(uint64_t{chunks.size()});
    out.fixed(static_cast<uint32_t>(dictionary.size()));
    for (const std::string_view name : dictionary)
      out.string(name);
    // Field IDs by entry position in the chunk before: a chunk with the same
    // keys finds each with one comparison instead of a search.
    std::vector<std::pair<std::string_view, uint32_t>> recent;
    for (const StoredChunk& chunk : chunks) {
      out.fixed(chunk.chunk_id);
      out.fixed(chunk.version);
      out.u8(chunk.deleted ? 1 : 0);
      out.string(chunk.document_id);
      out.string(chunk.text);
      out.fixed(static_cast<uint32_t>(chunk.metadata.size()));
      if (recent.size() < chunk.metadata.size())
        recent.resize(chunk.metadata.size());
      size_t position = 0;
      for (const auto& [key, value] : chunk.metadata) {
        auto& [recent_key, field_id] = recent[position++];
        if (recent_key.data() == nullptr || recent_key != key) {
          const auto found = std::lower_bound(dictionary.begin(), dictionary.end(), key);
          if (found == dictionary.end() || *found != key) {
            missing_field = key;
            return size_t{0};
          }
          recent_key = *found;
          field_id = static_cast<uint32_t>(found - dictionary.begin());
        }
        out.fixed(field_id);
        write_value(out, value);
      }
    }
    return size;
  });
  if (missing_field)
    return invalid_format("metadata field '" + *missing_field + "' is missing from dictionary");
  return bytes;
}

Result<std::vector<StoredChunk>> decode_chunks(std::string_view bytes) {
  if (bytes.size() < kMagic.size())
    return invalid_format("chunk file ended unexpectedly");
  if (bytes.substr(0, kMagic.size()) != kMagic)
    return invalid_format("chunk file has invalid magic");
  ByteReader reader(bytes.substr(kMagic.size()), "chunk");
  // The count comes before the version check, so a cut-off header reports
  // the cut rather than the version.
  ORRIMUND_ASSIGN_OR_RETURN(const uint32_t version, reader.read_u32());
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t count, reader.read_u64());
  if (version != 1 && version != 2)
    return invalid_format("unsupported chunk file version " + std::to_string(version));

  std::vector<std::string> dictionary;
  if (version == 2) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint32_t names, reader.read_u32());
    dictionary.reserve(std::min<size_t>(names, reader.remaining() / kMinNameBytes));
    for (uint32_t i = 0; i < names; ++i) {
      ORRIMUND_ASSIGN_OR_RETURN(std::string name, read_owned_string(reader));
      dictionary.push_back(std::move(name));
    }
  }

  std::vector<StoredChunk> chunks;
  chunks.reserve(std::min<uint64_t>(count, reader.remaining() / kMinChunkBytes));
  advise_huge_pages(chunks.data(), chunks.capacity() * sizeof(StoredChunk));
  for (uint64_t i = 0; i < count; ++i) {
    StoredChunk& chunk = chunks.emplace_back();
    ORRIMUND_ASSIGN_OR_RETURN(chunk.chunk_id, reader.read_u64());
    ORRIMUND_ASSIGN_OR_RETURN(chunk.version, reader.read_u64());
    ORRIMUND_ASSIGN_OR_RETURN(const uint8_t deleted, reader.read_u8());
    if (deleted > 1)
      return invalid_format("invalid boolean byte " + std::to_string(deleted));
    chunk.deleted = deleted == 1;
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view document_id, reader.read_string());
    chunk.document_id = std::string(document_id);
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view text, reader.read_string());
    chunk.text = std::string(text);
    ORRIMUND_ASSIGN_OR_RETURN(chunk.metadata, version == 2 ? read_metadata_v2(reader, dictionary)
                                                           : read_metadata_v1(reader));
  }
  ORRIMUND_TRY(reader.finish());
  return chunks;
}

}  // namespace orrimund

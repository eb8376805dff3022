/*
 * Reads, checks and writes the JSON manifest of a saved index. read_manifest collects members
 * through a field table; absent optional sizes read as 0 and absent compressions as None.
 * manifest_from_json prefixes parse errors with the file path and never validates, so validate
 * must be called separately. validate checks, in order, the version, the snapshot id, the creator,
 * the BM25 and records fields against their flags, and finally the checksums through
 * PersistedChecksums::validate. manifest_to_json writes the members in a fixed order and writes a
 * digest only where one is set.
 */
#include "core/index/index_manifest.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace orrimund {
namespace {

// Exactly 64 characters from 0-9 and a-f. An uppercase hex digest is rejected, not folded to
// lowercase.
bool is_lowercase_sha256_hex(std::string_view digest) {
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// read_variant returns a position that is cast straight to the enum, so each list must follow its
// enum's order: None, Zstd and Semantic, Hybrid.
constexpr std::array<std::string_view, 2> kCompressionNames = {"none", "zstd"};
constexpr std::array<std::string_view, 2> kModeNames = {"Semantic", "Hybrid"};
// Only the name is checked against this list. Nothing about the algorithm is stored, since sha256
// is the only one.
constexpr std::array<std::string_view, 1> kAlgorithmNames = {"sha256"};

json::ReadResult<FileCompression> read_compression(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view name, value.as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const size_t index, json::read_variant(name, kCompressionNames));
  return static_cast<FileCompression>(index);
}

// as_u64 handles the general number checks. This step adds the range limit, so 4294967296 fails
// here.
json::ReadResult<uint32_t> read_u32(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t number, value.as_u64("u32"));
  if (number > UINT32_MAX) {
    return std::unexpected(json::ReadError{std::string("invalid value: integer `") +
                                           std::to_string(number) + "`, expected u32"});
  }
  return static_cast<uint32_t>(number);
}

json::ReadResult<PersistedChecksums> read_checksums(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            value.as_object("struct PersistedChecksums"));
  // Slot 0 holds the algorithm, and slot 1+i holds PayloadFile i, because kPayloadFiles is indexed
  // by PayloadFile. Digests of Always files are required; those for records and bm25 may be
  // missing.
  std::array<json::Value, 1 + kPayloadFileCount> values;
  std::array<json::Field, 1 + kPayloadFileCount> fields;
  fields[0] = {"algorithm", true, &values[0]};
  for (size_t i = 0; i < kPayloadFileCount; ++i) {
    const PayloadFileInfo& file = kPayloadFiles[i];
    fields[1 + i] = {file.checksum_key, file.presence == PayloadPresence::Always, &values[1 + i]};
  }
  ORRIMUND_TRY(json::read_fields(object, fields));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view algorithm_name, values[0].as_string());
  ORRIMUND_TRY(json::read_variant(algorithm_name, kAlgorithmNames));
  PersistedChecksums checksums;
  for (size_t i = 0; i < kPayloadFileCount; ++i) {
    // A digest is kept even when its file's flag says the file is absent.
    // PersistedChecksums::validate rejects that combination later.
    if (fields[1 + i].present) {
      ORRIMUND_ASSIGN_OR_RETURN(const std::string_view digest, values[1 + i].as_string());
      checksums.set_digest(static_cast<PayloadFile>(i), std::string(digest));
    }
  }
  return checksums;
}

json::ReadResult<PersistedManifest> read_manifest(std::string_view text) {
  json::Parser parser;
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser.parse(text));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, root.as_object("struct PersistedManifest"));
  // The enumerators index both arrays, so the fields initialiser below must list the members in
  // exactly this order.
  enum Member {
    kFormatVersion,
    kSnapshotId,
    kCreatedWith,
    kCorpusId,
    kGeneration,
    kDimension,
    kMetric,
    kVectorCount,
    kActiveChunkCount,
    kRetrievalMode,
    kHasBm25,
    kHasRecords,
    kVectorEncoding,
    kVectorBytes,
    kChunkBytes,
    kChunkUncompressedBytes,
    kChunkCompression,
    kRecordsBytes,
    kRecordsUncompressedBytes,
    kRecordsCompression,
    kBm25Bytes,
    kBm25UncompressedBytes,
    kBm25Compression,
    kTombstoneBytes,
    kChecksums,
    kNormalization,
    kMemberCount
  };
  std::array<json::Value, kMemberCount> values;
  std::array<json::Field, kMemberCount> fields = {{
      {"format_version", true, &values[kFormatVersion]},
      {"snapshot_id", false, &values[kSnapshotId]},
      {"created_with", true, &values[kCreatedWith]},
      {"corpus_id", false, &values[kCorpusId]},
      {"generation", false, &values[kGeneration]},
      {"dimension", true, &values[kDimension]},
      {"metric", true, &values[kMetric]},
      {"vector_count", true, &values[kVectorCount]},
      {"active_chunk_count", true, &values[kActiveChunkCount]},
      {"retrieval_mode", false, &values[kRetrievalMode]},
      {"has_bm25", true, &values[kHasBm25]},
      {"has_records", false, &values[kHasRecords]},
      {"vector_encoding", true, &values[kVectorEncoding]},
      {"vector_bytes", true, &values[kVectorBytes]},
      {"chunk_bytes", true, &values[kChunkBytes]},
      {"chunk_uncompressed_bytes", false, &values[kChunkUncompressedBytes]},
      {"chunk_compression", false, &values[kChunkCompression]},
      {"records_bytes", false, &values[kRecordsBytes]},
      {"records_uncompressed_bytes", false, &values[kRecordsUncompressedBytes]},
      {"records_compression", false, &values[kRecordsCompression]},
      {"bm25_bytes", true, &values[kBm25Bytes]},
      {"bm25_uncompressed_bytes", false, &values[kBm25UncompressedBytes]},
      {"bm25_compression", false, &values[kBm25Compression]},
      {"tombstone_bytes", true, &values[kTombstoneBytes]},
      {"checksums", false, &values[kChecksums]},
      {"normalization", true, &values[kNormalization]},
  }};
  ORRIMUND_TRY(json::read_fields(object, fields));
  auto present = [&](Member member) { return fields[member].present; };
  // A missing numeric member reads as 0. For the uncompressed sizes, 0 means the size was not
  // recorded.
  auto u64 = [&](Member member) -> json::ReadResult<uint64_t> {
    return present(member) ? values[member].as_u64() : json::ReadResult<uint64_t>(0);
  };
  auto compression = [&](Member member) -> json::ReadResult<FileCompression> {
    return present(member) ? read_compression(values[member])
                           : json::ReadResult<FileCompression>(FileCompression::None);
  };

  PersistedManifest manifest;
  ORRIMUND_ASSIGN_OR_RETURN(manifest.format_version, read_u32(values[kFormatVersion]));
  // A missing snapshot_id stays nullopt, which validate accepts only for format version 1.
  if (present(kSnapshotId)) {
    ORRIMUND_ASSIGN_OR_RETURN(manifest.snapshot_id, values[kSnapshotId].as_string());
  }
  ORRIMUND_ASSIGN_OR_RETURN(manifest.created_with, values[kCreatedWith].as_string());
  // A missing corpus_id keeps the default "default". A missing generation below reads as 0.
  if (present(kCorpusId)) {
    ORRIMUND_ASSIGN_OR_RETURN(manifest.corpus_id, values[kCorpusId].as_string());
  }
  ORRIMUND_ASSIGN_OR_RETURN(manifest.generation, u64(kGeneration));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.dimension, u64(kDimension));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view metric, values[kMetric].as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const size_t metric_index,
                            json::read_variant(metric, kVectorMetricNames));
  manifest.metric = static_cast<VectorMetric>(metric_index);
  ORRIMUND_ASSIGN_OR_RETURN(manifest.vector_count, u64(kVectorCount));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.active_chunk_count, u64(kActiveChunkCount));
  // A missing retrieval_mode keeps the Hybrid default, and a missing has_records below stays
  // false.
  if (present(kRetrievalMode)) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view mode, values[kRetrievalMode].as_string());
    ORRIMUND_ASSIGN_OR_RETURN(const size_t mode_index, json::read_variant(mode, kModeNames));
    manifest.retrieval_mode = static_cast<RetrievalMode>(mode_index);
  }
  ORRIMUND_ASSIGN_OR_RETURN(manifest.has_bm25, values[kHasBm25].as_bool());
  if (present(kHasRecords)) {
    ORRIMUND_ASSIGN_OR_RETURN(manifest.has_records, values[kHasRecords].as_bool());
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view encoding, values[kVectorEncoding].as_string());
  ORRIMUND_ASSIGN_OR_RETURN(const size_t encoding_index,
                            json::read_variant(encoding, kVectorEncodingNames));
  manifest.vector_encoding = static_cast<VectorEncoding>(encoding_index);
  ORRIMUND_ASSIGN_OR_RETURN(manifest.vector_bytes, u64(kVectorBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.chunk_bytes, u64(kChunkBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.chunk_uncompressed_bytes, u64(kChunkUncompressedBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.chunk_compression, compression(kChunkCompression));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.records_bytes, u64(kRecordsBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.records_uncompressed_bytes, u64(kRecordsUncompressedBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.records_compression, compression(kRecordsCompression));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.bm25_bytes, u64(kBm25Bytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.bm25_uncompressed_bytes, u64(kBm25UncompressedBytes));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.bm25_compression, compression(kBm25Compression));
  ORRIMUND_ASSIGN_OR_RETURN(manifest.tombstone_bytes, u64(kTombstoneBytes));
  // Missing checksums leave nullopt, which validate allows only before format version 3.
  if (present(kChecksums)) {
    ORRIMUND_ASSIGN_OR_RETURN(manifest.checksums, read_checksums(values[kChecksums]));
  }
  // normalization is required but its text is not compared with any known value.
  ORRIMUND_ASSIGN_OR_RETURN(manifest.normalization, values[kNormalization].as_string());
  return manifest;
}

}  // namespace

// Indexes the name table by enum value, relying on None being 0 and Zstd being 1.
std::string_view file_compression_name(FileCompression compression) {
  return kCompressionNames[static_cast<size_t>(compression)];
}

// Unset optional digests give nullptr. Both validate and manifest_to_json read that as "no
// digest". The final return only covers a value outside the enum.
const std::string* PersistedChecksums::digest(PayloadFile file) const {
  switch (file) {
    case PayloadFile::Vectors:
      return &vectors;
    case PayloadFile::Chunks:
      return &chunks;
    case PayloadFile::Records:
      return records ? &*records : nullptr;
    case PayloadFile::Bm25:
      return bm25 ? &*bm25 : nullptr;
    case PayloadFile::Tombstones:
      return &tombstones;
  }
  return nullptr;
}

void PersistedChecksums::set_digest(PayloadFile file, std::string digest) {
  switch (file) {
    case PayloadFile::Vectors:
      vectors = std::move(digest);
      break;
    case PayloadFile::Chunks:
      chunks = std::move(digest);
      break;
    case PayloadFile::Records:
      records = std::move(digest);
      break;
    case PayloadFile::Bm25:
      bm25 = std::move(digest);
      break;
    case PayloadFile::Tombstones:
      tombstones = std::move(digest);
      break;
  }
}

// Example: has_bm25 is false and bm25 holds a well-formed digest. The loop accepts that digest,
// and the check after the loop rejects it. If bm25 were unset instead, the loop would skip it as
// not required and validation would pass.
Status PersistedChecksums::validate(bool has_bm25, bool has_records) const {
  for (size_t i = 0; i < kPayloadFileCount; ++i) {
    const PayloadFile file = static_cast<PayloadFile>(i);
    const std::string_view name = payload_file_name(file);
    if (const std::string* value = digest(file); value == nullptr) {
      if (payload_file_present(file, has_records, has_bm25)) {
        return invalid_format("manifest is missing checksum for " + std::string(name));
      }
    } else if (!is_lowercase_sha256_hex(*value)) {
      return invalid_format("manifest checksum for " + std::string(name) +
                            " must be 64 lowercase hex characters");
    }
  }
  // These checks come after the loop, so a malformed stray digest is reported as malformed rather
  // than as stray.
  if (bm25 && !has_bm25) {
    return invalid_format("manifest cannot include a bm25 checksum when has_bm25 is false");
  }
  if (records && !has_records) {
    return invalid_format("manifest cannot include a records checksum when has_records is false");
  }
  return {};
}

// The fallback 0 is reached only for a value outside the enum.
uint64_t PersistedManifest::stored_bytes(PayloadFile file) const {
  switch (file) {
    case PayloadFile::Vectors:
      return vector_bytes;
    case PayloadFile::Chunks:
      return chunk_bytes;
    case PayloadFile::Records:
      return records_bytes;
    case PayloadFile::Bm25:
      return bm25_bytes;
    case PayloadFile::Tombstones:
      return tombstone_bytes;
  }
  return 0;
}

// Vectors and tombstones are stored uncompressed in kPayloadFiles, so they report 0 here and None
// below.
uint64_t PersistedManifest::uncompressed_bytes(PayloadFile file) const {
  switch (file) {
    case PayloadFile::Chunks:
      return chunk_uncompressed_bytes;
    case PayloadFile::Records:
      return records_uncompressed_bytes;
    case PayloadFile::Bm25:
      return bm25_uncompressed_bytes;
    case PayloadFile::Vectors:
    case PayloadFile::Tombstones:
      break;
  }
  return 0;
}

FileCompression PersistedManifest::compression(PayloadFile file) const {
  switch (file) {
    case PayloadFile::Chunks:
      return chunk_compression;
    case PayloadFile::Records:
      return records_compression;
    case PayloadFile::Bm25:
      return bm25_compression;
    case PayloadFile::Vectors:
    case PayloadFile::Tombstones:
      break;
  }
  return FileCompression::None;
}

// ASCII letters, digits and '-' only. '.', '/' and '\\' can never appear, so an id cannot name a
// parent or escape .snapshots as one path component.
bool is_safe_snapshot_id(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Rules are checked in a fixed order and the first one broken is returned. Versions outside 1 to 4
// fail before anything else is looked at.
Status PersistedManifest::validate() const {
  if (format_version < 1 || format_version > 4) {
    return invalid_format(std::string("unsupported format version ") +
                          std::to_string(format_version));
  }
  // Version 1 keeps its payload files in the root and may not name a snapshot. Versions 2 to 4
  // need an id for the .snapshots directory.
  if (format_version == 1) {
    if (snapshot_id) {
      return invalid_format("legacy format must not reference a snapshot generation");
    }
  } else if (!snapshot_id || !is_safe_snapshot_id(*snapshot_id)) {
    return invalid_format(std::string("format version ") + std::to_string(format_version) +
                          " requires a safe snapshot_id");
  }
  if (created_with != kManifestCreator) {
    return invalid_format(std::string("unsupported index creator '") + created_with + "'");
  }
  // Without BM25, all three BM25 fields must keep their defaults. A stray bm25_bytes of 12, for
  // example, fails even when no digest is present.
  if (!has_bm25) {
    if (bm25_bytes != 0) {
      return invalid_format("manifest cannot report bm25 bytes when has_bm25 is false");
    }
    if (bm25_uncompressed_bytes != 0) {
      return invalid_format(
          "manifest cannot report bm25 uncompressed bytes when has_bm25 is false");
    }
    if (bm25_compression != FileCompression::None) {
      return invalid_format("manifest cannot report bm25 compression when has_bm25 is false");
    }
  }
  if (!has_records && (records_bytes != 0 || records_uncompressed_bytes != 0 ||
                       records_compression != FileCompression::None)) {
    return invalid_format("manifest cannot report record payload data when has_records is false");
  }
  // Checksums are mandatory from version 3 and forbidden before it. Version 2 without checksums
  // passes, version 2 with them fails, and version 3 without them fails.
  if (!checksums) {
    if (format_version >= 3) {
      return invalid_format(std::string("format version ") + std::to_string(format_version) +
                            " requires checksums");
    }
    return {};
  }
  if (format_version < 3) {
    return invalid_format("checksums require format version 3 or newer");
  }
  return checksums->validate(has_bm25, has_records);
}

// The id is checked again here because manifest_from_json does not validate. A nullopt id means
// the version 1 layout, with data directly under root.
Result<std::filesystem::path> PersistedManifest::data_directory(
    const std::filesystem::path& root) const {
  if (!snapshot_id)
    return root;
  if (!is_safe_snapshot_id(*snapshot_id)) {
    return invalid_format("snapshot_id contains unsafe path characters");
  }
  return root / ".snapshots" / *snapshot_id;
}

// corpus_id, generation, retrieval_mode and has_records are always written, though reading accepts
// them missing. snapshot_id is written only when set, and checksums only when present.
Result<std::string> manifest_to_json(const PersistedManifest& manifest,
                                     const std::filesystem::path& path) {
  json::Writer writer(json::Writer::Style::Pretty);
  writer.begin_object();
  writer.key("format_version");
  writer.u64(manifest.format_version);
  if (manifest.snapshot_id) {
    writer.key("snapshot_id");
    writer.string(*manifest.snapshot_id);
  }
  writer.key("created_with");
  writer.string(manifest.created_with);
  writer.key("corpus_id");
  writer.string(manifest.corpus_id);
  writer.key("generation");
  writer.u64(manifest.generation);
  writer.key("dimension");
  writer.u64(manifest.dimension);
  writer.key("metric");
  writer.string(vector_metric_name(manifest.metric));
  writer.key("vector_count");
  writer.u64(manifest.vector_count);
  writer.key("active_chunk_count");
  writer.u64(manifest.active_chunk_count);
  writer.key("retrieval_mode");
  writer.string(retrieval_mode_name(manifest.retrieval_mode));
  writer.key("has_bm25");
  writer.boolean(manifest.has_bm25);
  writer.key("has_records");
  writer.boolean(manifest.has_records);
  writer.key("vector_encoding");
  writer.string(vector_encoding_name(manifest.vector_encoding));
  const auto size_member = [&](std::string_view name, uint64_t value) {
    writer.key(name);
    writer.u64(value);
  };
  const auto compression_member = [&](std::string_view name, FileCompression value) {
    writer.key(name);
    writer.string(file_compression_name(value));
  };
  size_member("vector_bytes", manifest.vector_bytes);
  size_member("chunk_bytes", manifest.chunk_bytes);
  size_member("chunk_uncompressed_bytes", manifest.chunk_uncompressed_bytes);
  compression_member("chunk_compression", manifest.chunk_compression);
  size_member("records_bytes", manifest.records_bytes);
  size_member("records_uncompressed_bytes", manifest.records_uncompressed_bytes);
  compression_member("records_compression", manifest.records_compression);
  size_member("bm25_bytes", manifest.bm25_bytes);
  size_member("bm25_uncompressed_bytes", manifest.bm25_uncompressed_bytes);
  compression_member("bm25_compression", manifest.bm25_compression);
  size_member("tombstone_bytes", manifest.tombstone_bytes);
  if (manifest.checksums) {
    const PersistedChecksums& checksums = *manifest.checksums;
    writer.key("checksums");
    writer.begin_object();
    writer.key("algorithm");
    // The algorithm is always written as "sha256", the one name read_checksums accepts.
    writer.string("sha256");
    // Digests are written in PayloadFile order. Absent optional digests are skipped, so a
    // read-back gives the same presence.
    for (size_t i = 0; i < kPayloadFileCount; ++i) {
      if (const std::string* digest = checksums.digest(static_cast<PayloadFile>(i))) {
        writer.key(kPayloadFiles[i].checksum_key);
        writer.string(*digest);
      }
    }
    writer.end_object();
  }
  writer.key("normalization");
  writer.string(manifest.normalization);
  writer.end_object();
  // The writer is checked once, after the whole object. The path only names the file in the
  // message.
  if (writer.error()) {
    return invalid_format(std::string("could not serialize '") + path.string() +
                          "': " + *writer.error());
  }
  return writer.take();
}

Result<PersistedManifest> manifest_from_json(std::string_view text,
                                             const std::filesystem::path& path) {
  // Any read failure, whether bad JSON, a missing required member or a bad enum name, becomes
  // InvalidFormat with the path and the reader's message.
  auto manifest = read_manifest(text);
  if (!manifest) {
    return invalid_format(std::string("could not parse '") + path.string() +
                          "': " + manifest.error().message);
  }
  return std::move(*manifest);
}

}  // namespace orrimund

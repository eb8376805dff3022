// The manifest of a saved index directory ("manifest.json"): which format
// version the directory follows, which snapshot directory holds the data,
// what the index is, the size of every payload file before and after
// compression, and (from format version 3) their SHA-256 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/index/index_files.h"
#include "core/index/retrieval_index.h"
#include "core/model/types.h"

namespace orrimund {

inline constexpr uint32_t kManifestFormatVersion = 4;
inline constexpr std::string_view kManifestCreator = "orrimund";

enum class FileCompression : uint8_t { None, Zstd };

std::string_view file_compression_name(FileCompression compression);  // "none", "zstd"

struct PersistedChecksums {
  // The only algorithm, "sha256".
  std::string vectors;
  std::string chunks;
  std::optional<std::string> records;
  std::optional<std::string> bm25;
  std::string tombstones;

  // The digest of one file; nullptr when there is none.
  const std::string* digest(PayloadFile file) const;
  void set_digest(PayloadFile file, std::string digest);

  // Required digests present and well-formed, no digest for an absent file.
  Status validate(bool has_bm25, bool has_records) const;
};

struct PersistedManifest {
  uint32_t format_version = kManifestFormatVersion;
  std::optional<std::string> snapshot_id;
  std::string created_with{kManifestCreator};
  std::string corpus_id = "default";
  uint64_t generation = 0;
  uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  uint64_t vector_count = 0;
  uint64_t active_chunk_count = 0;
  RetrievalMode retrieval_mode = RetrievalMode::Hybrid;
  bool has_bm25 = false;
  bool has_records = false;
  VectorEncoding vector_encoding = VectorEncoding::F32;
  uint64_t vector_bytes = 0;
  uint64_t chunk_bytes = 0;
  uint64_t chunk_uncompressed_bytes = 0;  // 0: not recorded
  FileCompression chunk_compression = FileCompression::None;
  uint64_t records_bytes = 0;
  uint64_t records_uncompressed_bytes = 0;
  FileCompression records_compression = FileCompression::None;
  uint64_t bm25_bytes = 0;
  uint64_t bm25_uncompressed_bytes = 0;
  FileCompression bm25_compression = FileCompression::None;
  uint64_t tombstone_bytes = 0;
  std::optional<PersistedChecksums> checksums;
  std::string normalization;  // "unit_l2" or "none"; written, never checked

  // What the manifest says of one payload file: its size as stored, its
  // size before compression (0: not recorded) and its compression.
  uint64_t stored_bytes(PayloadFile file) const;
  uint64_t uncompressed_bytes(PayloadFile file) const;
  FileCompression compression(PayloadFile file) const;
  // Whether the snapshot holds the file.
  bool has_file(PayloadFile file) const {
    return payload_file_present(file, has_records, has_bm25);
  }

  // The format rules, first failure first; InvalidFormat.
  Status validate() const;
  // The directory holding the payload files: `root` itself for the legacy
  // layout, else root/.snapshots/<snapshot_id>.
  Result<std::filesystem::path> data_directory(const std::filesystem::path& root) const;
};

// Not empty, and only ASCII letters, digits and '-': safe as one path
// component on every platform.
bool is_safe_snapshot_id(std::string_view id);

// Pretty-printed JSON with the members in their fixed order. Fails only on
// text that is not UTF-8.
Result<std::string> manifest_to_json(const PersistedManifest& manifest,
                                     const std::filesystem::path& path);
// Parses (not validates) a manifest; `path` names the file in errors.
Result<PersistedManifest> manifest_from_json(std::string_view text,
                                             const std::filesystem::path& path);

}  // namespace orrimund

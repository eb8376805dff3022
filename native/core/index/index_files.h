// The files of a saved index directory: the one table of payload files that
// the manifest, save, load and validate all read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orrimund {

inline constexpr std::string_view kSaveLockFileName = ".save.lock";

// The payload files of a snapshot, in the order the manifest lists their
// digests.
enum class PayloadFile : uint8_t { Vectors, Chunks, Records, Bm25, Tombstones };
inline constexpr size_t kPayloadFileCount = 5;

// When a snapshot holds a file.
enum class PayloadPresence : uint8_t { Always, WithRecords, WithBm25 };

struct PayloadFileInfo {
  std::string_view name;          // in the snapshot directory
  std::string_view checksum_key;  // member of the manifest's checksums
  bool compressed;                // saved as a zstd frame
  PayloadPresence presence;
};

// Indexed by PayloadFile.
inline constexpr std::array<PayloadFileInfo, kPayloadFileCount> kPayloadFiles = {{
    {"vectors.vec", "vectors", false, PayloadPresence::Always},
    {"chunks.bin", "chunks", true, PayloadPresence::Always},
    {"records.bin", "records", true, PayloadPresence::WithRecords},
    {"bm25.bin", "bm25", true, PayloadPresence::WithBm25},
    {"tombstones.bin", "tombstones", false, PayloadPresence::Always},
}};

// Sizes and digests are checked in this order, tombstones before BM25.
inline constexpr std::array<PayloadFile, kPayloadFileCount> kPayloadCheckOrder = {
    PayloadFile::Vectors, PayloadFile::Chunks, PayloadFile::Records, PayloadFile::Tombstones,
    PayloadFile::Bm25};

constexpr const PayloadFileInfo& payload_file_info(PayloadFile file) {
  return kPayloadFiles[static_cast<size_t>(file)];
}
constexpr std::string_view payload_file_name(PayloadFile file) {
  return payload_file_info(file).name;
}
// Whether a snapshot with these flags holds `file`.
constexpr bool payload_file_present(PayloadFile file, bool has_records, bool has_bm25) {
  switch (payload_file_info(file).presence) {
    case PayloadPresence::Always:
      return true;
    case PayloadPresence::WithRecords:
      return has_records;
    case PayloadPresence::WithBm25:
      return has_bm25;
  }
  return false;
}

}  // namespace orrimund

// Directory persistence of ExactVectorIndex. A save writes a complete new
// snapshot directory, checks it as a load would, and then publishes it by
// renaming a new manifest over the old one, so a crash at any point leaves
// either the old or the new snapshot published, never a mixture.
#include "core/index/index_persistence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/keyword/bm25_payload.h"
#include "core/index/chunk_payload.h"
#include "core/index/exact_vector_index.h"
#include "core/io/file_io.h"
#include "core/index/index_manifest.h"
#include "core/index/record_payload.h"
#include "core/index/tombstone_payload.h"

namespace orrimund {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kLockFile = ".save.lock";
constexpr std::string_view kSnapshotsDirectory = ".snapshots";
constexpr std::string_view kVectorsFile = "vectors.vec";
constexpr std::string_view kChunksFile = "chunks.bin";
constexpr std::string_view kRecordsFile = "records.bin";
constexpr std::string_view kBm25File = "bm25.bin";
constexpr std::string_view kTombstonesFile = "tombstones.bin";

std::atomic<uint64_t> snapshot_counter{0};
SaveStepObserver save_step_observer = nullptr;

void save_step(std::string_view step) {
  if (save_step_observer != nullptr)
    save_step_observer(step);
}

std::string u128_decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

Status create_directories(const fs::path& path, std::string_view operation) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    return std::unexpected(persistence_error(operation, path, error.message()));
  return {};
}

OrrimundError invalid(std::string text) {
  return error::InvalidFormat{std::move(text)};
}

std::string size_mismatch(uint64_t expected, const fs::path& path, uint64_t actual) {
  return "manifest file size " + std::to_string(expected) + " does not match '" + path.string() +
         "' size " + std::to_string(actual);
}

Status check_file_size(const fs::path& path, uint64_t expected) {
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t actual, orrimund::file_size(path));
  if (actual != expected)
    return std::unexpected(invalid(size_mismatch(expected, path, actual)));
  return {};
}

Status validate_snapshot_file_sizes(const PersistedManifest& manifest, const fs::path& data) {
  const fs::path vectors = data / kVectorsFile;
  ORRIMUND_ASSIGN_OR_RETURN(const uint64_t vector_size, orrimund::file_size(vectors));
  if (vector_size != manifest.vector_bytes) {
    return std::unexpected(invalid("manifest vector bytes " +
                                   std::to_string(manifest.vector_bytes) + " do not match '" +
                                   vectors.string() + "' size " + std::to_string(vector_size)));
  }
  ORRIMUND_TRY(check_file_size(data / kChunksFile, manifest.chunk_bytes));
  if (manifest.has_records) {
    ORRIMUND_TRY(check_file_size(data / kRecordsFile, manifest.records_bytes));
  }
  ORRIMUND_TRY(check_file_size(data / kTombstonesFile, manifest.tombstone_bytes));
  if (manifest.has_bm25)
    ORRIMUND_TRY(check_file_size(data / kBm25File, manifest.bm25_bytes));
  return {};
}

OrrimundError checksum_mismatch(const fs::path& path, const std::string& expected,
                                const std::string& found) {
  return error::CorruptIndex{
      path.string(), "SHA-256 checksum mismatch: expected " + expected + ", found " + found};
}

// A payload file and the digest the manifest gives it, if any.
struct ChecksummedFile {
  std::string_view name;
  const std::string* digest;  // nullptr when the manifest has none
};

// The payload files in the order their digests are checked.
std::array<ChecksummedFile, 5> checksummed_files(const PersistedChecksums& sums) {
  return {{{kVectorsFile, &sums.vectors},
           {kChunksFile, &sums.chunks},
           {kRecordsFile, sums.records ? &*sums.records : nullptr},
           {kTombstonesFile, &sums.tombstones},
           {kBm25File, sums.bm25 ? &*sums.bm25 : nullptr}}};
}

// `vectors_found` is the digest of the vectors file as read back from disk,
// computed by the caller while it wrote the other files.
Status validate_snapshot_checksums(const PersistedManifest& manifest, const fs::path& data,
                                   Result<std::string> vectors_found) {
  if (!manifest.checksums)
    return {};
  for (const ChecksummedFile& entry : checksummed_files(*manifest.checksums)) {
    if (entry.digest == nullptr)
      continue;
    ORRIMUND_ASSIGN_OR_RETURN(const std::string digest,
                              entry.name == kVectorsFile ? std::move(vectors_found)
                                                         : file_sha256(data / entry.name));
    if (digest != *entry.digest)
      return std::unexpected(checksum_mismatch(data / entry.name, *entry.digest, digest));
  }
  return {};
}

struct ManifestAndData {
  PersistedManifest manifest;
  fs::path data;
};

Result<ManifestAndData> read_manifest(const fs::path& root) {
  const fs::path path = root / kManifestFile;
  ORRIMUND_ASSIGN_OR_RETURN(const std::string text, read_file(path));
  ORRIMUND_ASSIGN_OR_RETURN(PersistedManifest manifest, manifest_from_json(text, path));
  ORRIMUND_TRY(manifest.validate());
  ORRIMUND_ASSIGN_OR_RETURN(fs::path data, manifest.data_directory(root));
  return ManifestAndData{std::move(manifest), std::move(data)};
}

// A written payload file: its size as stored, and its digest.
struct WrittenFile {
  uint64_t stored_bytes = 0;
  uint64_t uncompressed_bytes = 0;
  std::string sha256;
};

// Writes the parts, one after another, as the file's stored bytes.
Result<WrittenFile> write_stored(const fs::path& path, std::span<const std::string_view> parts) {
  WrittenFile written;
  for (std::string_view part : parts)
    written.uncompressed_bytes += part.size();
  {
    // The digest of the bytes handed to the file system, computed on a second
    // thread while they are written and synced; the check before publishing
    // re-reads the file to confirm it.
    std::jthread hasher([&] { written.sha256 = sha256_hex(parts); });
    ORRIMUND_TRY(write_file(path, parts));
  }
  ORRIMUND_ASSIGN_OR_RETURN(written.stored_bytes, orrimund::file_size(path));
  return written;
}

// Takes the payload as its encoder returned it, a failure included, so that
// callers need not unwrap it in the middle of building the arguments.
Result<WrittenFile> write_compressed(const fs::path& path, Result<std::string> payload) {
  ORRIMUND_ASSIGN_OR_RETURN(const std::string bytes, std::move(payload));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string compressed, compress_payload(path, bytes));
  const std::string_view part = compressed;
  ORRIMUND_ASSIGN_OR_RETURN(WrittenFile written, write_stored(path, std::span(&part, 1)));
  written.uncompressed_bytes = bytes.size();
  return written;
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void cleanup_unreferenced_snapshots(const fs::path& snapshots, std::string_view keep) {
  std::error_code error;
  for (fs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != keep)
      remove_ignoring_errors(it->path());
  }
}

void cleanup_legacy_files(const fs::path& root) {
  for (std::string_view name :
       {kVectorsFile, kChunksFile, kRecordsFile, kBm25File, kTombstonesFile}) {
    std::error_code ignored;
    fs::remove(root / name, ignored);
  }
}

void cleanup_temporary_manifests(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // Byte-wise tests on the raw name give the same answer as on its
    // lossily decoded form for this ASCII prefix and suffix.
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.starts_with("manifest.") && name.ends_with(".tmp")) {
      remove_ignoring_errors(it->path());
    }
  }
}

}  // namespace

// The payload files of one snapshot, each read at most once and kept until
// the load ends. When the manifest carries checksums, every file is read up
// front and its digest is computed on a second thread while the load
// decodes; the load reports a mismatch in preference to anything its
// decoding found, exactly as if every file had been verified first.
// Otherwise files are read as the load reaches them.
class SnapshotFiles {
 public:
  explicit SnapshotFiles(fs::path data) : data_(std::move(data)) {}
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;
  ~SnapshotFiles() { join(); }

  // A payload as the decoders see it: the stored bytes, or the decompressed
  // bytes it owns.
  struct Payload {
    std::string owned;
    std::string_view bytes;
  };

  // Reads every file that has a digest, in digest order, and starts
  // hashing them. A read failure is reported after any mismatch among the
  // files read before it.
  Status start_verification(const PersistedManifest& manifest) {
    if (!manifest.checksums)
      return {};
    for (const ChecksummedFile& file : checksummed_files(*manifest.checksums)) {
      if (file.digest == nullptr)
        continue;
      const Slot slot = slot_of(file.name);
      Status read = slot == kVectors ? read_vectors(manifest) : read_bytes(slot);
      if (!read) {
        ORRIMUND_TRY(hash_and_compare());  // an earlier mismatch comes first
        return read;
      }
      expected_.push_back({slot, file.digest});
    }
    hasher_ = std::jthread([this] {
      for (const Expected& file : expected_)
        found_.push_back(digest_of(file.slot));
    });
    return {};
  }

  // Whether the vectors file went straight into a store's rows.
  bool has_vectors_read_in_place() const { return vectors_.has_value(); }
  // That store, once hashing is done. REQUIRES: has_vectors_read_in_place().
  EncodedVectorStore take_vectors_read_in_place() {
    join();
    EncodedVectorStore store = std::move(*vectors_);
    vectors_.reset();
    return store;
  }

  // The first digest that differs from the manifest's, once hashing is done.
  Status finish_verification() {
    join();
    return compare();
  }

  fs::path path(std::string_view name) const { return data_ / name; }

  // The stored bytes of a file; valid while this object lives.
  Result<std::string_view> stored(std::string_view name) {
    const size_t slot = slot_of(name);
    if (!bytes_[slot]) {
      ORRIMUND_ASSIGN_OR_RETURN(bytes_[slot], read_file(path(name)));
    }
    return std::string_view(*bytes_[slot]);
  }

  // A possibly compressed payload, its uncompressed size checked.
  Result<Payload> payload(std::string_view name, FileCompression compression,
                          uint64_t expected_size) {
    Payload payload;
    ORRIMUND_ASSIGN_OR_RETURN(payload.bytes, stored(name));
    if (compression == FileCompression::Zstd) {
      ORRIMUND_ASSIGN_OR_RETURN(payload.owned, decompress_payload(path(name), payload.bytes, expected_size));
      payload.bytes = payload.owned;
    } else if (expected_size != 0 && payload.bytes.size() != expected_size) {
      return std::unexpected(invalid(
          "manifest uncompressed file size " + std::to_string(expected_size) + " does not match '" +
          path(name).string() + "' size " + std::to_string(payload.bytes.size())));
    }
    return payload;
  }

 private:
  enum Slot { kVectors, kChunks, kRecords, kTombstones, kBm25, kSlotCount };
  static constexpr std::string_view kNames[kSlotCount] = {kVectorsFile, kChunksFile, kRecordsFile,
                                                          kTombstonesFile, kBm25File};
  struct Expected {
    Slot slot;
    const std::string* digest;
  };

  static Slot slot_of(std::string_view name) {
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
      if (kNames[slot] == name)
        return static_cast<Slot>(slot);
    }
    return kBm25;
  }

  void join() {
    if (hasher_.joinable())
      hasher_.join();
  }

  Status hash_and_compare() {
    for (const Expected& file : expected_)
      found_.push_back(digest_of(file.slot));
    return compare();
  }

  std::string digest_of(Slot slot) const {
    if (slot == kVectors && vectors_)
      return sha256_hex(vectors_->payload_parts());
    return sha256_hex(*bytes_[slot]);
  }

  Status read_bytes(Slot slot) {
    ORRIMUND_ASSIGN_OR_RETURN(bytes_[slot], read_file_for_checksum(path(kNames[slot])));
    return {};
  }

  // Reads the vectors file straight into the rows of a new store, which
  // saves a copy of the largest file, when its length is the payload length
  // of the manifest's count, dimension and encoding. Otherwise the file is
  // read as bytes, and decoding them reports what is wrong.
  Status read_vectors(const PersistedManifest& manifest) {
    std::optional<Result<bool>> read;
    Result<EncodedVectorStore> store = EncodedVectorStore::from_payload(
        manifest.vector_encoding, manifest.vector_count, manifest.dimension, manifest.vector_bytes,
        [&](std::span<const std::span<char>> parts) -> Status {
          read = read_file_for_checksum_into(path(kVectorsFile), parts);
          return {};
        });
    if (!read)
      return read_bytes(kVectors);
    if (!*read)
      return std::unexpected(std::move(*read).error());
    if (!**read)
      return read_bytes(kVectors);  // its length changed since it was checked
    vectors_ = std::move(*store);
    return {};
  }

  Status compare() const {
    for (size_t i = 0; i < found_.size(); ++i) {
      if (found_[i] != *expected_[i].digest) {
        return std::unexpected(
            checksum_mismatch(path(kNames[expected_[i].slot]), *expected_[i].digest, found_[i]));
      }
    }
    return {};
  }

  fs::path data_;
  std::optional<std::string> bytes_[kSlotCount];
  std::optional<EncodedVectorStore> vectors_;  // read in place; hashed by hasher_
  std::vector<Expected> expected_;
  std::vector<std::string> found_;  // written by hasher_ until joined
  std::jthread hasher_;
};

void set_save_step_observer(SaveStepObserver observer) {
  save_step_observer = observer;
}

Result<std::string> make_snapshot_identifier(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    return std::unexpected(persistence_error(
        "create snapshot identifier because the system clock is before Unix epoch",
        fs::path(kSnapshotsDirectory), "system clock is earlier than 1970-01-01"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const unsigned __int128 total = static_cast<unsigned __int128>(seconds.count()) * 1000000000u +
                                  static_cast<uint64_t>(nanoseconds.count());
  return u128_decimal(total) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(snapshot_counter.fetch_add(1));
}

Result<IndexFileSizeReport> persisted_file_sizes(const fs::path& root) {
  ORRIMUND_ASSIGN_OR_RETURN(const ManifestAndData found, read_manifest(root));
  IndexFileSizeReport report;
  ORRIMUND_ASSIGN_OR_RETURN(report.manifest_bytes, orrimund::file_size(root / kManifestFile));
  ORRIMUND_ASSIGN_OR_RETURN(report.vectors_bytes, orrimund::file_size(found.data / kVectorsFile));
  ORRIMUND_ASSIGN_OR_RETURN(report.chunks_bytes, orrimund::file_size(found.data / kChunksFile));
  ORRIMUND_ASSIGN_OR_RETURN(const std::optional<uint64_t> records_bytes,
                            orrimund::file_size_if_exists(found.data / kRecordsFile));
  ORRIMUND_ASSIGN_OR_RETURN(const std::optional<uint64_t> bm25_bytes,
                            orrimund::file_size_if_exists(found.data / kBm25File));
  report.records_bytes = records_bytes.value_or(0);
  report.bm25_bytes = bm25_bytes.value_or(0);
  ORRIMUND_ASSIGN_OR_RETURN(report.tombstones_bytes, orrimund::file_size(found.data / kTombstonesFile));
  return report;
}

Result<IndexFileSizeReport> ExactVectorIndex::save_to_dir(const fs::path& root) const {
  return save_to_dir_with_options(root, true);
}

Result<IndexFileSizeReport> ExactVectorIndex::save_to_dir_with_options(const fs::path& root,
                                                                       bool include_bm25) const {
  ORRIMUND_TRY(validate_record_state());
  ORRIMUND_TRY(create_directories(root, "create directory"));
  ORRIMUND_ASSIGN_OR_RETURN(const SaveLock lock, SaveLock::acquire(root / kLockFile));
  const fs::path snapshots = root / kSnapshotsDirectory;
  ORRIMUND_TRY(create_directories(snapshots, "create snapshots directory"));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string snapshot_id, make_snapshot_identifier(std::chrono::system_clock::now()));
  const fs::path data = snapshots / snapshot_id;
  if (::mkdir(data.c_str(), 0777) != 0) {
    return std::unexpected(persistence_error("create snapshot", data, std::strerror(errno)));
  }
  save_step("create snapshot");

  const std::vector<StoredChunk>& chunks = corpus_.chunks();
  // The records and keyword payloads are encoded on a second thread while
  // this one writes the vectors and chunks; files are still written, and
  // failures reported, one after another.
  std::optional<Result<std::string>> record_bytes;
  std::optional<Result<std::string>> bm25_bytes;
  std::jthread encoder([&] {
    record_bytes = encode_record_state(corpus_);
    if (include_bm25 && retrieval_.bm25())
      bm25_bytes = to_payload_bytes(*retrieval_.bm25());
  });
  // Straight from the store's rows: no copy of the largest file.
  ORRIMUND_ASSIGN_OR_RETURN(const WrittenFile vectors, write_stored(data / kVectorsFile, retrieval_.store().payload_parts()));
  save_step("write vectors");
  // The check before publishing reads the vectors file back: that starts
  // now, alongside the rest of the writing.
  std::optional<Result<std::string>> vectors_on_disk;
  std::jthread vectors_reader([&] { vectors_on_disk = file_sha256(data / kVectorsFile); });
  ORRIMUND_ASSIGN_OR_RETURN(const WrittenFile chunk_file, write_compressed(data / kChunksFile, encode_chunks(chunks)));
  save_step("write chunks");
  encoder.join();
  ORRIMUND_ASSIGN_OR_RETURN(const WrittenFile records, write_compressed(data / kRecordsFile, std::move(*record_bytes)));
  save_step("write records");
  std::optional<WrittenFile> bm25;
  if (bm25_bytes) {
    ORRIMUND_ASSIGN_OR_RETURN(bm25, write_compressed(data / kBm25File, std::move(*bm25_bytes)));
    save_step("write bm25");
  }
  const std::string tombstone_bytes = encode_tombstones(chunks);
  const std::string_view tombstone_part = tombstone_bytes;
  ORRIMUND_ASSIGN_OR_RETURN(const WrittenFile tombstones, write_stored(data / kTombstonesFile, std::span(&tombstone_part, 1)));
  save_step("write tombstones");

  PersistedManifest manifest;
  manifest.format_version = kManifestFormatVersion;
  manifest.snapshot_id = snapshot_id;
  manifest.corpus_id = corpus_.corpus_id().as_str();
  manifest.generation = corpus_.generation();
  manifest.dimension = dimension();
  manifest.metric = retrieval_.metric();
  manifest.vector_count = total_chunk_count();
  manifest.active_chunk_count = active_chunk_count();
  manifest.retrieval_mode = retrieval_.mode();
  manifest.has_bm25 = bm25.has_value();
  manifest.has_records = true;
  manifest.vector_encoding = retrieval_.encoding();
  manifest.vector_bytes = retrieval_.store().estimated_payload_bytes();
  manifest.chunk_bytes = chunk_file.stored_bytes;
  manifest.chunk_uncompressed_bytes = chunk_file.uncompressed_bytes;
  manifest.chunk_compression = FileCompression::Zstd;
  manifest.records_bytes = records.stored_bytes;
  manifest.records_uncompressed_bytes = records.uncompressed_bytes;
  manifest.records_compression = FileCompression::Zstd;
  if (bm25) {
    manifest.bm25_bytes = bm25->stored_bytes;
    manifest.bm25_uncompressed_bytes = bm25->uncompressed_bytes;
    manifest.bm25_compression = FileCompression::Zstd;
  }
  manifest.tombstone_bytes = tombstones.stored_bytes;
  manifest.checksums =
      PersistedChecksums{vectors.sha256, chunk_file.sha256, records.sha256,
                         bm25 ? std::optional(bm25->sha256) : std::nullopt, tombstones.sha256};
  manifest.normalization = retrieval_.metric() == VectorMetric::Cosine ? "unit_l2" : "none";

  // Check the snapshot exactly as a load would before anyone can see it.
  ORRIMUND_TRY(manifest.validate());
  ORRIMUND_TRY(validate_snapshot_file_sizes(manifest, data));
  vectors_reader.join();
  ORRIMUND_TRY(validate_snapshot_checksums(manifest, data, std::move(*vectors_on_disk)));
  save_step("check snapshot");
  ORRIMUND_TRY(sync_directory(data));
  ORRIMUND_TRY(sync_directory(snapshots));
  save_step("sync snapshot");

  const fs::path temporary = root / ("manifest." + snapshot_id + ".tmp");
  ORRIMUND_ASSIGN_OR_RETURN(const std::string manifest_json, manifest_to_json(manifest, temporary));
  ORRIMUND_TRY(write_file(temporary, manifest_json));
  save_step("write temporary manifest");
  const fs::path published = root / kManifestFile;
  if (::rename(temporary.c_str(), published.c_str()) != 0) {
    return std::unexpected(persistence_error("publish manifest", published, std::strerror(errno)));
  }
  save_step("publish manifest");
  ORRIMUND_TRY(sync_directory(root));
  save_step("sync directory");

  cleanup_unreferenced_snapshots(snapshots, snapshot_id);
  save_step("remove old snapshots");
  cleanup_legacy_files(root);
  cleanup_temporary_manifests(root);
  save_step("clean up");
  return persisted_file_sizes(root);
}

Result<ExactVectorIndex> ExactVectorIndex::load_from_dir(const fs::path& root) {
  ORRIMUND_ASSIGN_OR_RETURN(const ManifestAndData found, read_manifest(root));
  const PersistedManifest& manifest = found.manifest;
  ORRIMUND_TRY(validate_snapshot_file_sizes(manifest, found.data));
  SnapshotFiles files(found.data);
  ORRIMUND_TRY(files.start_verification(manifest));
  Result<ExactVectorIndex> index = decode_snapshot(manifest, files);
  ORRIMUND_TRY(files.finish_verification());
  return index;
}

Result<ExactVectorIndex> ExactVectorIndex::decode_snapshot(const PersistedManifest& manifest,
                                                           SnapshotFiles& files) {
  // The keyword index is decoded and built on a second thread while this
  // one decodes everything else. Errors are still reported in the order of
  // a load that does one thing after another.
  const HybridConfiguration hybrid;
  std::optional<Result<PersistedBm25Index>> persisted_bm25;
  std::optional<Result<Bm25Index>> built_bm25;
  std::jthread bm25_worker;
  if (manifest.has_bm25) {
    bm25_worker = std::jthread([&] {
      Result<SnapshotFiles::Payload> payload =
          files.payload(kBm25File, manifest.bm25_compression, manifest.bm25_uncompressed_bytes);
      if (payload) {
        if (std::optional<Bm25Index> direct =
                from_canonical_payload_bytes(hybrid, payload->bytes)) {
          built_bm25 = std::move(*direct);
          return;
        }
      }
      persisted_bm25 = payload ? from_payload_bytes(payload->bytes)
                               : Result<PersistedBm25Index>(std::unexpected(payload.error()));
      if (*persisted_bm25)
        built_bm25 = from_persisted(hybrid, **persisted_bm25);
    });
  }
  std::optional<EncodedVectorStore> store;  // unless the files read it in place
  if (!files.has_vectors_read_in_place()) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view vector_bytes, files.stored(kVectorsFile));
    if (vector_bytes.size() != manifest.vector_bytes) {
      return std::unexpected(
          invalid("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                  " do not match vectors file bytes " + std::to_string(vector_bytes.size())));
    }
    ORRIMUND_ASSIGN_OR_RETURN(store, EncodedVectorStore::from_payload_bytes(
        manifest.vector_encoding, manifest.vector_count, manifest.dimension,
        std::span(reinterpret_cast<const uint8_t*>(vector_bytes.data()), vector_bytes.size())));
  }

  ORRIMUND_ASSIGN_OR_RETURN(
      const SnapshotFiles::Payload chunk_payload,
      files.payload(kChunksFile, manifest.chunk_compression, manifest.chunk_uncompressed_bytes));
  ORRIMUND_ASSIGN_OR_RETURN(std::vector<StoredChunk> chunks, decode_chunks(chunk_payload.bytes));
  if (chunks.size() != manifest.vector_count) {
    return std::unexpected(invalid("manifest vector count " +
                                   std::to_string(manifest.vector_count) +
                                   " does not match chunk count " + std::to_string(chunks.size())));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view tombstones, files.stored(kTombstonesFile));
  ORRIMUND_TRY(check_tombstones(tombstones, chunks, files.path(kTombstonesFile).string()));

  std::optional<Result<PersistedRecordState>> records;
  if (manifest.has_records) {
    Result<SnapshotFiles::Payload> payload = files.payload(
        kRecordsFile, manifest.records_compression, manifest.records_uncompressed_bytes);
    records = payload ? decode_record_state(payload->bytes)
                      : Result<PersistedRecordState>(std::unexpected(payload.error()));
  }
  if (bm25_worker.joinable())
    bm25_worker.join();
  // (Errors are taken out by hand: ORRIMUND_TRY would copy the whole state.)
  if (persisted_bm25) {
    if (!*persisted_bm25)
      return std::unexpected(std::move(persisted_bm25->error()));
    ORRIMUND_TRY(validate_bm25_state_matches_chunks(**persisted_bm25, chunks));
    persisted_bm25.reset();
  } else if (built_bm25) {
    // Read directly from a canonical file, which leaves this the only check.
    ORRIMUND_TRY(validate_bm25_state_matches_chunks(**built_bm25, chunks));
  }
  if (records && !*records)
    return std::unexpected(std::move(records->error()));

  ORRIMUND_ASSIGN_OR_RETURN(CorpusId corpus_id, CorpusId::create(std::string_view(manifest.corpus_id)));
  RetrievalConfiguration configuration{hybrid, manifest.dimension, manifest.vector_encoding,
                                       manifest.metric};
  ORRIMUND_ASSIGN_OR_RETURN(ExactVectorIndex index, try_with_retrieval_configuration_in_corpus(std::move(configuration), corpus_id));
  PersistedRecordState record_state =
      records ? std::move(**records) : PersistedRecordState{RecordStore(corpus_id), {}};
  // Installs the rows, records and identities, rebuilds offsets and
  // versions, and validates the record state.
  ORRIMUND_ASSIGN_OR_RETURN(index.corpus_, CorpusIndex::from_parts(
      CorpusParts{std::move(corpus_id), manifest.generation, std::move(record_state.record_store),
                  std::move(chunks), std::move(record_state.chunk_identities)},
      CorpusIndex::IdentitySource::RecordPayload));
  const std::vector<StoredChunk>& rows = index.corpus_.chunks();
  if (built_bm25) {
    ORRIMUND_ASSIGN_OR_RETURN(index.retrieval_.bm25(), std::move(*built_bm25));
  }
  for (uint64_t offset : index.corpus_.active_offsets())
    index.retrieval_.metadata_index().insert(offset, rows[offset].metadata);
  if (!manifest.has_bm25) {
    Bm25Index rebuilt(hybrid);
    for (const StoredChunk& row : rows)
      rebuilt.add_chunk(row.chunk_id, row.text, !row.deleted);
    index.retrieval_.bm25() = std::move(rebuilt);
  }
  // Taken last: a store read in place is hashed while everything else decodes.
  index.retrieval_.store() = store ? std::move(*store) : files.take_vectors_read_in_place();
  if (index.active_chunk_count() != manifest.active_chunk_count) {
    return std::unexpected(invalid(
        "manifest active chunk count " + std::to_string(manifest.active_chunk_count) +
        " does not match loaded active chunk count " + std::to_string(index.active_chunk_count())));
  }
  return index;
}

}  // namespace orrimund

// Directory persistence of ExactVectorIndex: the payload files of one
// snapshot, written, checked and published through the snapshot directory
// protocol, and read back with every check before anything is decoded.
#include "core/index/index_persistence.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/index/chunk_payload.h"
#include "core/index/index_files.h"
#include "core/index/index_manifest.h"
#include "core/index/record_payload.h"
#include "core/index/tombstone_payload.h"
#include "core/io/file_io.h"
#include "core/io/snapshot_directory.h"
#include "core/keyword/bm25_payload.h"

namespace orrimund {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockOperation =
    "acquire exclusive save lock because another save may already be running";

std::string size_mismatch(uint64_t expected, const fs::path& path, uint64_t actual) {
  return "manifest file size " + std::to_string(expected) + " does not match '" + path.string() +
         "' size " + std::to_string(actual);
}

Status validate_snapshot_file_sizes(const PersistedManifest& manifest, const fs::path& data) {
  for (const PayloadFile file : kPayloadCheckOrder) {
    if (!manifest.has_file(file))
      continue;
    const fs::path path = data / payload_file_name(file);
    const uint64_t expected = manifest.stored_bytes(file);
    ORRIMUND_ASSIGN_OR_RETURN(const uint64_t actual, orrimund::file_size(path));
    if (actual == expected)
      continue;
    if (file == PayloadFile::Vectors) {
      return invalid_format("manifest vector bytes " + std::to_string(expected) +
                            " do not match '" + path.string() + "' size " + std::to_string(actual));
    }
    return invalid_format(size_mismatch(expected, path, actual));
  }
  return {};
}

OrrimundError checksum_mismatch(const fs::path& path, const std::string& expected,
                                const std::string& found) {
  return error::CorruptIndex{
      path.string(), "SHA-256 checksum mismatch: expected " + expected + ", found " + found};
}

// `vectors_found` is the digest of the vectors file as read back from disk,
// computed by the caller while it wrote the other files.
Status validate_snapshot_checksums(const PersistedManifest& manifest, const fs::path& data,
                                   Result<std::string> vectors_found) {
  if (!manifest.checksums)
    return {};
  for (const PayloadFile file : kPayloadCheckOrder) {
    const std::string* expected = manifest.checksums->digest(file);
    if (expected == nullptr)
      continue;
    const fs::path path = data / payload_file_name(file);
    ORRIMUND_ASSIGN_OR_RETURN(const std::string digest, file == PayloadFile::Vectors
                                                            ? std::move(vectors_found)
                                                            : file_sha256(path));
    if (digest != *expected)
      return std::unexpected(checksum_mismatch(path, *expected, digest));
  }
  return {};
}

struct ManifestAndData {
  PersistedManifest manifest;
  fs::path data;
};

Result<ManifestAndData> read_manifest(const fs::path& root) {
  const fs::path path = root / kManifestFileName;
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

// Payload files of the legacy layout, which lie directly in the root.
void remove_legacy_files(const fs::path& root) {
  for (const PayloadFileInfo& file : kPayloadFiles) {
    std::error_code ignored;
    fs::remove(root / file.name, ignored);
  }
}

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

  // A payload as the decoders see it: the stored bytes, which the files
  // own, or the decompressed bytes, which the payload owns. Safe to move:
  // the view is made on demand, never kept beside the string it views.
  class Payload {
   public:
    explicit Payload(std::string_view stored) : stored_(stored) {}
    explicit Payload(std::string decompressed) : decompressed_(std::move(decompressed)) {}
    std::string_view bytes() const { return decompressed_ ? *decompressed_ : stored_; }

   private:
    std::string_view stored_;
    std::optional<std::string> decompressed_;
  };

  // Reads every file that has a digest, in check order, and starts hashing
  // them. A read failure is reported after any mismatch among the files
  // read before it.
  Status start_verification(const PersistedManifest& manifest) {
    if (!manifest.checksums)
      return {};
    for (const PayloadFile file : kPayloadCheckOrder) {
      const std::string* digest = manifest.checksums->digest(file);
      if (digest == nullptr)
        continue;
      Status read = file == PayloadFile::Vectors ? read_vectors(manifest) : read_bytes(file);
      if (!read) {
        ORRIMUND_TRY(hash_and_compare());  // an earlier mismatch comes first
        return read;
      }
      expected_.push_back({file, digest});
    }
    hasher_ = std::jthread([this] {
      for (const Expected& file : expected_)
        found_.push_back(digest_of(file.file));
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

  fs::path path(PayloadFile file) const { return data_ / payload_file_name(file); }

  // The stored bytes of a file; valid while this object lives.
  Result<std::string_view> stored(PayloadFile file) {
    std::optional<std::string>& bytes = bytes_[static_cast<size_t>(file)];
    if (!bytes) {
      ORRIMUND_ASSIGN_OR_RETURN(bytes, read_file(path(file)));
    }
    return std::string_view(*bytes);
  }

  // A possibly compressed payload, its uncompressed size checked.
  Result<Payload> payload(PayloadFile file, const PersistedManifest& manifest) {
    const uint64_t expected_size = manifest.uncompressed_bytes(file);
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view stored_bytes, stored(file));
    if (manifest.compression(file) == FileCompression::Zstd) {
      ORRIMUND_ASSIGN_OR_RETURN(std::string decompressed,
                                decompress_payload(path(file), stored_bytes, expected_size));
      return Payload(std::move(decompressed));
    }
    if (expected_size != 0 && stored_bytes.size() != expected_size) {
      return invalid_format("manifest uncompressed file size " + std::to_string(expected_size) +
                            " does not match '" + path(file).string() + "' size " +
                            std::to_string(stored_bytes.size()));
    }
    return Payload(stored_bytes);
  }

 private:
  struct Expected {
    PayloadFile file;
    const std::string* digest;
  };

  void join() {
    if (hasher_.joinable())
      hasher_.join();
  }

  Status hash_and_compare() {
    for (const Expected& file : expected_)
      found_.push_back(digest_of(file.file));
    return compare();
  }

  std::string digest_of(PayloadFile file) const {
    if (file == PayloadFile::Vectors && vectors_)
      return sha256_hex(vectors_->payload_parts());
    return sha256_hex(*bytes_[static_cast<size_t>(file)]);
  }

  Status read_bytes(PayloadFile file) {
    ORRIMUND_ASSIGN_OR_RETURN(bytes_[static_cast<size_t>(file)],
                              read_file_for_checksum(path(file)));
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
          read = read_file_for_checksum_into(path(PayloadFile::Vectors), parts);
          return {};
        });
    if (!read)
      return read_bytes(PayloadFile::Vectors);
    if (!*read)
      return std::unexpected(std::move(*read).error());
    if (!**read)
      return read_bytes(PayloadFile::Vectors);  // its length changed since it was checked
    vectors_ = std::move(*store);
    return {};
  }

  Status compare() const {
    for (size_t i = 0; i < found_.size(); ++i) {
      if (found_[i] != *expected_[i].digest) {
        return std::unexpected(
            checksum_mismatch(path(expected_[i].file), *expected_[i].digest, found_[i]));
      }
    }
    return {};
  }

  fs::path data_;
  std::optional<std::string> bytes_[kPayloadFileCount];
  std::optional<EncodedVectorStore> vectors_;  // read in place; hashed by hasher_
  std::vector<Expected> expected_;
  std::vector<std::string> found_;  // written by hasher_ until joined
  std::jthread hasher_;
};

// Builds the index from the payload files of a checked manifest.
Result<ExactVectorIndex> decode_snapshot(const PersistedManifest& manifest, SnapshotFiles& files) {
  // The keyword index is decoded and built on a second thread while this
  // one decodes everything else. Errors are still reported in the order of
  // a load that does one thing after another.
  const HybridConfiguration hybrid;
  std::optional<Result<PersistedBm25Index>> persisted_bm25;
  std::optional<Result<Bm25Index>> built_bm25;
  std::jthread bm25_worker;
  if (manifest.has_bm25) {
    bm25_worker = std::jthread([&] {
      Result<SnapshotFiles::Payload> payload = files.payload(PayloadFile::Bm25, manifest);
      if (payload) {
        if (std::optional<Bm25Index> direct =
                from_canonical_payload_bytes(hybrid, payload->bytes())) {
          built_bm25 = std::move(*direct);
          return;
        }
      }
      persisted_bm25 = payload ? from_payload_bytes(payload->bytes())
                               : Result<PersistedBm25Index>(std::unexpected(payload.error()));
      if (*persisted_bm25)
        built_bm25 = from_persisted(hybrid, **persisted_bm25);
    });
  }
  std::optional<EncodedVectorStore> store;  // unless the files read it in place
  if (!files.has_vectors_read_in_place()) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view vector_bytes,
                              files.stored(PayloadFile::Vectors));
    if (vector_bytes.size() != manifest.vector_bytes) {
      return invalid_format("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                            " do not match vectors file bytes " +
                            std::to_string(vector_bytes.size()));
    }
    ORRIMUND_ASSIGN_OR_RETURN(
        store,
        EncodedVectorStore::from_payload_bytes(
            manifest.vector_encoding, manifest.vector_count, manifest.dimension,
            std::span(reinterpret_cast<const uint8_t*>(vector_bytes.data()), vector_bytes.size())));
  }

  ORRIMUND_ASSIGN_OR_RETURN(const SnapshotFiles::Payload chunk_payload,
                            files.payload(PayloadFile::Chunks, manifest));
  ORRIMUND_ASSIGN_OR_RETURN(std::vector<StoredChunk> chunks, decode_chunks(chunk_payload.bytes()));
  if (chunks.size() != manifest.vector_count) {
    return invalid_format("manifest vector count " + std::to_string(manifest.vector_count) +
                          " does not match chunk count " + std::to_string(chunks.size()));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view tombstones,
                            files.stored(PayloadFile::Tombstones));
  ORRIMUND_TRY(check_tombstones(tombstones, chunks, files.path(PayloadFile::Tombstones).string()));

  std::optional<Result<PersistedRecordState>> records;
  if (manifest.has_records) {
    Result<SnapshotFiles::Payload> payload = files.payload(PayloadFile::Records, manifest);
    records = payload ? decode_record_state(payload->bytes())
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

  ORRIMUND_ASSIGN_OR_RETURN(CorpusId corpus_id,
                            CorpusId::create(std::string_view(manifest.corpus_id)));
  ORRIMUND_ASSIGN_OR_RETURN(
      RetrievalIndex retrieval,
      RetrievalIndex::create(RetrievalConfiguration{hybrid, manifest.dimension,
                                                    manifest.vector_encoding, manifest.metric}));
  PersistedRecordState record_state =
      records ? std::move(**records) : PersistedRecordState{RecordStore(corpus_id), {}};
  // Installs the rows, records and identities, rebuilds offsets and
  // versions, and validates the record state.
  ORRIMUND_ASSIGN_OR_RETURN(
      CorpusIndex corpus,
      CorpusIndex::from_parts(CorpusParts{std::move(corpus_id), manifest.generation,
                                          std::move(record_state.record_store), std::move(chunks),
                                          std::move(record_state.chunk_identities)},
                              CorpusIndex::IdentitySource::RecordPayload));
  const std::vector<StoredChunk>& rows = corpus.chunks();
  if (built_bm25) {
    ORRIMUND_ASSIGN_OR_RETURN(retrieval.bm25(), std::move(*built_bm25));
  }
  for (uint64_t offset : corpus.active_offsets())
    retrieval.metadata_index().insert(offset, rows[offset].metadata);
  if (!manifest.has_bm25) {
    Bm25Index rebuilt(hybrid);
    for (const StoredChunk& row : rows)
      rebuilt.add_chunk(row.chunk_id, row.text, !row.deleted);
    retrieval.bm25() = std::move(rebuilt);
  }
  // Taken last: a store read in place is hashed while everything else decodes.
  retrieval.store() = store ? std::move(*store) : files.take_vectors_read_in_place();
  const uint64_t active_chunk_count = corpus.active_offsets().size();
  if (active_chunk_count != manifest.active_chunk_count) {
    return invalid_format(
        "manifest active chunk count " + std::to_string(manifest.active_chunk_count) +
        " does not match loaded active chunk count " + std::to_string(active_chunk_count));
  }
  return ExactVectorIndex::from_state(std::move(corpus), std::move(retrieval));
}

}  // namespace

Result<IndexFileSizeReport> persisted_file_sizes(const fs::path& root) {
  ORRIMUND_ASSIGN_OR_RETURN(const ManifestAndData found, read_manifest(root));
  const auto data_file = [&](PayloadFile file) { return found.data / payload_file_name(file); };
  IndexFileSizeReport report;
  ORRIMUND_ASSIGN_OR_RETURN(report.manifest_bytes, orrimund::file_size(root / kManifestFileName));
  ORRIMUND_ASSIGN_OR_RETURN(report.vectors_bytes,
                            orrimund::file_size(data_file(PayloadFile::Vectors)));
  ORRIMUND_ASSIGN_OR_RETURN(report.chunks_bytes,
                            orrimund::file_size(data_file(PayloadFile::Chunks)));
  ORRIMUND_ASSIGN_OR_RETURN(const std::optional<uint64_t> records_bytes,
                            orrimund::file_size_if_exists(data_file(PayloadFile::Records)));
  ORRIMUND_ASSIGN_OR_RETURN(const std::optional<uint64_t> bm25_bytes,
                            orrimund::file_size_if_exists(data_file(PayloadFile::Bm25)));
  report.records_bytes = records_bytes.value_or(0);
  report.bm25_bytes = bm25_bytes.value_or(0);
  ORRIMUND_ASSIGN_OR_RETURN(report.tombstones_bytes,
                            orrimund::file_size(data_file(PayloadFile::Tombstones)));
  return report;
}

Result<IndexFileSizeReport> save_index(const ExactVectorIndex& index, const fs::path& root,
                                       bool include_bm25) {
  ORRIMUND_TRY(index.validate_record_state());
  ORRIMUND_TRY(create_directories(root, "create directory"));
  const fs::path lock_path = root / kSaveLockFileName;
  ORRIMUND_ASSIGN_OR_RETURN(const std::optional<FileLock> lock,
                            FileLock::try_acquire(lock_path, FileLock::Mode::Exclusive,
                                                  "open save lock", kLockOperation));
  if (!lock) {
    return std::unexpected(
        persistence_error(kLockOperation, lock_path, std::strerror(EWOULDBLOCK)));
  }
  const fs::path snapshots = root / kSnapshotsDirectoryName;
  ORRIMUND_TRY(create_directories(snapshots, "create snapshots directory"));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string snapshot_id,
                            make_snapshot_identifier(std::chrono::system_clock::now()));
  const fs::path data = snapshots / snapshot_id;
  ORRIMUND_TRY(create_new_directory(data, "create snapshot"));
  save_step("create snapshot");

  const CorpusIndex& corpus = index.corpus();
  const RetrievalIndex& retrieval = index.retrieval();
  const std::vector<StoredChunk>& chunks = corpus.chunks();
  const auto data_file = [&](PayloadFile file) { return data / payload_file_name(file); };
  // The records and keyword payloads are encoded on a second thread while
  // this one writes the vectors and chunks; files are still written, and
  // failures reported, one after another.
  std::optional<Result<std::string>> record_bytes;
  std::optional<Result<std::string>> bm25_bytes;
  std::jthread encoder([&] {
    record_bytes = encode_record_state(corpus);
    if (include_bm25 && retrieval.bm25())
      bm25_bytes = to_payload_bytes(*retrieval.bm25());
  });
  // Straight from the store's rows: no copy of the largest file.
  ORRIMUND_ASSIGN_OR_RETURN(
      const WrittenFile vectors,
      write_stored(data_file(PayloadFile::Vectors), retrieval.store().payload_parts()));
  save_step("write vectors");
  // The check before publishing reads the vectors file back: that starts
  // now, alongside the rest of the writing.
  std::optional<Result<std::string>> vectors_on_disk;
  std::jthread vectors_reader(
      [&] { vectors_on_disk = file_sha256(data_file(PayloadFile::Vectors)); });
  ORRIMUND_ASSIGN_OR_RETURN(
      const WrittenFile chunk_file,
      write_compressed(data_file(PayloadFile::Chunks), encode_chunks(chunks)));
  save_step("write chunks");
  encoder.join();
  ORRIMUND_ASSIGN_OR_RETURN(
      const WrittenFile records,
      write_compressed(data_file(PayloadFile::Records), std::move(*record_bytes)));
  save_step("write records");
  std::optional<WrittenFile> bm25;
  if (bm25_bytes) {
    ORRIMUND_ASSIGN_OR_RETURN(
        bm25, write_compressed(data_file(PayloadFile::Bm25), std::move(*bm25_bytes)));
    save_step("write bm25");
  }
  const std::string tombstone_bytes = encode_tombstones(chunks);
  const std::string_view tombstone_part = tombstone_bytes;
  ORRIMUND_ASSIGN_OR_RETURN(
      const WrittenFile tombstones,
      write_stored(data_file(PayloadFile::Tombstones), std::span(&tombstone_part, 1)));
  save_step("write tombstones");

  PersistedManifest manifest;
  manifest.format_version = kManifestFormatVersion;
  manifest.snapshot_id = snapshot_id;
  manifest.corpus_id = corpus.corpus_id().as_str();
  manifest.generation = corpus.generation();
  manifest.dimension = index.dimension();
  manifest.metric = retrieval.metric();
  manifest.vector_count = index.total_chunk_count();
  manifest.active_chunk_count = index.active_chunk_count();
  manifest.retrieval_mode = retrieval.mode();
  manifest.has_bm25 = bm25.has_value();
  manifest.has_records = true;
  manifest.vector_encoding = retrieval.encoding();
  manifest.vector_bytes = retrieval.store().estimated_payload_bytes();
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
  manifest.normalization = retrieval.metric() == VectorMetric::Cosine ? "unit_l2" : "none";

  // Check the snapshot exactly as a load would before anyone can see it.
  ORRIMUND_TRY(manifest.validate());
  ORRIMUND_TRY(validate_snapshot_file_sizes(manifest, data));
  vectors_reader.join();
  ORRIMUND_TRY(validate_snapshot_checksums(manifest, data, std::move(*vectors_on_disk)));
  save_step("check snapshot");
  ORRIMUND_TRY(sync_directory(data));
  ORRIMUND_TRY(sync_directory(snapshots));
  save_step("sync snapshot");

  // The temporary manifest's path names the file in a serialisation error.
  ORRIMUND_ASSIGN_OR_RETURN(const std::string manifest_json,
                            manifest_to_json(manifest, temporary_manifest_path(root, snapshot_id)));
  ORRIMUND_TRY(publish_manifest(root, snapshot_id, manifest_json, "publish manifest"));

  remove_snapshots_except(snapshots,
                          [&](const fs::path& entry) { return entry.filename() == snapshot_id; });
  save_step("remove old snapshots");
  remove_legacy_files(root);
  remove_temporary_manifests(root);
  save_step("clean up");
  return persisted_file_sizes(root);
}

Result<ExactVectorIndex> load_index(const fs::path& root) {
  ORRIMUND_ASSIGN_OR_RETURN(const ManifestAndData found, read_manifest(root));
  const PersistedManifest& manifest = found.manifest;
  ORRIMUND_TRY(validate_snapshot_file_sizes(manifest, found.data));
  SnapshotFiles files(found.data);
  ORRIMUND_TRY(files.start_verification(manifest));
  Result<ExactVectorIndex> index = decode_snapshot(manifest, files);
  ORRIMUND_TRY(files.finish_verification());
  return index;
}

}  // namespace orrimund

/*
 * Saves and loads graph databases as generation folders under a root. A save writes a staging
 * folder, loads it back to verify it, renames it into the snapshots directory and activates it by
 * publishing a root manifest naming it. Manifests record format, capability, corpus identity,
 * generation, schema hash, and each payload's size and blake3 digest; loading refuses any
 * mismatch. A writer lock admits one save at a time, loaders share it while taking a
 * per-generation lease, and clean-up removes only folders whose lease it can lock exclusively.
 * Graph-only and graph retrieval databases share this path, differing in writer, verifier and the
 * corpus payload.
 */
#include "graph/persistence.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "core/corpus/corpus_snapshot.h"
#include "core/io/file_io.h"
#include "core/io/snapshot_directory.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "graph/blake3_digest.h"
#include "graph/snapshot.h"

namespace orrimund::graph {
namespace {

namespace fs = std::filesystem;

// Held exclusively by a save and shared by a loader until it has leased its generation, so a save
// and an open never overlap between reading the manifest and taking the lease.
constexpr std::string_view kWriterLockName = ".writer.lock";
// Each generation folder holds this empty file; readers lock it shared while they use the folder,
// and clean-up removes a folder only if it can lock it exclusively.
constexpr std::string_view kLeaseName = ".lease";
// A staging folder's name is this prefix plus its snapshot ID; the pre-clean removes such
// leftovers without any lease check.
constexpr std::string_view kStagingPrefix = ".staging-";

GraphError invalid_snapshot(std::string message) {
  return GraphError(GraphErrorKind::InvalidSnapshot, std::move(message));
}

// Example: operation "create file", path a/b and reason "denied" give InvalidSnapshot "could not
// create file 'a/b': denied".
GraphError file_error(std::string_view operation, const fs::path& path, std::string_view reason) {
  std::string message = "could not ";
  message.append(operation).append(" '").append(path.string()).append("': ").append(reason);
  return invalid_snapshot(std::move(message));
}

// A core error as a graph one: file-system failures keep their operation
// (or take `operation` in its place), path and reason as InvalidSnapshot;
// the rest convert as every core error does.
GraphError from_core(const OrrimundError& error, std::string_view operation = {}) {
  // An empty operation keeps the core failure's own operation name; other core errors ignore the
  // operation entirely.
  if (const auto* failure = std::get_if<error::Persistence>(&error.value())) {
    return file_error(operation.empty() ? std::string_view(failure->operation) : operation,
                      failure->path, failure->reason);
  }
  return GraphError(error);
}

GraphStatus check(Status status, std::string_view operation = {}) {
  if (!status)
    return std::unexpected(from_core(status.error(), operation));
  return {};
}

// Writes a whole file and syncs it, naming the step that failed the way
// graph databases do.
GraphStatus write_synced(const fs::path& path, std::string_view bytes) {
  Status written = write_file(path, bytes);
  if (!written) {
    // The core operation picks the step name: "open for writing" becomes create file, "sync"
    // becomes sync file, anything else write file; a failure that is not a file failure keeps no
    // operation and converts as any core error.
    const auto* failure = std::get_if<error::Persistence>(&written.error().value());
    std::string_view operation;
    if (failure != nullptr) {
      operation = failure->operation == "open for writing" ? "create file"
                  : failure->operation == "sync"           ? "sync file"
                                                           : "write file";
    }
    return std::unexpected(from_core(written.error(), operation));
  }
  return {};
}

// ---- Manifests ----

bool is_lowercase_hex_digest(std::string_view digest) {
  // Exactly 64 characters of 0-9 and a-f; uppercase hex is refused, so a digest differing only in
  // case fails here rather than at comparison.
  return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_safe_snapshot_id(std::string_view id) {
  // The ID becomes a folder name under the snapshots directory, so only ASCII letters, digits and
  // hyphens, at most 128 of them, pass; dots and separators cannot appear.
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

json::ReadResult<SchemaHash> read_schema_hash(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array array, value.as_array());
  // The hash is stored as a JSON array of 32 numbers, one per byte; any other length is refused
  // before any element is read.
  if (array.size() != 32) {
    return std::unexpected(json::ReadError{"invalid length " + std::to_string(array.size()) +
                                           ", expected an array of length 32"});
  }
  SchemaHash hash{};
  size_t i = 0;
  for (const json::Value byte : array) {
    ORRIMUND_ASSIGN_OR_RETURN(const uint64_t number, byte.as_u64("u8"));
    // Each element is read as a 64-bit number, so values above a byte are refused here, e.g. 256
    // gives "invalid value: integer `256`, expected u8".
    if (number > 255) {
      return std::unexpected(
          json::ReadError{"invalid value: integer `" + std::to_string(number) + "`, expected u8"});
    }
    // i stays below 32 because the array length was checked above.
    hash[i++] = static_cast<uint8_t>(number);
  }
  return hash;
}

json::ReadResult<GraphManifest> read_manifest(std::string_view text, bool graph_only) {
  json::Parser parser;
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser.parse(text));
  ORRIMUND_ASSIGN_OR_RETURN(
      const json::Object object,
      root.as_object(graph_only ? "struct GraphOnlyManifest" : "struct GraphRetrievalManifest"));
  // All ten fields are required except that corpus_bytes is marked required only for the
  // graph-only form, and only that form reads it below.
  json::Value format_version, capability, snapshot_id, corpus_id, generation, schema_hash,
      corpus_bytes, schema_bytes, graph_bytes, checksums;
  std::array<json::Field, 10> fields = {{{"format_version", true, &format_version},
                                         {"capability", true, &capability},
                                         {"snapshot_id", true, &snapshot_id},
                                         {"corpus_id", true, &corpus_id},
                                         {"generation", true, &generation},
                                         {"schema_hash", true, &schema_hash},
                                         {"corpus_bytes", graph_only, &corpus_bytes},
                                         {"schema_bytes", true, &schema_bytes},
                                         {"graph_bytes", true, &graph_bytes},
                                         {"checksums", true, &checksums}}};
  ORRIMUND_TRY(json::read_fields(object, fields));
  GraphManifest manifest;
  ORRIMUND_ASSIGN_OR_RETURN(manifest.format_version, format_version.as_u64());
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view capability_text, capability.as_string());
  manifest.capability = std::string(capability_text);
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view id_text, snapshot_id.as_string());
  manifest.snapshot_id = std::string(id_text);
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view corpus_text, corpus_id.as_string());
  manifest.corpus_id = std::string(corpus_text);
  ORRIMUND_ASSIGN_OR_RETURN(manifest.generation, generation.as_u64());
  ORRIMUND_ASSIGN_OR_RETURN(manifest.schema_hash, read_schema_hash(schema_hash));
  if (graph_only) {
    ORRIMUND_ASSIGN_OR_RETURN(manifest.corpus_bytes, corpus_bytes.as_u64());
  }
  ORRIMUND_ASSIGN_OR_RETURN(manifest.schema_bytes, schema_bytes.as_u64());
  ORRIMUND_ASSIGN_OR_RETURN(manifest.graph_bytes, graph_bytes.as_u64());

  ORRIMUND_ASSIGN_OR_RETURN(
      const json::Object sums,
      checksums.as_object(graph_only ? "struct GraphOnlyChecksums" : "struct Checksums"));
  // The checksums object follows the same pattern: its corpus entry is required and read only for
  // the graph-only form.
  json::Value algorithm, corpus, schema, graph;
  std::array<json::Field, 4> sum_fields = {{{"algorithm", true, &algorithm},
                                            {"corpus", graph_only, &corpus},
                                            {"schema", true, &schema},
                                            {"graph", true, &graph}}};
  ORRIMUND_TRY(json::read_fields(sums, sum_fields));
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view algorithm_text, algorithm.as_string());
  manifest.algorithm = std::string(algorithm_text);
  if (graph_only) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::string_view digest, corpus.as_string());
    manifest.corpus_checksum = std::string(digest);
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view schema_digest, schema.as_string());
  manifest.schema_checksum = std::string(schema_digest);
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view graph_digest, graph.as_string());
  manifest.graph_checksum = std::string(graph_digest);
  return manifest;
}

GraphStatus check_manifest_kind(uint64_t format_version, std::string_view capability,
                                bool graph_only) {
  // A graph-only load of a retrieval manifest, or any format version but the current one, gives
  // IncompatibleVersion, e.g. version 2 with capability graph_retrieval under a graph-only load
  // reads "unsupported graph database capability format version 2 (graph_retrieval)".
  const std::string_view expected = graph_only ? "graph" : "graph_retrieval";
  if (format_version != kGraphManifestFormatVersion || capability != expected) {
    std::string message = graph_only ? "unsupported graph database capability format version "
                                     : "unsupported graph retrieval capability format version ";
    message.append(std::to_string(format_version)).append(" (").append(capability).append(")");
    return std::unexpected(GraphError(GraphErrorKind::IncompatibleVersion, std::move(message)));
  }
  return {};
}

// ---- Directories ----

fs::path snapshots_of(const fs::path& root) {
  return root / kSnapshotsDirectoryName;
}

// Removes a generation folder unless a reader holds its lease. Never fails:
// whatever goes wrong leaves the folder for a later save.
void try_remove_unleased_generation(const fs::path& directory) {
  // An error from the directory check just skips the folder.
  std::error_code error;
  if (!fs::is_directory(directory, error))
    return;
  // try_acquire does not wait: an error, or an empty result because a reader holds the lease,
  // leaves the folder in place.
  auto lock = FileLock::try_acquire(directory / kLeaseName, FileLock::Mode::Exclusive,
                                    "open lock file", "acquire graph generation lease");
  // The exclusive lease stays held while the folder is removed and is released when the lock goes
  // out of scope.
  if (lock && lock->has_value())
    remove_ignoring_errors(directory);
}

// The names of the entries of .snapshots.
GraphExpected<std::vector<std::string>> list_snapshots(const fs::path& snapshots) {
  std::error_code error;
  // The error code is checked on opening, before each entry and after the last increment, so every
  // failure names the snapshots path instead of throwing.
  fs::directory_iterator it(snapshots, error);
  if (error)
    return std::unexpected(file_error("list graph snapshots", snapshots, error.message()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return std::unexpected(file_error("read graph snapshot entry", snapshots, error.message()));
    names.push_back(it->path().filename().string());
  }
  if (error)
    return std::unexpected(file_error("read graph snapshot entry", snapshots, error.message()));
  return names;
}

// The ID is "g", the generation, the nanoseconds since the epoch and the process ID joined by
// hyphens, e.g. g7-123456789-4242; every character passes is_safe_snapshot_id and the length stays
// well under 128.
GraphExpected<std::string> next_snapshot_id(uint64_t generation) {
  const auto now = std::chrono::system_clock::now();
  const std::optional<unsigned __int128> nanoseconds = nanoseconds_since_epoch(now);
  // nanoseconds_since_epoch gives nothing for a time before the epoch; the message reports how far
  // before as a positive count.
  if (!nanoseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::time_point{} - now);
    return std::unexpected(invalid_snapshot(
        "system clock precedes Unix epoch: " + std::to_string(before.count()) + " ns before it"));
  }
  return "g" + std::to_string(generation) + "-" + decimal_u128(*nanoseconds) + "-" +
         std::to_string(::getpid());
}

// Reads one payload file whose size the manifest gives, checking the size
// before reading anything.
GraphExpected<std::string> read_exact_payload(const fs::path& path, std::string_view label,
                                              uint64_t expected) {
  const std::string inspect = "inspect graph " + std::string(label) + " payload";
  // The size is checked before reading, so a file that disagrees with the manifest is refused
  // without loading it, e.g. 10 bytes against 12 gives "graph schema payload size 10 does not
  // match manifest 12".
  const Result<uint64_t> size = orrimund::file_size(path);
  if (!size)
    return std::unexpected(from_core(size.error(), inspect));
  if (*size != expected) {
    return std::unexpected(invalid_snapshot("graph " + std::string(label) + " payload size " +
                                            std::to_string(*size) + " does not match manifest " +
                                            std::to_string(expected)));
  }
  Result<std::string> bytes = read_file(path);
  if (!bytes)
    return std::unexpected(
        from_core(bytes.error(), "read graph " + std::string(label) + " payload"));
  return std::move(*bytes);
}

GraphStatus verify_checksum(std::string_view bytes, std::string_view expected,
                            std::string_view label) {
  // The digest is compared with the manifest text exactly; every manifest reaching here has passed
  // validate_graph_manifest, which requires 64 lowercase hex characters.
  if (blake3_hex(bytes) != expected) {
    return std::unexpected(invalid_snapshot("graph " + std::string(label) +
                                            " checksum mismatch; restore or rebuild the database"));
  }
  return {};
}

// Reads and checks a graph-only generation folder as its manifest
// describes it, and decodes it.
GraphExpected<GraphDatabase> load_graph_only_generation(const fs::path& directory,
                                                        const GraphManifest& manifest) {
  // All three payloads are read, then all three digests checked, then decoding runs, so decoding
  // only sees bytes that match the manifest.
  ORRIMUND_ASSIGN_OR_RETURN(
      const std::string corpus_bytes,
      read_exact_payload(directory / "corpus" / "corpus.bin", "corpus", manifest.corpus_bytes));
  ORRIMUND_ASSIGN_OR_RETURN(
      const std::string schema_bytes,
      read_exact_payload(directory / "graph" / "schema.json", "schema", manifest.schema_bytes));
  ORRIMUND_ASSIGN_OR_RETURN(
      const std::string graph_bytes,
      read_exact_payload(directory / "graph" / "graph.bin", "graph", manifest.graph_bytes));
  ORRIMUND_TRY(verify_checksum(corpus_bytes, manifest.corpus_checksum, "corpus"));
  ORRIMUND_TRY(verify_checksum(schema_bytes, manifest.schema_checksum, "schema"));
  ORRIMUND_TRY(verify_checksum(graph_bytes, manifest.graph_checksum, "graph"));
  // The corpus payload carries its own identity and generation, which must agree with the manifest
  // before the graph is decoded against that corpus.
  ORRIMUND_ASSIGN_OR_RETURN(CorpusIndex corpus, corpus_from_snapshot_bytes(corpus_bytes));
  if (corpus.corpus_id().as_str() != manifest.corpus_id ||
      corpus.generation() != manifest.generation) {
    return std::unexpected(
        invalid_snapshot("corpus identity or generation does not match the graph manifest"));
  }
  ORRIMUND_ASSIGN_OR_RETURN(
      GraphEngine engine, decode_snapshot(corpus, schema_bytes, manifest.schema_hash, graph_bytes));
  return GraphDatabase(std::move(corpus), std::move(engine));
}

// Reads and checks a graph retrieval generation folder: its index
// directory, then the graph beside it.
GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_generation(
    const fs::path& directory, const GraphManifest& manifest) {
  // The retrieval folder has no size or digest in this manifest; it is loaded whole, and only its
  // corpus identity and generation are compared.
  ORRIMUND_ASSIGN_OR_RETURN(RetrievalDatabase retrieval,
                            RetrievalDatabase::load(directory / "retrieval"));
  const CorpusIndex& corpus = retrieval.index().corpus();
  if (corpus.corpus_id().as_str() != manifest.corpus_id ||
      corpus.generation() != manifest.generation) {
    return std::unexpected(invalid_snapshot(
        "retrieval corpus identity or generation does not match the graph manifest"));
  }
  // Schema and graph payloads follow the graph-only order: sizes, then digests, then decoding
  // against the retrieval's corpus.
  ORRIMUND_ASSIGN_OR_RETURN(
      const std::string schema_bytes,
      read_exact_payload(directory / "graph" / "schema.json", "schema", manifest.schema_bytes));
  ORRIMUND_ASSIGN_OR_RETURN(
      const std::string graph_bytes,
      read_exact_payload(directory / "graph" / "graph.bin", "graph", manifest.graph_bytes));
  ORRIMUND_TRY(verify_checksum(schema_bytes, manifest.schema_checksum, "schema"));
  ORRIMUND_TRY(verify_checksum(graph_bytes, manifest.graph_checksum, "graph"));
  ORRIMUND_ASSIGN_OR_RETURN(
      GraphEngine engine, decode_snapshot(corpus, schema_bytes, manifest.schema_hash, graph_bytes));
  return GraphRetrievalDatabase(std::move(retrieval), std::move(engine));
}

GraphExpected<GraphManifest> read_active_manifest(const fs::path& root, bool graph_only) {
  // A missing or unreadable root manifest fails with the read step named; decoding and validation
  // then ensure the snapshot ID and digests are well formed before any path is built from them.
  Result<std::string> text = read_file(root / kManifestFileName);
  if (!text)
    return std::unexpected(from_core(text.error(), "read graph manifest"));
  ORRIMUND_ASSIGN_OR_RETURN(GraphManifest manifest, decode_graph_manifest(*text, graph_only));
  ORRIMUND_TRY(validate_graph_manifest(manifest, graph_only));
  return manifest;
}

}  // namespace

GraphExpected<std::string> encode_graph_manifest(const GraphManifest& manifest) {
  // Keys go out in the order read_manifest lists them; corpus_bytes and the corpus checksum appear
  // only when manifest.graph_only() holds, matching what decoding requires for that form.
  json::Writer writer(json::Writer::Style::Pretty);
  writer.begin_object();
  writer.key("format_version");
  writer.u64(manifest.format_version);
  writer.key("capability");
  writer.string(manifest.capability);
  writer.key("snapshot_id");
  writer.string(manifest.snapshot_id);
  writer.key("corpus_id");
  writer.string(manifest.corpus_id);
  writer.key("generation");
  writer.u64(manifest.generation);
  writer.key("schema_hash");
  writer.begin_array();
  // One number per byte, the form read_schema_hash reads back.
  for (const uint8_t byte : manifest.schema_hash)
    writer.u64(byte);
  writer.end_array();
  if (manifest.graph_only()) {
    writer.key("corpus_bytes");
    writer.u64(manifest.corpus_bytes);
  }
  writer.key("schema_bytes");
  writer.u64(manifest.schema_bytes);
  writer.key("graph_bytes");
  writer.u64(manifest.graph_bytes);
  writer.key("checksums");
  writer.begin_object();
  writer.key("algorithm");
  writer.string(manifest.algorithm);
  if (manifest.graph_only()) {
    writer.key("corpus");
    writer.string(manifest.corpus_checksum);
  }
  writer.key("schema");
  writer.string(manifest.schema_checksum);
  writer.key("graph");
  writer.string(manifest.graph_checksum);
  writer.end_object();
  writer.end_object();
  // Writer errors are checked once, after the whole document is built.
  if (writer.error())
    return std::unexpected(invalid_snapshot("could not encode graph manifest: " + *writer.error()));
  return writer.take();
}

GraphExpected<GraphManifest> decode_graph_manifest(std::string_view text, bool graph_only) {
  // The format and capability decide which keys the rest must have, so a
  // manifest of the other kind is refused for its kind, not for a key.
  json::Parser parser;
  // Each step of this pre-check may fail quietly; such a failure is left for read_manifest to
  // report as a decode error.
  if (auto root = parser.parse(text); root) {
    if (auto object = root->as_object(); object) {
      json::Value format_version, capability;
      std::array<json::Field, 2> fields = {
          {{"format_version", true, &format_version}, {"capability", true, &capability}}};
      if (json::read_fields(*object, fields)) {
        const auto version = format_version.as_u64();
        const auto name = capability.as_string();
        // The kind check runs only when both values read, e.g. a retrieval manifest given to a
        // graph-only load fails here as IncompatibleVersion rather than for its missing
        // corpus_bytes.
        if (version && name)
          ORRIMUND_TRY(check_manifest_kind(*version, *name, graph_only));
      }
    }
  }
  json::ReadResult<GraphManifest> manifest = read_manifest(text, graph_only);
  if (!manifest) {
    return std::unexpected(
        invalid_snapshot("could not decode graph manifest: " + manifest.error().message));
  }
  return std::move(*manifest);
}

GraphStatus validate_graph_manifest(const GraphManifest& manifest, bool graph_only) {
  ORRIMUND_TRY(check_manifest_kind(manifest.format_version, manifest.capability, graph_only));
  // The snapshot ID is joined onto the snapshots path when loading, so it must pass
  // is_safe_snapshot_id first.
  if (!is_safe_snapshot_id(manifest.snapshot_id))
    return std::unexpected(invalid_snapshot("manifest snapshot ID is not a safe path component"));
  if (manifest.algorithm != "blake3")
    return std::unexpected(invalid_snapshot("manifest checksum algorithm must be blake3"));
  // A null entry skips the corpus digest for the retrieval form, which lists no corpus payload.
  const std::pair<std::string_view, const std::string*> sums[] = {
      {"corpus", graph_only ? &manifest.corpus_checksum : nullptr},
      {"schema", &manifest.schema_checksum},
      {"graph", &manifest.graph_checksum}};
  for (const auto& [label, digest] : sums) {
    if (digest != nullptr && !is_lowercase_hex_digest(*digest)) {
      return std::unexpected(invalid_snapshot("manifest " + std::string(label) +
                                              " checksum must be 64 lowercase hexadecimal "
                                              "characters"));
    }
  }
  return {};
}

namespace {

// What the two kinds of database write into a staging folder: the manifest
// so far (everything but the snapshot ID) comes back filled in.
using GenerationWriter = std::function<GraphExpected<GraphManifest>(const fs::path& staging)>;
using GenerationVerifier =
    std::function<GraphStatus(const fs::path& staging, const GraphManifest& manifest)>;

// The save both kinds share: writer lock, pre-clean, staging, the kind's
// writer, verification by reading back, publication, activation and
// clean-up. On any failure after staging began the staging folder goes and
// the previous manifest stays in force.
GraphExpected<GraphDatabaseFileSizes> save_generation(const fs::path& root, bool graph_only,
                                                      uint64_t generation,
                                                      const GenerationWriter& write,
                                                      const GenerationVerifier& verify) {
  // Creating the root first gives the writer lock file a place on the first save.
  ORRIMUND_TRY(
      check(create_directories(root, graph_only ? "create graph database directory"
                                                : "create graph retrieval database directory")));
  // try_acquire does not wait: an error converts as usual, and an empty result means the lock is
  // held elsewhere, by a save or by an open in progress, reported as WriterActive with the root
  // path.
  auto writer_lock = FileLock::try_acquire(root / kWriterLockName, FileLock::Mode::Exclusive,
                                           "open lock file", "acquire graph database writer lock");
  if (!writer_lock)
    return std::unexpected(from_core(writer_lock.error()));
  if (!writer_lock->has_value())
    return std::unexpected(GraphError(GraphErrorKind::WriterActive, root.string()));
  save_step("writer lock");

  const fs::path snapshots = snapshots_of(root);
  ORRIMUND_TRY(check(create_directories(snapshots, "create graph snapshots directory")));
  std::optional<std::string> active;
  std::error_code error;
  // The active manifest is read to learn which generation clean-up must keep; one that exists but
  // fails to read or validate stops the save. An error from the existence check counts as no
  // manifest.
  if (fs::exists(root / kManifestFileName, error)) {
    ORRIMUND_ASSIGN_OR_RETURN(const GraphManifest manifest, read_active_manifest(root, graph_only));
    active = manifest.snapshot_id;
  }
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<std::string> entries, list_snapshots(snapshots));
  // Staging leftovers are removed outright; every other entry except the active one is removed
  // only if no reader holds its lease.
  for (const std::string& name : entries) {
    if (name.starts_with(kStagingPrefix))
      remove_ignoring_errors(snapshots / name);
    else if (!active || name != *active)
      try_remove_unleased_generation(snapshots / name);
  }
  remove_temporary_manifests(root);
  save_step("pre-clean");

  ORRIMUND_ASSIGN_OR_RETURN(const std::string snapshot_id, next_snapshot_id(generation));
  // The staging path is the prefix plus the new ID, e.g. .staging-g7-123456789-4242, and after
  // verification it is renamed to the bare ID.
  const fs::path staging = snapshots / (std::string(kStagingPrefix) + snapshot_id);
  ORRIMUND_TRY(check(create_new_directory(staging, "create staged graph snapshot")));

  const auto staged = [&]() -> GraphExpected<GraphDatabaseFileSizes> {
    // The lease file is written before any payload, so the folder already has one when it is
    // published and readers can lease it.
    ORRIMUND_TRY(write_synced(staging / kLeaseName, ""));
    ORRIMUND_ASSIGN_OR_RETURN(GraphManifest manifest, write(staging));
    // The writer leaves the snapshot ID out; it is set here because validation requires it.
    manifest.snapshot_id = snapshot_id;
    save_step("payloads written");

    // Read back as a loader would before anything is published.
    ORRIMUND_TRY(validate_graph_manifest(manifest, graph_only));
    // Verification loads the staging folder the way a loader would, so a generation that fails to
    // decode is never published.
    ORRIMUND_TRY(verify(staging, manifest));
    save_step("verified");

    // Payload subfolders, then the staging folder, and after the rename the snapshots folder are
    // synced, so the rename publishes synced contents and the rename itself is synced.
    ORRIMUND_TRY(check(sync_directory(staging / (graph_only ? "corpus" : "retrieval"))));
    ORRIMUND_TRY(check(sync_directory(staging / "graph")));
    ORRIMUND_TRY(check(sync_directory(staging)));
    // After this rename the folder has its final ID but no manifest names it; a later failure
    // leaves it for the next pre-clean, since removing the staging path no longer reaches it.
    fs::rename(staging, snapshots / snapshot_id, error);
    if (error)
      return std::unexpected(file_error("publish graph snapshot", staging, error.message()));
    ORRIMUND_TRY(check(sync_directory(snapshots)));
    save_step("published");

    ORRIMUND_ASSIGN_OR_RETURN(const std::string manifest_text, encode_graph_manifest(manifest));
    // Activation replaces the root manifest through publish_manifest; only from here do new loads
    // open this generation.
    const Status activated =
        publish_manifest(root, snapshot_id, manifest_text, "activate graph manifest");
    if (!activated) {
      // Published but unreferenced: the next save's pre-clean removes it.
      return std::unexpected(from_core(activated.error()));
    }
    save_step("manifest activated");
    // The corpus size comes from the manifest, which only the graph-only writer sets.
    return GraphDatabaseFileSizes{manifest.corpus_bytes, manifest.schema_bytes,
                                  manifest.graph_bytes};
  }();
  if (!staged) {
    // Removal covers only the staging path, so a folder that was already renamed stays.
    remove_ignoring_errors(staging);
    return staged;
  }
  // Post-clean tries every entry except the new generation; leased ones stay, and a listing
  // failure skips clean-up, since the save has already succeeded.
  for (const std::string& name : list_snapshots(snapshots).value_or(std::vector<std::string>{})) {
    if (name != snapshot_id)
      try_remove_unleased_generation(snapshots / name);
  }
  save_step("cleaned");
  return staged;
}

// The manifest of a generation whose graph payload is `payload`, for the
// corpus state it was encoded from.
GraphManifest manifest_for(const CorpusIndex& corpus, const GraphSnapshotPayload& payload,
                           bool graph_only) {
  // The snapshot ID and the corpus payload fields are not set here; the graph-only writer adds the
  // corpus ones and save_generation adds the ID.
  GraphManifest manifest;
  manifest.capability = graph_only ? "graph" : "graph_retrieval";
  manifest.corpus_id = corpus.corpus_id().as_str();
  manifest.generation = corpus.generation();
  manifest.schema_hash = payload.schema_hash;
  manifest.schema_bytes = payload.schema_bytes.size();
  manifest.graph_bytes = payload.payload.size();
  manifest.schema_checksum = blake3_hex(payload.schema_bytes);
  manifest.graph_checksum = blake3_hex(payload.payload);
  return manifest;
}

// A loaded generation of either kind, pinned by its lease.
template <typename Database, typename LoadGeneration>
GraphExpected<Database> load_leased(const fs::path& root, bool graph_only,
                                    LoadGeneration load_generation) {
  std::optional<FileLock> open_lock;
  {
    // The shared open lock keeps a save from starting between reading the manifest and leasing its
    // generation, which would let that save's pre-clean remove the folder being opened; acquire
    // waits while a save holds the lock exclusively.
    auto lock =
        FileLock::acquire(root / kWriterLockName, FileLock::Mode::Shared,
                          "acquire graph database open lock", "acquire graph database open lock");
    if (!lock)
      return std::unexpected(from_core(lock.error()));
    open_lock.emplace(std::move(*lock));
  }
  ORRIMUND_ASSIGN_OR_RETURN(const GraphManifest manifest, read_active_manifest(root, graph_only));
  const fs::path generation = snapshots_of(root) / manifest.snapshot_id;
  auto lease =
      FileLock::acquire(generation / kLeaseName, FileLock::Mode::Shared,
                        "acquire graph generation lease", "acquire graph generation lease");
  if (!lease)
    return std::unexpected(from_core(lease.error()));
  // From here on only the lease pins the generation.
  open_lock.reset();
  // Loading runs without the open lock, so a save may start meanwhile; it leaves this folder alone
  // because the lease is held.
  ORRIMUND_ASSIGN_OR_RETURN(Database database, load_generation(generation, manifest));
  // The lease moves into the database and is released only when the database is destroyed; a
  // failed load releases it on return.
  database.hold_lease(std::move(*lease));
  return database;
}

}  // namespace

GraphExpected<GraphDatabaseFileSizes> save_graph_database(const fs::path& root,
                                                          const GraphDatabase& database) {
  const CorpusIndex& corpus = database.corpus();
  const auto write = [&](const fs::path& staging) -> GraphExpected<GraphManifest> {
    // Both payloads are encoded before any file is written, and each of corpus.bin, schema.json
    // and graph.bin is written and synced in its own subfolder.
    ORRIMUND_TRY(
        check(create_new_directory(staging / "corpus", "create corpus payload directory")));
    ORRIMUND_TRY(check(create_new_directory(staging / "graph", "create graph payload directory")));
    ORRIMUND_ASSIGN_OR_RETURN(const std::string corpus_bytes, corpus_snapshot_bytes(corpus));
    ORRIMUND_ASSIGN_OR_RETURN(
        const GraphSnapshotPayload payload,
        encode_snapshot(database.engine(), corpus.corpus_id(), corpus.generation()));
    ORRIMUND_TRY(write_synced(staging / "corpus" / "corpus.bin", corpus_bytes));
    ORRIMUND_TRY(write_synced(staging / "graph" / "schema.json", payload.schema_bytes));
    ORRIMUND_TRY(write_synced(staging / "graph" / "graph.bin", payload.payload));
    // manifest_for fills the graph fields; the corpus size and digest come from the exact bytes
    // written.
    GraphManifest manifest = manifest_for(corpus, payload, true);
    manifest.corpus_bytes = corpus_bytes.size();
    manifest.corpus_checksum = blake3_hex(corpus_bytes);
    return manifest;
  };
  // Verification is a full load of the staging folder with the manifest just built; the loaded
  // database is dropped.
  const auto verify = [](const fs::path& staging, const GraphManifest& manifest) -> GraphStatus {
    ORRIMUND_TRY(load_graph_only_generation(staging, manifest));
    return {};
  };
  return save_generation(root, true, corpus.generation(), write, verify);
}

GraphExpected<GraphDatabaseFileSizes> save_graph_retrieval_database(
    const fs::path& root, const GraphRetrievalDatabase& database) {
  const CorpusIndex& corpus = database.corpus();
  const auto write = [&](const fs::path& staging) -> GraphExpected<GraphManifest> {
    // The retrieval index saves itself into its own subfolder; only the schema and graph payloads
    // are written and listed in the manifest here.
    ORRIMUND_TRY(database.retrieval().save(staging / "retrieval"));
    ORRIMUND_TRY(check(create_new_directory(staging / "graph", "create graph payload directory")));
    ORRIMUND_ASSIGN_OR_RETURN(
        const GraphSnapshotPayload payload,
        encode_snapshot(database.engine(), corpus.corpus_id(), corpus.generation()));
    ORRIMUND_TRY(write_synced(staging / "graph" / "schema.json", payload.schema_bytes));
    ORRIMUND_TRY(write_synced(staging / "graph" / "graph.bin", payload.payload));
    return manifest_for(corpus, payload, false);
  };
  const auto verify = [](const fs::path& staging, const GraphManifest& manifest) -> GraphStatus {
    ORRIMUND_TRY(load_graph_retrieval_generation(staging, manifest));
    return {};
  };
  return save_generation(root, false, corpus.generation(), write, verify);
}

GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_database(const fs::path& root) {
  // Graph retrieval loads use the retrieval manifest form and the loader that reads the retrieval
  // subfolder.
  return load_leased<GraphRetrievalDatabase>(root, false, load_graph_retrieval_generation);
}

GraphStatus validate_graph_retrieval_database(const fs::path& root) {
  // Validation is a full load, lease included, whose database is dropped, releasing the lease on
  // return.
  ORRIMUND_TRY(load_graph_retrieval_database(root));
  return {};
}

GraphExpected<GraphDatabase> load_graph_database(const fs::path& root) {
  // Graph-only loads use the form with a corpus payload and the loader that checks all three
  // payloads.
  return load_leased<GraphDatabase>(root, true, load_graph_only_generation);
}

GraphStatus validate_graph_database(const fs::path& root) {
  // As with retrieval, validating means loading the whole database and dropping it.
  ORRIMUND_TRY(load_graph_database(root));
  return {};
}

}  // namespace orrimund::graph

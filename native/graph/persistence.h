// Graph databases on disk. A database root holds immutable generations
// under .snapshots/ and one manifest.json naming the active one. A save
// writes a whole new generation into a staging folder, reads it back as a
// loader would, publishes it by renaming the folder and then the manifest,
// and removes the generations no reader holds a lease on. A load waits for
// a running save (the open lock on .writer.lock), then pins its generation
// with a shared lock on that generation's .lease for as long as the
// database lives.
//
// Every file-system failure is InvalidSnapshot "could not {op} '{path}':
// {reason}"; a busy writer lock is WriterActive; a manifest of another
// format or capability is IncompatibleVersion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "graph/database.h"
#include "graph/retrieval_database.h"
#include "graph/graph_error.h"
#include "graph/schema.h"

namespace orrimund::graph {

inline constexpr uint64_t kGraphManifestFormatVersion = 2;

struct GraphDatabaseFileSizes {
  uint64_t corpus_bytes = 0;  // 0 for a graph retrieval database
  uint64_t schema_bytes = 0;
  uint64_t graph_bytes = 0;
};

// What manifest.json says. `corpus_bytes` and `corpus_checksum` belong to
// graph-only databases; a graph retrieval manifest has neither.
struct GraphManifest {
  uint64_t format_version = kGraphManifestFormatVersion;
  std::string capability;  // "graph" or "graph_retrieval"
  std::string snapshot_id;
  std::string corpus_id;
  uint64_t generation = 0;
  SchemaHash schema_hash{};
  uint64_t corpus_bytes = 0;
  uint64_t schema_bytes = 0;
  uint64_t graph_bytes = 0;
  std::string algorithm = "blake3";
  std::string corpus_checksum;
  std::string schema_checksum;
  std::string graph_checksum;

  bool graph_only() const { return capability == "graph"; }
};

// Pretty JSON, two-space indents, keys in their fixed order.
GraphExpected<std::string> encode_graph_manifest(const GraphManifest& manifest);
// Every key required, unknown keys ignored; the capability decides which
// keys exist. Failures read "could not decode graph manifest: {}".
GraphExpected<GraphManifest> decode_graph_manifest(std::string_view text, bool graph_only);
// The format version and capability, the snapshot ID as a safe path
// component, the checksum algorithm and the checksums' form, in that order.
GraphStatus validate_graph_manifest(const GraphManifest& manifest, bool graph_only);

GraphExpected<GraphDatabaseFileSizes> save_graph_database(const std::filesystem::path& root,
                                                          const GraphDatabase& database);
// The database of the active generation, holding its lease.
GraphExpected<GraphDatabase> load_graph_database(const std::filesystem::path& root);
// A complete load whose result is dropped.
GraphStatus validate_graph_database(const std::filesystem::path& root);

// The same for graph retrieval databases, whose generations hold an index
// directory under retrieval/ in place of corpus/.
GraphExpected<GraphDatabaseFileSizes> save_graph_retrieval_database(
    const std::filesystem::path& root, const GraphRetrievalDatabase& database);
GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_database(
    const std::filesystem::path& root);
GraphStatus validate_graph_retrieval_database(const std::filesystem::path& root);

}  // namespace orrimund::graph

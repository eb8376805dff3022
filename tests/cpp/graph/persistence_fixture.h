// Small graph databases of both kinds for persistence tests, and a
// fingerprint of what a loaded copy answers, so two databases compare by
// their query results.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/persistence.h"

namespace orrimund::graph::persistence_fixture {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. Binary mode stops newline translation, so a checksum or size
// comparison sees exactly what is on disk.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents with `bytes`. The temporary stream is flushed and closed at the end
// of the statement, so the file is complete before the next line reads it. Write failures are not
// reported.
inline void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Lists only the names directly inside `directory`, without recursing, and includes dot-entries
// such as ".snapshots". A set makes comparisons independent of the directory iterator's order.
inline std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// Builds the schema both database kinds share. It has record type "paper" shown as node "Paper",
// and one "cites" relationship from Paper to Paper that is read from the "cites" field. That
// relationship is many-valued and fails on a missing target or a duplicate reference. Only the
// graph-only kind passes true to add chunk nodes, linked by "has_chunk" and "chunk_of".
inline GraphSchema papers_schema(bool with_chunk_nodes) {
  GraphSchema schema;
  schema.record_nodes = {{"paper", "Paper", {{"year"}}}};
  schema.relationships = {{"cites",
                           "Paper",
                           "Paper",
                           {"cites"},
                           Cardinality::Many,
                           MissingTargetPolicy::Error,
                           DuplicateReferencePolicy::Error,
                           false,
                           std::nullopt}};
  if (with_chunk_nodes)
    schema.chunk_nodes = ChunkNodeSchema{"Chunk", "has_chunk", "chunk_of"};
  return schema;
}

// Paper p{i} of `papers`, citing the next one, published in `year`.
inline Record paper(int i, int papers, int year) {
  std::vector<RecordMap::Entry> fields;
  fields.emplace_back(FieldName::unchecked("year"), RecordValue::i64(year));
  // Only papers before the last cite their successor, so the chain ends cleanly. For papers = 3
  // this gives p0 -> p1, p1 -> p2, and p2 has no "cites" field at all.
  if (i + 1 < papers) {
    RecordValue::List cites;
    cites.push_back(RecordValue::string("p" + std::to_string(i + 1)));
    fields.emplace_back(FieldName::unchecked("cites"), RecordValue::list(std::move(cites)));
  }
  return Record{RecordId::unchecked("p" + std::to_string(i)), RecordType::unchecked("paper"),
                RecordMap::from_entries(std::move(fields)).value(), std::nullopt};
}

// A chain of `papers` papers with one chunk each, in corpus "c".
inline GraphDatabase graph_only_database(int papers, int year = 2020) {
  GraphDatabaseBuilder builder(CorpusId::unchecked("c"), papers_schema(true));
  for (int i = 0; i < papers; ++i) {
    std::vector<CorpusChunkInput> chunks;
    chunks.push_back({ChunkKey::unchecked("k"), "text of p" + std::to_string(i), {}});
    builder.upsert_input(paper(i, papers, year), {}, std::move(chunks)).value();
  }
  return std::move(builder).build().value();
}

// The same chain with two-dimensional embeddings.
inline GraphRetrievalDatabase graph_retrieval_database(int papers, int year = 2020) {
  GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), papers_schema(false),
                                        VectorMetric::Cosine, VectorEncoding::F32);
  for (int i = 0; i < papers; ++i) {
    std::vector<RecordChunkInput> chunks;
    chunks.push_back({ChunkKey::unchecked("k"),
                      "text of p" + std::to_string(i),
                      {static_cast<float>(i + 1), 1.0f},
                      {}});
    builder.upsert_record_chunks(paper(i, papers, year), {}, std::move(chunks)).value();
  }
  return std::move(builder).build().value();
}

// Everything reachable from p0 along "cites", in walk order.
inline GraphQuery walk_from_first_paper() {
  // Seeds the walk at record p0 and follows only "cites". Both fingerprints use this one query, so
  // their walk lines come out the same for either kind.
  return GraphQuery{NodesSeed{{{"Paper", NodeSource::record("p0")}}},
                    {{"cites", false, 0, 16}},
                    16,
                    1000,
                    1000,
                    1 << 20};
}

template <typename Database>
std::string walk_lines(const Database& database, const GraphResult& result) {
  // The generation comes first, so two databases with equal walks still differ if a load lost the
  // corpus generation.
  std::string lines = "generation " + std::to_string(database.corpus().generation()) + "\n";
  for (size_t i = 0; i < result.matches.size(); ++i) {
    const GraphMatch match = result.match(i);
    // Writes one "record@depth" line per match, in result order. A change in the order therefore
    // changes the fingerprint.
    lines += match.node.source.record_id + "@" + std::to_string(match.depth) + "\n";
  }
  return lines;
}

// The walk, the chunk identities it projects onto and their stored texts.
inline std::string fingerprint(const GraphDatabase& database) {
  const GraphResult result = database.graph_query(walk_from_first_paper(), nullptr).value();
  std::string lines = walk_lines(database, result);
  // Adds the chunk identities the walk projects onto, as "chunk record/key" lines. Missing or
  // extra chunks after a reload then show up.
  const GraphCandidateProjection projection =
      database.project_candidate_identities(result, nullptr).value();
  for (const ChunkIdentity& identity : projection.candidates)
    lines += "chunk " + identity.record_id.as_str() + "/" + identity.chunk_key.as_str() + "\n";
  return lines;
}

// The walk and a semantic search confined to it.
inline std::string fingerprint(const GraphRetrievalDatabase& database) {
  const GraphResult result = database.graph_query(walk_from_first_paper(), nullptr).value();
  std::string lines = walk_lines(database, result);
  SearchQuery search;
  // Scores are printed with std::to_string, which gives six decimal places. Differences smaller
  // than that do not change the fingerprint.
  search.embedding = {1.0f, 1.0f};
  search.limit = 100;
  const std::vector<SearchHit> hits = database.semantic_search_in_selection(search, result).value();
  for (const SearchHit& hit : hits) {
    lines += "hit " + hit.document_id + " " + std::to_string(hit.chunk_id) + " " +
             std::to_string(hit.score) + "\n";
  }
  return lines;
}

// What the tests need of each kind, so one test body covers both.
struct GraphOnlyKind {
  using Database = GraphDatabase;
  // Becomes the second argument of decode_graph_manifest through active_manifest, which selects
  // the capability the decoder accepts.
  static constexpr bool graph_only = true;
  static Database make(int papers, int year = 2020) { return graph_only_database(papers, year); }
  static GraphExpected<GraphDatabaseFileSizes> save(const fs::path& root, const Database& db) {
    return save_graph_database(root, db);
  }
  static GraphExpected<Database> load(const fs::path& root) { return load_graph_database(root); }
};

// Mirrors GraphOnlyKind for the retrieval kind, so a template test can save, load and fingerprint
// either kind through the same static calls.
struct GraphRetrievalKind {
  using Database = GraphRetrievalDatabase;
  static constexpr bool graph_only = false;
  static Database make(int papers, int year = 2020) {
    return graph_retrieval_database(papers, year);
  }
  static GraphExpected<GraphDatabaseFileSizes> save(const fs::path& root, const Database& db) {
    return save_graph_retrieval_database(root, db);
  }
  static GraphExpected<Database> load(const fs::path& root) {
    return load_graph_retrieval_database(root);
  }
};

// Decodes the manifest at the root as the given kind. Calling .value() makes a manifest that
// cannot be decoded stop the calling test.
inline GraphManifest active_manifest(const fs::path& root, bool graph_only) {
  return decode_graph_manifest(slurp(root / "manifest.json"), graph_only).value();
}

// The manifest's snapshot_id names the generation directory under ".snapshots".
inline fs::path active_generation(const fs::path& root, bool graph_only) {
  return root / ".snapshots" / active_manifest(root, graph_only).snapshot_id;
}

}  // namespace orrimund::graph::persistence_fixture

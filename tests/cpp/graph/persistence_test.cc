/*
 * Checks how graph databases are saved, loaded and validated on disk: the layout of manifest,
 * writer lock and snapshot generations, round trips compared by walk results and search scores,
 * and exact error texts. Older generations survive only while a loaded reader holds their lease,
 * and the next save removes them along with staging leftovers. A forked child that holds the
 * writer lock shows that a second writer is refused. Damaged payloads and spoiled manifests must
 * fail load and validate with the same error, and each loader refuses the other kind's capability.
 * Every test works in its own TempDir.
 */
#include "graph/persistence.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/io/snapshot_directory.h"
#include "core/temp_dir.h"
#include "graph/persistence_fixture.h"

namespace orrimund::graph {
namespace {

using namespace persistence_fixture;
using test_support::TempDir;

// Papers a -> b with one chunk each; `generation_bumps` more upserts move
// the corpus generation on.
GraphDatabase sample_database(int generation_bumps = 0) {
  // Chunk nodes are on, so the "has_chunk" step in `walk` has chunk nodes to reach.
  GraphDatabaseBuilder builder(CorpusId::unchecked("c"), papers_schema(true));
  // The loop runs generation_bumps + 1 rounds. With 1, a and b are each upserted twice, first with
  // year 2020 and then with 2021.
  for (int round = 0; round <= generation_bumps; ++round) {
    for (const char* id : {"a", "b"}) {
      std::vector<RecordMap::Entry> fields;
      fields.emplace_back(FieldName::unchecked("year"), RecordValue::i64(2020 + round));
      if (std::string(id) == "a") {
        RecordValue::List cites;
        cites.push_back(RecordValue::string("b"));
        fields.emplace_back(FieldName::unchecked("cites"), RecordValue::list(std::move(cites)));
      }
      Record record{RecordId::unchecked(id), RecordType::unchecked("paper"),
                    RecordMap::from_entries(std::move(fields)).value(), std::nullopt};
      std::vector<CorpusChunkInput> chunks;
      chunks.push_back({ChunkKey::unchecked("k"), std::string("text of ") + id, {}});
      builder.upsert_input(std::move(record), {}, std::move(chunks)).value();
    }
  }
  return std::move(builder).build().value();
}

// The matches of a two-step walk, spelled out, to compare databases.
std::vector<std::string> walk(const GraphDatabase& database) {
  // Two steps: a follows "cites", then "has_chunk". Each line includes the chunk key, so chunk
  // nodes and record nodes can be told apart in the comparison.
  GraphQuery query{NodesSeed{{{"Paper", NodeSource::record("a")}}},
                   {{"cites", false, 0, 1}, {"has_chunk", false, 1, 1}},
                   8,
                   100,
                   100,
                   1 << 20};
  const GraphResult result = database.graph_query(query, nullptr).value();
  std::vector<std::string> lines;
  for (size_t i = 0; i < result.matches.size(); ++i) {
    const GraphMatch match = result.match(i);
    lines.push_back(match.node.source.record_id + "/" + match.node.source.chunk_key + "@" +
                    std::to_string(match.depth));
  }
  return lines;
}

// Always decodes as graph-only, so this helper is only for directories written by
// save_graph_database.
fs::path active_generation(const fs::path& root) {
  const GraphManifest manifest = decode_graph_manifest(slurp(root / "manifest.json"), true).value();
  return root / ".snapshots" / manifest.snapshot_id;
}

TEST(GraphPersistenceTest, RoundTripAndLayout) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  const GraphDatabase database = sample_database(1);
  const GraphDatabaseFileSizes sizes = save_graph_database(root, database).value();
  // A successful save leaves exactly these three entries at the root, with no temporary manifest
  // or staging directory.
  EXPECT_EQ(entries(root), (std::set<std::string>{".snapshots", ".writer.lock", "manifest.json"}));
  const fs::path generation = active_generation(root);
  // The snapshot ID must begin with "g", the corpus generation and "-", so the generation
  // directory is named after the generation it holds.
  EXPECT_TRUE(generation.filename().string().starts_with(
      "g" + std::to_string(database.corpus().generation()) + "-"));
  // A graph-only generation has its lease file, a corpus directory and a graph directory, and no
  // retrieval directory.
  EXPECT_EQ(entries(generation), (std::set<std::string>{".lease", "corpus", "graph"}));
  EXPECT_EQ(fs::file_size(generation / "corpus" / "corpus.bin"), sizes.corpus_bytes);
  EXPECT_EQ(fs::file_size(generation / "graph" / "schema.json"), sizes.schema_bytes);
  EXPECT_EQ(fs::file_size(generation / "graph" / "graph.bin"), sizes.graph_bytes);
  const std::string manifest = slurp(root / "manifest.json");
  // Checks the start of the manifest text byte for byte: field order, two-space indentation,
  // format version 2 and capability "graph".
  EXPECT_TRUE(manifest.starts_with("{\n  \"format_version\": 2,\n  \"capability\": \"graph\",\n"))
      << manifest;

  const GraphDatabase loaded = load_graph_database(root).value();
  EXPECT_EQ(walk(loaded), walk(database));
  EXPECT_EQ(loaded.corpus().generation(), database.corpus().generation());
  EXPECT_TRUE(validate_graph_database(root).has_value());
}

// Found by fuzzing: the graph-only builder kept records whose identifiers,
// read from JSON as written, broke their rules (an empty chunk key), and
// their saved graph could not be read back. It now refuses them before it
// keeps anything, so that what it builds saves and loads.
TEST(GraphPersistenceTest, BuilderRefusesIdentifiersThatCouldNotBeReadBack) {
  // RecordType and FieldName errors share this pattern text.
  const std::string pattern = "must match [A-Za-z_][A-Za-z0-9_]{0,63}";
  RecordMap nested;
  // "9lives" begins with a digit and so breaks the pattern. Placing it in a map inside a list
  // shows that the check reaches into nested values.
  nested.insert_or_assign(FieldName::unchecked("9lives"), RecordValue::i64(1));
  auto paper = [](std::string id, std::string type = "paper") {
    return Record{RecordId::unchecked(std::move(id)),
                  RecordType::unchecked(std::move(type)),
                  {},
                  std::nullopt};
  };
  Record nested_field = paper("p");
  nested_field.fields.insert_or_assign(FieldName::unchecked("x"),
                                       RecordValue::list({RecordValue::map(nested)}));
  const struct {
    Record record;
    std::string chunk_key;
    std::string message;
  } cases[] = {
      {paper("p"), "", "invalid ChunkKey '': must contain 1-512 UTF-8 bytes"},
      {paper(""), "k", "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {paper("p", "not-a-type"), "k", "invalid RecordType 'not-a-type': " + pattern},
      {nested_field, "k", "invalid FieldName '9lives': " + pattern},
  };
  for (const auto& c : cases) {
    GraphDatabaseBuilder builder(CorpusId::unchecked("c"), papers_schema(true));
    std::vector<CorpusChunkInput> chunks;
    chunks.push_back({ChunkKey::unchecked(c.chunk_key), "text", {}});
    const auto refused = builder.upsert_input(c.record, {}, std::move(chunks));
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().display(), "Orrimund core operation failed: " + c.message);
    // A generation still at 0 after the refusal shows that the builder kept nothing from the bad
    // input.
    EXPECT_EQ(builder.corpus().generation(), 0u) << c.message;

    // The same builder must still accept a valid paper, and what it builds must save and load.
    // Otherwise the refused input left behind state that would break the saved graph.
    std::vector<CorpusChunkInput> good;
    good.push_back({ChunkKey::unchecked("k"), "text", {}});
    ASSERT_TRUE(builder.upsert_input(paper("a"), {}, std::move(good)).has_value());
    TempDir dir;
    save_graph_database(dir.path() / "db", std::move(builder).build().value()).value();
    EXPECT_TRUE(load_graph_database(dir.path() / "db").has_value()) << c.message;
  }
}

TEST(GraphPersistenceTest, LeasesKeepGenerationsUntilTheirReadersClose) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  const GraphDatabase database = sample_database();
  save_graph_database(root, database).value();
  const fs::path first = active_generation(root);
  save_graph_database(root, database).value();
  // Without readers only the newest generation remains.
  EXPECT_EQ(entries(root / ".snapshots").size(), 1u);
  EXPECT_FALSE(fs::exists(first));

  // Kept in an optional so that reset() can close this reader, and release its lease, at a chosen
  // point.
  std::optional<GraphDatabase> reader = load_graph_database(root).value();
  const fs::path leased = active_generation(root);
  // This save happens while the reader is open, so the leased generation must survive it.
  save_graph_database(root, database).value();
  EXPECT_TRUE(fs::exists(leased));
  EXPECT_EQ(walk(*reader), walk(database));  // still reads its own generation
  reader.reset();
  // With the reader closed, this next save is free to delete the formerly leased generation.
  save_graph_database(root, database).value();
  EXPECT_FALSE(fs::exists(leased));
  EXPECT_EQ(entries(root / ".snapshots").size(), 1u);
}

TEST(GraphPersistenceTest, LeftoversAreRemovedByTheNextSave) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  const GraphDatabase database = sample_database();
  save_graph_database(root, database).value();
  // Creates leftovers shaped like an interrupted save, a staging directory and a temporary
  // manifest, named after a made-up snapshot ID. The next save must remove both.
  fs::create_directories(root / ".snapshots" / ".staging-g0-1-2" / "graph");
  spill(root / "manifest.g0-1-2.tmp", "{");
  save_graph_database(root, database).value();
  EXPECT_FALSE(fs::exists(root / ".snapshots" / ".staging-g0-1-2"));
  EXPECT_FALSE(fs::exists(root / "manifest.g0-1-2.tmp"));
}

TEST(GraphPersistenceTest, OneWriterAtATime) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  const GraphDatabase database = sample_database();
  save_graph_database(root, database).value();
  // Another process holds the writer lock while this one saves.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock =
        FileLock::try_acquire(root / ".writer.lock", FileLock::Mode::Exclusive, "open", "lock");
    // The byte is 1 only if the lock was acquired. The parent asserts on it, so the refusal it
    // tests really comes from a held lock.
    char byte = (lock && lock->has_value()) ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  const auto refused = save_graph_database(root, database);
  (void)!::write(done[1], &byte, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has already exited and dropped the lock, so the final save at the end of this test
  // must succeed.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), GraphErrorKind::WriterActive);
  EXPECT_EQ(refused.error().display(),
            "graph database writer is already active for '" + root.string() + "'");
  EXPECT_TRUE(save_graph_database(root, database).has_value());
}

TEST(GraphPersistenceTest, DamagedDirectoriesAreRefused) {
  const GraphDatabase database = sample_database();
  const struct {
    const char* name;
    void (*damage)(const fs::path& root);
    std::string message;  // a prefix of the display
  } cases[] = {
      {"no manifest", [](const fs::path& root) { fs::remove(root / "manifest.json"); },
       "invalid graph snapshot: could not read graph manifest '"},
      {"graph.bin one byte longer",
       [](const fs::path& root) {
         const fs::path graph = active_generation(root) / "graph" / "graph.bin";
         // Appending one byte makes the file size disagree with what the snapshot expects, so the
         // size check fails before any checksum is computed.
         spill(graph, slurp(graph) + "x");
       },
       "invalid graph snapshot: graph graph payload size "},
      {"graph.bin flipped",
       [](const fs::path& root) {
         const fs::path graph = active_generation(root) / "graph" / "graph.bin";
         std::string bytes = slurp(graph);
         // Flips the lowest bit of the middle byte, for example byte 50 of a 100-byte file. The
         // size stays the same, so only the checksum can catch it.
         bytes[bytes.size() / 2] ^= 1;
         spill(graph, bytes);
       },
       "invalid graph snapshot: graph graph checksum mismatch; restore or rebuild the database"},
      {"corpus.bin missing",
       [](const fs::path& root) { fs::remove(active_generation(root) / "corpus" / "corpus.bin"); },
       "invalid graph snapshot: could not inspect graph corpus payload '"},
      {"generation missing", [](const fs::path& root) { fs::remove_all(active_generation(root)); },
       "invalid graph snapshot: could not acquire graph generation lease '"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "db";
    save_graph_database(root, database).value();
    c.damage(root);
    const auto loaded = load_graph_database(root);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_TRUE(loaded.error().display().starts_with(c.message))
        << c.name << ": " << loaded.error().display();
    // validate must report exactly the error that load reports.
    EXPECT_EQ(validate_graph_database(root).error(), loaded.error()) << c.name;
  }
}

TEST(GraphPersistenceTest, ManifestValidation) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  save_graph_database(root, sample_database()).value();
  const std::string good = slurp(root / "manifest.json");
  const GraphManifest manifest = decode_graph_manifest(good, true).value();
  const struct {
    const char* name;
    void (*spoil)(GraphManifest&);
    std::string message;
  } cases[] = {
      {"format", [](GraphManifest& m) { m.format_version = 3; },
       "incompatible graph version: unsupported graph database capability format version 3 "
       "(graph)"},
      {"capability", [](GraphManifest& m) { m.capability = "graph_retrieval"; },
       "incompatible graph version: unsupported graph database capability format version 2 "
       "(graph_retrieval)"},
      {"slash", [](GraphManifest& m) { m.snapshot_id = "a/b"; },
       "invalid graph snapshot: manifest snapshot ID is not a safe path component"},
      {"dots", [](GraphManifest& m) { m.snapshot_id = ".."; },
       "invalid graph snapshot: manifest snapshot ID is not a safe path component"},
      {"underscore", [](GraphManifest& m) { m.snapshot_id = "g_1"; },
       "invalid graph snapshot: manifest snapshot ID is not a safe path component"},
      {"algorithm", [](GraphManifest& m) { m.algorithm = "BLAKE3"; },
       "invalid graph snapshot: manifest checksum algorithm must be blake3"},
      {"upper-case corpus digest",
       [](GraphManifest& m) {
         // Only the hex letters a-f change case; digits stay the same. The digest still has 64
         // characters but is no longer lowercase.
         for (char& c : m.corpus_checksum)
           c = static_cast<char>(std::toupper(c));
       },
       "invalid graph snapshot: manifest corpus checksum must be 64 lowercase hexadecimal "
       "characters"},
      {"short graph digest", [](GraphManifest& m) { m.graph_checksum.pop_back(); },
       "invalid graph snapshot: manifest graph checksum must be 64 lowercase hexadecimal "
       "characters"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the good manifest, so only one field is spoiled at a
    // time.
    GraphManifest spoiled = manifest;
    c.spoil(spoiled);
    spill(root / "manifest.json", encode_graph_manifest(spoiled).value());
    const auto loaded = load_graph_database(root);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().display(), c.message) << c.name;
    // A save refuses to go on over a manifest it cannot read.
    EXPECT_EQ(save_graph_database(root, sample_database()).error(), loaded.error()) << c.name;
  }
  // A manifest missing its other fields fails at decoding, before any version or capability check.
  spill(root / "manifest.json", "{\"format_version\": 2}");
  EXPECT_TRUE(load_graph_database(root).error().display().starts_with(
      "invalid graph snapshot: could not decode graph manifest: "));
}

// The same papers with embedded chunks.
GraphRetrievalDatabase sample_retrieval_database() {
  GraphSchema schema;
  // Papers here carry no fields beyond "cites", and the schema has no chunk nodes, which the
  // retrieval builder does not take.
  schema.record_nodes = {{"paper", "Paper", {}}};
  schema.relationships = {{"cites",
                           "Paper",
                           "Paper",
                           {"cites"},
                           Cardinality::Many,
                           MissingTargetPolicy::Error,
                           DuplicateReferencePolicy::Error,
                           false,
                           std::nullopt}};
  GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), schema, VectorMetric::Cosine,
                                        VectorEncoding::F32);
  for (const char* id : {"a", "b"}) {
    std::vector<RecordMap::Entry> fields;
    if (std::string(id) == "a") {
      RecordValue::List cites;
      cites.push_back(RecordValue::string("b"));
      fields.emplace_back(FieldName::unchecked("cites"), RecordValue::list(std::move(cites)));
    }
    Record record{RecordId::unchecked(id), RecordType::unchecked("paper"),
                  RecordMap::from_entries(std::move(fields)).value(), std::nullopt};
    std::vector<RecordChunkInput> chunks;
    chunks.push_back({ChunkKey::unchecked("k"),
                      std::string("text of ") + id,
                      {id[0] == 'a' ? 1.0f : 0.0f, 1.0f},
                      {}});
    builder.upsert_record_chunks(std::move(record), {}, std::move(chunks)).value();
  }
  return std::move(builder).build().value();
}

TEST(GraphPersistenceTest, RetrievalDatabasesRoundTrip) {
  TempDir dir;
  const fs::path root = dir.path() / "db";
  const GraphRetrievalDatabase database = sample_retrieval_database();
  const GraphDatabaseFileSizes sizes = save_graph_retrieval_database(root, database).value();
  // The retrieval kind writes no corpus payload; its generation holds graph and retrieval
  // directories instead.
  EXPECT_EQ(sizes.corpus_bytes, 0u);
  const GraphManifest manifest =
      decode_graph_manifest(slurp(root / "manifest.json"), false).value();
  EXPECT_EQ(manifest.capability, "graph_retrieval");
  EXPECT_EQ(entries(root / ".snapshots" / manifest.snapshot_id),
            (std::set<std::string>{".lease", "graph", "retrieval"}));

  const GraphRetrievalDatabase loaded = load_graph_retrieval_database(root).value();
  GraphQuery query{NodesSeed{{{"Paper", NodeSource::record("a")}}},
                   {{"cites", false, 0, 1}},
                   8,
                   100,
                   100,
                   1 << 20};
  const GraphResult result = loaded.graph_query(query, nullptr).value();
  SearchQuery search;
  search.embedding = {1.0f, 1.0f};
  search.limit = 10;
  const auto before = database.semantic_search(search).value();
  // The walk from a over "cites" selects both a and b, so searching within that selection must
  // give the same chunks and exact scores as an unrestricted search of the original database.
  const auto after = loaded.semantic_search_in_selection(search, result).value();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].chunk_id, before[i].chunk_id);
    EXPECT_EQ(after[i].score, before[i].score);
  }
  EXPECT_TRUE(validate_graph_retrieval_database(root).has_value());

  // Each loader refuses the other kind for its capability.
  EXPECT_EQ(load_graph_database(root).error().display(),
            "incompatible graph version: unsupported graph database capability format version 2 "
            "(graph_retrieval)");
  // A graph-only database saved in a sibling directory tests the refusal in the other direction.
  const fs::path graph_only = dir.path() / "graph-only";
  save_graph_database(graph_only, sample_database()).value();
  EXPECT_EQ(load_graph_retrieval_database(graph_only).error().display(),
            "incompatible graph version: unsupported graph retrieval capability format version 2 "
            "(graph)");
}

}  // namespace
}  // namespace orrimund::graph

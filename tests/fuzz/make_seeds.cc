// Writes the seed corpora of the fuzz targets: the databases the
// persistence tests build are saved with the real save procedures, and
// their files are split into one directory per target (decompressed where
// the target decodes plain bytes, with the header the target expects where
// it needs one). Record batch seeds are the same records as batch JSON.
//   make_seeds OUT_DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/index/chunk_payload.h"
#include "core/index/index_manifest.h"
#include "core/index/index_persistence.h"
#include "core/index_fixture.h"
#include "core/io/file_io.h"
#include "core/model/metadata_json.h"
#include "core/model/record_json.h"
#include "graph/persistence_fixture.h"

using namespace orrimund;
using namespace orrimund::graph;
namespace fs = std::filesystem;
using persistence_fixture::slurp;
using persistence_fixture::spill;

namespace {

// Output root, set once in main from the command line before any seed is written; every seed
// directory is created under it.
fs::path g_out;

// Each target gets its own subdirectory named after it, and each seed is one file in it, so the
// fuzz targets' directory names must match the target strings used here.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path directory = g_out / target;
  fs::create_directories(directory);
  spill(directory / name, bytes);
}

// Low byte first, four bytes: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// The batch JSON of the corpus's records, chunks with or without their
// embeddings from `store`.
std::string batches_of(const CorpusIndex& corpus, const EncodedVectorStore* store,
                       uint64_t dimension) {
  // One JSON object per record, holding the record and then the chunks whose document_id is that
  // record's ID.
  json::Writer writer;
  writer.begin_array();
  for (const auto& [id, record] : corpus.record_store().records()) {
    writer.begin_object();
    writer.key("record");
    write_record(writer, record);
    writer.key("chunks");
    writer.begin_array();
    // The offset is the chunk's row position, which is also the row the vector store is decoded
    // at, so embeddings line up with chunks.
    for (uint64_t offset = 0; offset < corpus.chunks().size(); ++offset) {
      const StoredChunk& row = corpus.chunks()[offset];
      // Deleted rows are left out, so a batch holds only live chunks.
      if (row.deleted || row.document_id != id.as_str())
        continue;
      writer.begin_object();
      writer.key("key");
      writer.string(corpus.chunk_identities_by_id().at(row.chunk_id).chunk_key.as_str());
      writer.key("text");
      writer.string(row.text);
      // A null store leaves out the embedding key, which is how the graph batches, built without
      // vectors, are written.
      if (store != nullptr) {
        std::vector<float> embedding(dimension);
        store->decode_row(offset, dimension, embedding);
        writer.key("embedding");
        writer.begin_array();
        // Floats are written through the f64 writer, widened to double.
        for (float value : embedding)
          writer.f64(value);
        writer.end_array();
      }
      writer.key("metadata");
      write_metadata_map(writer, row.metadata);
      writer.end_object();
    }
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
  return writer.take();
}

// The files of a saved index directory, one seed per target.
void index_seeds(const fs::path& root, const std::string& name) {
  const std::string manifest_text = slurp(root / "manifest.json");
  seed("index_manifest", name, manifest_text);
  // The manifest is parsed again here to find the data directory and each payload's compression
  // and uncompressed size.
  const PersistedManifest manifest = manifest_from_json(manifest_text, "manifest.json").value();
  const fs::path data = manifest.data_directory(root).value();
  auto payload = [&](PayloadFile file) {
    const fs::path path = data / payload_file_name(file);
    std::string bytes = slurp(path);
    // Targets decode plain bytes, so Zstd payloads are expanded with the size the manifest
    // records.
    if (manifest.compression(file) == FileCompression::Zstd)
      bytes = decompress_payload(path, bytes, manifest.uncompressed_bytes(file)).value();
    return bytes;
  };
  // The vectors target expects a 9-byte header: one encoding byte, then row count and dimension as
  // u32, ahead of the payload.
  seed("vectors", name,
       std::string(1, static_cast<char>(manifest.vector_encoding)) +
           le32(static_cast<uint32_t>(manifest.vector_count)) +
           le32(static_cast<uint32_t>(manifest.dimension)) + payload(PayloadFile::Vectors));
  const std::string chunk_bytes = payload(PayloadFile::Chunks);
  seed("chunks", name, chunk_bytes);
  if (manifest.has_records)
    seed("records", name, payload(PayloadFile::Records));
  if (manifest.has_bm25)
    seed("bm25", name, payload(PayloadFile::Bm25));
  // The chunks are decoded to learn their count and deleted flags, which the tombstones target
  // needs in its header.
  const std::vector<StoredChunk> chunks = decode_chunks(chunk_bytes).value();
  // The tombstones target takes the chunk count from its first byte modulo 64, so only indexes
  // with fewer than 64 chunks can be described and get a seed.
  if (chunks.size() < 64) {
    // One count byte plus one mask byte per eight chunks: 10 chunks give 1 + 2 = 3 bytes.
    std::string header(1 + (chunks.size() + 7) / 8, '\0');
    header[0] = static_cast<char>(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
      header[1 + i / 8] |= static_cast<char>(chunks[i].deleted << (i % 8));
    seed("tombstones", name, header + payload(PayloadFile::Tombstones));
  }
}

// The files of a saved graph database generation.
void graph_seeds(const fs::path& root, const std::string& name, bool graph_only) {
  seed("graph_manifest", name, slurp(root / "manifest.json"));
  // The same schema file seeds both schema targets.
  const fs::path generation = persistence_fixture::active_generation(root, graph_only);
  const std::string schema = slurp(generation / "graph" / "schema.json");
  seed("schema_canonical", name, schema);
  seed("schema_json", name, schema);
  // The snapshot target picks its fixture by the parity of the first byte, so 0 selects the
  // graph-only database and 1 the graph retrieval one.
  seed("graph_snapshot", name,
       std::string(1, graph_only ? '\0' : '\1') + slurp(generation / "graph" / "graph.bin"));
  if (graph_only)
    seed("corpus_snapshot", name, slurp(generation / "corpus" / "corpus.bin"));
  else
    index_seeds(generation / "retrieval", name + "-retrieval");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  // Saved databases go to a scratch directory that is cleared before use and removed at the end,
  // so only the per-target seed directories stay in OUT_DIR.
  const fs::path scratch = g_out / ".saved";
  fs::remove_all(scratch);

  const std::pair<VectorEncoding, const char*> encodings[] = {
      {VectorEncoding::F32, "f32"},
      {VectorEncoding::F16, "f16"},
      {VectorEncoding::BF16, "bf16"},
      {VectorEncoding::I8ScalarQuantized, "i8"}};
  // One saved index per vector encoding, so the vectors and index targets get a seed for each of
  // the four.
  for (const auto& [encoding, name] : encodings) {
    const ExactVectorIndex index = test_support::sample_index(encoding);
    const bool with_bm25 = encoding != VectorEncoding::F16;  // one load rebuilds BM25
    save_index(index, scratch / name, with_bm25).value();
    index_seeds(scratch / name, std::string("index-") + name);
    // The retrieval batch seeds carry embeddings decoded from the index's own store, at its
    // dimension.
    seed("retrieval_batch", name,
         batches_of(index.corpus(), &index.retrieval().store(), index.dimension()));
  }

  const GraphDatabase graph_only = persistence_fixture::graph_only_database(5);
  save_graph_database(scratch / "graph", graph_only).value();
  graph_seeds(scratch / "graph", "graph", true);
  // Graph batches are written without embeddings, hence the null store and zero dimension.
  seed("graph_batch", "papers", batches_of(graph_only.corpus(), nullptr, 0));
  seed("graph_batch", "index-records",
       batches_of(test_support::sample_index().corpus(), nullptr, 0));
  save_graph_retrieval_database(scratch / "graph-retrieval",
                                persistence_fixture::graph_retrieval_database(5))
      .value();
  graph_seeds(scratch / "graph-retrieval", "graph-retrieval", false);

  // The filter target reads structure, not a file: a few byte strings.
  for (int i = 0; i < 4; ++i)
    seed("where", "bytes-" + std::to_string(i), std::string(64, static_cast<char>(0x35 * i + 7)));
  fs::remove_all(scratch);
  return 0;
}

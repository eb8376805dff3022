// The record batch JSON of the graph database builder, whose chunks carry
// no embeddings, under the papers schema of the persistence tests (papers
// citing papers, chunks as nodes). A graph that builds answers a walk from
// the first record, and saves a snapshot that decodes again.
#include "core/corpus/corpus_snapshot.h"
#include "core/retrieval/retrieval_batch_json.h"
#include "fuzz_support.h"
#include "graph/persistence_fixture.h"
#include "graph/snapshot.h"

using namespace orrimund;
using namespace orrimund::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RetrievalBatchReader reader;
  auto batches = reader.read(fuzz::as_text(data, size), ChunkEmbeddings::Optional);
  if (!batches)
    return 0;
  GraphDatabaseBuilder builder(CorpusId::unchecked("c"), persistence_fixture::papers_schema(true));
  std::string first;
  for (RetrievalRecordBatch& batch : *batches) {
    if (first.empty())
      first = batch.record.id.as_str();
    std::vector<CorpusChunkInput> chunks;
    for (RecordChunkInput& chunk : batch.chunks)
      chunks.push_back(
          {std::move(chunk.chunk_key), std::move(chunk.text), std::move(chunk.metadata)});
    if (!builder.upsert_input(std::move(batch.record), std::move(batch.projected_metadata),
                              std::move(chunks))) {
      break;
    }
  }
  GraphExpected<GraphDatabase> database = std::move(builder).build();
  if (!database)
    return 0;
  GraphQuery walk = persistence_fixture::walk_from_first_paper();
  walk.seed = NodesSeed{{{"Paper", NodeSource::record(first)}}};
  if (GraphExpected<GraphResult> result = database->graph_query(walk, nullptr))
    (void)database->project_candidate_identities(*result, nullptr);

  GraphExpected<GraphSnapshotPayload> encoded = encode_snapshot(
      database->engine(), database->corpus().corpus_id(), database->corpus().generation());
  if (!encoded)
    return 0;  // past a safety cap
  fuzz::require(decode_snapshot(database->corpus(), encoded->schema_bytes, encoded->schema_hash,
                                encoded->payload)
                    .has_value(),
                "a built graph's snapshot decodes");
  if (Result<std::string> snapshot = corpus_snapshot_bytes(database->corpus()))
    fuzz::require(corpus_from_snapshot_bytes(*snapshot).has_value(), "built corpus reads back");
  return 0;
}

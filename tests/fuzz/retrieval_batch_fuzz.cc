// The record batch JSON of the retrieval database builder: every batch
// that reads is written as the builder's add() writes it; a database that
// builds answers a semantic and a hybrid search, and its chunks, records
// and corpus survive their payload encodings. The vector encoding follows
// the input's length, so every encoding is reached.
#include "core/corpus/corpus_snapshot.h"
#include "core/index/chunk_payload.h"
#include "core/index/record_payload.h"
#include "core/retrieval/retrieval_batch_json.h"
#include "core/retrieval/retrieval_database.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RetrievalBatchReader reader;  // kept across inputs, as the builder keeps it
  auto batches = reader.read(fuzz::as_text(data, size), ChunkEmbeddings::Required);
  if (!batches)
    return 0;
  const auto encoding = static_cast<VectorEncoding>(size % 4);
  RetrievalDatabaseBuilder builder(CorpusId::unchecked("c"), VectorMetric::Cosine, encoding);
  std::string text;
  for (RetrievalRecordBatch& batch : *batches) {
    if (!batch.chunks.empty() && text.empty())
      text = batch.chunks.front().text;
    if (!builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata),
                               std::move(batch.chunks))) {
      break;
    }
  }
  Result<RetrievalDatabase> database = std::move(builder).build();
  if (!database)
    return 0;
  const std::vector<float> embedding(database->dimension(), 0.5f);
  (void)database->semantic_search(SearchQuery{embedding, std::nullopt, 5});
  HybridQuery hybrid;
  hybrid.text = text;
  hybrid.embedding = embedding;
  (void)database->hybrid_search(hybrid);

  const CorpusIndex& corpus = database->index().corpus();
  Result<std::string> chunks = encode_chunks(corpus.chunks());
  fuzz::require(chunks.has_value() && decode_chunks(*chunks).has_value(),
                "built chunks encode and decode");
  if (Result<std::string> records = encode_record_state(corpus))
    fuzz::require(decode_record_state(*records).has_value(), "built records decode");
  if (Result<std::string> snapshot = corpus_snapshot_bytes(corpus))
    fuzz::require(corpus_from_snapshot_bytes(*snapshot).has_value(), "built corpus reads back");
  return 0;
}

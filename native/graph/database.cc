/*
 * Implements the corpus view's query and projection calls and the builder's record intake and
 * final build. A query runs through execute_with_timings against the engine's storage, keyed by
 * the corpus ID and generation, and only its result is returned. Identity projection first
 * projects candidates, then materializes them against the corpus with the optional filter. The
 * builder checks identifiers before handing a record to the corpus, and build consumes the
 * builder.
 */
#include "graph/database.h"

#include <utility>

namespace orrimund::graph {

GraphExpected<GraphResult> GraphCorpusView::graph_query(const GraphQuery& query,
                                                        const CancellationToken* token) const {
  // The timings computed alongside the result are dropped here, and the caller's token is handed
  // on as given.
  ORRIMUND_ASSIGN_OR_RETURN(TimedGraphResult timed,
                            execute_with_timings(engine_->storage, corpus_->corpus_id().as_str(),
                                                 corpus_->generation(), query, token));
  return std::move(timed.result);
}

GraphExpected<CandidateProjection> GraphCorpusView::project_candidates(
    const GraphResult& result) const {
  return graph::project_candidates(*engine_->storage, *corpus_, result);
}

GraphExpected<GraphCandidateProjection> GraphCorpusView::project_candidate_identities(
    const GraphResult& result, const Filter* filter) const {
  // A projection failure returns before materialization, so the filter is applied only to a
  // complete projection.
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateProjection projection, project_candidates(result));
  return materialize_candidate_projection(*corpus_, projection, filter);
}

GraphExpected<std::vector<uint64_t>> GraphDatabaseBuilder::upsert_input(
    Record record, MetadataMap projected_metadata, std::vector<CorpusChunkInput> chunks) {
  // Records read from JSON keep their identifiers as written; one that
  // breaks a rule would be kept, and its saved graph could not be read.
  ORRIMUND_TRY(record.check_identifiers());
  // Every chunk key is checked before the corpus is touched, so one bad key refuses the whole
  // record and leaves the corpus as it was.
  for (const CorpusChunkInput& chunk : chunks)
    ORRIMUND_TRY(identifier_rules::ChunkKey::check(chunk.chunk_key.as_str()));
  ORRIMUND_ASSIGN_OR_RETURN(
      std::vector<uint64_t> chunk_ids,
      corpus_.upsert(std::move(record), projected_metadata, std::move(chunks)));
  return chunk_ids;
}

GraphExpected<std::vector<uint64_t>> GraphDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata) {
  std::vector<CorpusChunkInput> chunks;
  if (record.content) {
    // The key is the record ID taken unchecked, but upsert_input checks every chunk key, so a
    // record ID that breaks the chunk key rules is refused there.
    chunks.push_back({ChunkKey::unchecked(record.id.as_str()), *record.content, MetadataMap{}});
  }
  return upsert_input(std::move(record), std::move(projected_metadata), std::move(chunks));
}

GraphExpected<GraphDatabase> GraphDatabaseBuilder::build() && {
  // A schema or build failure returns here, before anything is moved out of the builder.
  ORRIMUND_ASSIGN_OR_RETURN(GraphEngine engine, GraphEngine::build(corpus_, schema_));
  return GraphDatabase(std::move(corpus_), std::move(engine));
}

}  // namespace orrimund::graph

/*
 * Adapts a retrieval database to graph errors and graph selections. Every search forwards to the
 * retrieval database and converts a failure into a GraphError through graph_result. The selection
 * forms first turn a GraphResult into a CandidateProjection with project_candidates, then search
 * only that projection's scope. The builder forwards record upserts to the retrieval builder. On
 * build, it builds the retrieval database first and then the graph engine over that database's
 * corpus.
 */
#include "graph/retrieval_database.h"

#include <string>
#include <utility>

namespace orrimund::graph {
namespace {

// On success, moves the value out. On failure, wraps the retrieval error in a GraphError, so
// callers see one error type whichever layer failed.
template <typename T>
GraphExpected<T> graph_result(Result<T> result) {
  if (!result)
    return std::unexpected(GraphError(result.error()));
  return std::move(*result);
}

}  // namespace

GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search(
    const SearchQuery& query) const {
  return graph_result(retrieval_.semantic_search(query));
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search(
    const HybridQuery& query) const {
  return graph_result(retrieval_.hybrid_search(query));
}

GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search_in_selection(
    const SearchQuery& query, const GraphResult& result) const {
  // If the projection fails, this returns before the search runs, so nothing is scored for a
  // result that cannot be projected.
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateProjection projection, project_candidates(result));
  return semantic_search_in_projection(query, projection);
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search_in_selection(
    const HybridQuery& query, const GraphResult& result) const {
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateProjection projection, project_candidates(result));
  return hybrid_search_in_projection(query, projection);
}

GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search_in_projection(
    const SearchQuery& query, const CandidateProjection& projection) const {
  return graph_result(retrieval_.semantic_search_in_candidates(query, projection.scope));
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search_in_projection(
    const HybridQuery& query, const CandidateProjection& projection) const {
  return graph_result(retrieval_.hybrid_search_in_candidates(query, projection.scope));
}

GraphExpected<std::vector<std::vector<SearchHit>>> GraphRetrievalDatabase::semantic_search_batch(
    const BatchSearchQuery& query) const {
  return graph_result(retrieval_.semantic_search_batch(query));
}

GraphExpected<std::vector<std::vector<SearchHit>>>
GraphRetrievalDatabase::semantic_search_batch_in_selection(const BatchSearchQuery& query,
                                                           const GraphResult& result) const {
  // An empty batch answers nothing, so it has nothing to refuse either.
  if (query.embeddings.count == 0)
    return std::vector<std::vector<SearchHit>>{};
  // This point is reached only for a non-empty batch, so the single-query forms above are the only
  // ones that always project.
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateProjection projection, project_candidates(result));
  return semantic_search_batch_in_projection(query, projection);
}

GraphExpected<std::vector<std::vector<SearchHit>>>
GraphRetrievalDatabase::semantic_search_batch_in_projection(
    const BatchSearchQuery& query, const CandidateProjection& projection) const {
  return graph_result(retrieval_.semantic_search_batch_in_candidates(query, projection.scope));
}

GraphExpected<std::vector<uint64_t>> GraphRetrievalDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata) {
  // Passes an empty chunk list, so the record is stored with no chunks.
  return upsert_record_chunks(std::move(record), std::move(projected_metadata), {});
}

GraphExpected<std::vector<uint64_t>> GraphRetrievalDatabaseBuilder::upsert_record_chunks(
    Record record, MetadataMap projected_metadata, std::vector<RecordChunkInput> chunks) {
  ORRIMUND_ASSIGN_OR_RETURN(
      std::vector<uint64_t> ids,
      retrieval_.upsert_record(std::move(record), std::move(projected_metadata),
                               std::move(chunks)));
  return ids;
}

GraphExpected<std::vector<uint64_t>> GraphRetrievalDatabaseBuilder::upsert_record_with_embedding(
    Record record, MetadataMap projected_metadata, std::vector<float> embedding) {
  // Checked before anything is moved, because the record's content is needed to build its chunk.
  if (!record.content) {
    return std::unexpected(GraphError(
        GraphErrorKind::MissingEmbedding,
        "record '" + record.id.as_str() + "' has no content to pair with the embedding"));
  }
  std::vector<RecordChunkInput> chunks;
  // The chunk copies the content and takes the record ID as its key before the record itself is
  // moved into the upsert below. The trailing {} gives the chunk empty metadata of its own.
  chunks.push_back(
      {ChunkKey::unchecked(record.id.as_str()), *record.content, std::move(embedding), {}});
  return upsert_record_chunks(std::move(record), std::move(projected_metadata), std::move(chunks));
}

GraphExpected<GraphRetrievalDatabase> GraphRetrievalDatabaseBuilder::build() && {
  // Consumes the retrieval builder. If this build fails, the schema is never examined.
  ORRIMUND_ASSIGN_OR_RETURN(RetrievalDatabase retrieval, std::move(retrieval_).build());
  // Builds the engine over the corpus of the database just built, which is what the
  // GraphRetrievalDatabase constructor requires.
  ORRIMUND_ASSIGN_OR_RETURN(GraphEngine engine,
                            GraphEngine::build(retrieval.index().corpus(), schema_));
  return GraphRetrievalDatabase(std::move(retrieval), std::move(engine));
}

}  // namespace orrimund::graph

// A graph retrieval database: a retrieval database and the graph engine
// built over its corpus, so that a graph selection can confine vector and
// hybrid search to the chunks of its nodes; and the builder that collects
// records with embedded chunks first and builds both once.
//
// Thread safety: const methods may run concurrently; everything else needs
// exclusive access. There are no locks here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/hybrid_search.h"
#include "core/index/search_query.h"
#include "core/retrieval/retrieval_database.h"
#include "graph/database.h"
#include "graph/graph_error.h"
#include "graph/projection.h"
#include "graph/query.h"
#include "graph/schema.h"

namespace orrimund::graph {

class GraphRetrievalDatabase : public GraphCorpusQueries<GraphRetrievalDatabase> {
 public:
  // REQUIRES: `engine` was built over `retrieval`'s corpus as it is now.
  GraphRetrievalDatabase(RetrievalDatabase retrieval, GraphEngine engine)
      : retrieval_(std::move(retrieval)), engine_(std::move(engine)) {}

  const RetrievalDatabase& retrieval() const { return retrieval_; }
  const CorpusIndex& corpus() const { return retrieval_.index().corpus(); }
  const GraphEngine& engine() const { return engine_; }
  GraphCorpusView view() const { return {corpus(), engine_}; }
  // The chunk statistics of the retrieval index, vectors included.
  ChunkStats chunk_stats() const { return retrieval_.index().chunk_stats(); }

  // Keeps the generation this database was loaded from pinned until the
  // database is destroyed.
  void hold_lease(FileLock lease) { lease_.emplace(std::move(lease)); }

  // Searches over every live chunk, as the retrieval database answers them.
  GraphExpected<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;
  // semantic_search for each query of a batch, the rows read once for all.
  GraphExpected<std::vector<std::vector<SearchHit>>> semantic_search_batch(
      const BatchSearchQuery& query) const;

  // The same searches among the chunks `result` projects onto, with the
  // query's own limit and filter: the hits, scores and order of the search
  // above restricted to those chunks. A stale result is refused before
  // anything is scored; a result that projects onto no chunk gives no hits.
  GraphExpected<std::vector<SearchHit>> semantic_search_in_selection(
      const SearchQuery& query, const GraphResult& result) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search_in_selection(const HybridQuery& query,
                                                                   const GraphResult& result) const;
  // The same given the projection this database made of the result
  // (project_candidates), which is not made again: the database never
  // changes, so it stays current.
  // REQUIRES: `projection` came from this database's project_candidates.
  GraphExpected<std::vector<SearchHit>> semantic_search_in_projection(
      const SearchQuery& query, const CandidateProjection& projection) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search_in_projection(
      const HybridQuery& query, const CandidateProjection& projection) const;
  // The batch forms of semantic_search_in_selection and _in_projection: the
  // selection is projected once for the whole batch.
  GraphExpected<std::vector<std::vector<SearchHit>>> semantic_search_batch_in_selection(
      const BatchSearchQuery& query, const GraphResult& result) const;
  GraphExpected<std::vector<std::vector<SearchHit>>> semantic_search_batch_in_projection(
      const BatchSearchQuery& query, const CandidateProjection& projection) const;

 private:
  RetrievalDatabase retrieval_;
  GraphEngine engine_;
  std::optional<FileLock> lease_;
};

class GraphRetrievalDatabaseBuilder {
 public:
  // The encoding is checked when the first embedding creates the index; the
  // schema when building.
  GraphRetrievalDatabaseBuilder(CorpusId corpus_id, GraphSchema schema, VectorMetric metric,
                                VectorEncoding encoding)
      : retrieval_(std::move(corpus_id), metric, encoding), schema_(std::move(schema)) {}

  // A record without chunks; it still becomes a node.
  GraphExpected<std::vector<uint64_t>> upsert_record(Record record, MetadataMap projected_metadata);
  // A record with its chunks and their embeddings, as
  // RetrievalDatabaseBuilder::upsert_record takes them.
  GraphExpected<std::vector<uint64_t>> upsert_record_chunks(Record record,
                                                            MetadataMap projected_metadata,
                                                            std::vector<RecordChunkInput> chunks);
  // A record whose content becomes its one chunk, keyed by the record ID,
  // with `embedding` and no metadata of its own. MissingEmbedding "record
  // '{}' has no content to pair with the embedding" for a record without
  // content.
  GraphExpected<std::vector<uint64_t>> upsert_record_with_embedding(Record record,
                                                                    MetadataMap projected_metadata,
                                                                    std::vector<float> embedding);

  // The embedding dimension, once the first embedding fixed it.
  std::optional<uint64_t> dimension() const { return retrieval_.dimension(); }

  // Builds the retrieval database, then validates the schema and builds the
  // graph over its corpus.
  GraphExpected<GraphRetrievalDatabase> build() &&;

 private:
  RetrievalDatabaseBuilder retrieval_;
  GraphSchema schema_;
};

}  // namespace orrimund::graph

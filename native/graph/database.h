// A graph database in memory: one corpus generation and the graph engine
// built over it, answering traversal queries and projecting their results
// onto the corpus's chunks; and the builder that collects records first and
// builds once. Immutable once built, so any number of threads may query it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/io/snapshot_directory.h"
#include "graph/builder.h"
#include "graph/graph_error.h"
#include "graph/projection.h"
#include "graph/query.h"

namespace orrimund::graph {

// Queries and projections over a corpus and the engine built from it, both
// owned by the caller, who keeps them alive and unchanged while the view is
// used. Every kind of graph database answers its graph calls through one.
class GraphCorpusView {
 public:
  GraphCorpusView(const CorpusIndex& corpus, const GraphEngine& engine)
      : corpus_(&corpus), engine_(&engine) {}

  const CorpusIndex& corpus() const { return *corpus_; }
  const GraphEngine& engine() const { return *engine_; }

  // The query against the corpus's ID and current generation.
  GraphExpected<GraphResult> graph_query(const GraphQuery& query,
                                         const CancellationToken* token) const;
  GraphExpected<CandidateProjection> project_candidates(const GraphResult& result) const;
  GraphExpected<GraphCandidateProjection> project_candidate_identities(const GraphResult& result,
                                                                       const Filter* filter) const;

 private:
  const CorpusIndex* corpus_;
  const GraphEngine* engine_;
};

// The graph calls of a database that owns a corpus and the engine built
// over it and shows both through view().
template <typename Database>
class GraphCorpusQueries {
 public:
  // The query against the database's corpus ID and current generation.
  GraphExpected<GraphResult> graph_query(const GraphQuery& query,
                                         const CancellationToken* token) const {
    return database().view().graph_query(query, token);
  }
  GraphExpected<CandidateProjection> project_candidates(const GraphResult& result) const {
    return database().view().project_candidates(result);
  }
  GraphExpected<GraphCandidateProjection> project_candidate_identities(const GraphResult& result,
                                                                       const Filter* filter) const {
    return database().view().project_candidate_identities(result, filter);
  }

 private:
  const Database& database() const { return static_cast<const Database&>(*this); }
};

class GraphDatabase : public GraphCorpusQueries<GraphDatabase> {
 public:
  GraphDatabase(CorpusIndex corpus, GraphEngine engine)
      : corpus_(std::move(corpus)), engine_(std::move(engine)) {}

  const CorpusIndex& corpus() const { return corpus_; }
  const GraphEngine& engine() const { return engine_; }
  GraphCorpusView view() const { return {corpus_, engine_}; }
  // The corpus's chunk statistics; its rows have no vectors.
  ChunkStats chunk_stats() const { return corpus_.chunk_stats(); }

  // Keeps the generation this database was loaded from pinned until the
  // database is destroyed.
  void hold_lease(FileLock lease) { lease_.emplace(std::move(lease)); }

 private:
  CorpusIndex corpus_;
  GraphEngine engine_;
  std::optional<FileLock> lease_;
};

class GraphDatabaseBuilder {
 public:
  GraphDatabaseBuilder(CorpusId corpus_id, GraphSchema schema)
      : corpus_(std::move(corpus_id)), schema_(std::move(schema)) {}

  // A complete record: the record, its projected metadata and its chunks.
  // Returns the internal chunk IDs the corpus gave the chunks.
  GraphExpected<std::vector<uint64_t>> upsert_input(Record record, MetadataMap projected_metadata,
                                                    std::vector<CorpusChunkInput> chunks);
  // A record whose content, if any, becomes its one chunk, keyed by the
  // record ID, with empty metadata.
  GraphExpected<std::vector<uint64_t>> upsert_record(Record record, MetadataMap projected_metadata);

  const CorpusIndex& corpus() const { return corpus_; }

  // Validates the schema and builds the graph over the collected corpus.
  GraphExpected<GraphDatabase> build() &&;

 private:
  CorpusIndex corpus_;
  GraphSchema schema_;
};

}  // namespace orrimund::graph

// From graph results to chunks: the matched nodes of a result map onto the
// internal chunk IDs of the corpus through the storage's projections,
// giving a candidate scope that can be filtered by metadata, listed as
// chunk identities, or used to confine vector and hybrid search. A result
// from another corpus or generation is refused rather than mixed in.
#pragma once

#include <cstdint>
#include <vector>

#include "core/corpus/candidate_scope.h"
#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "graph/graph_error.h"
#include "graph/query.h"

namespace orrimund::graph {

struct CandidateProjection {
  CandidateScope scope;
  uint64_t source_nodes = 0;      // matches in the result
  uint64_t projected_chunks = 0;  // distinct chunk IDs reached
};

struct GraphCandidateProjection {
  std::vector<ChunkIdentity> candidates;  // in identity order
  uint64_t source_nodes = 0;
  uint64_t projected_chunks_before_filter = 0;
  uint64_t projected_chunks_after_filter = 0;
};

// The scope of `result` over `corpus`, whose graph is `storage`.
// StaleGeneration "stale graph result belongs to corpus '{}' generation {},
// active is '{}' generation {}" when the result's corpus ID or generation is
// not the corpus's current one. Another graph of the same corpus ID and
// generation (a rebuild, a loaded copy) may number its chunks differently,
// so a result from one is projected through `storage` by node identity.
GraphExpected<CandidateProjection> project_candidates(const GraphStorage& storage,
                                                      const CorpusIndex& corpus,
                                                      const GraphResult& result);

// The projection's chunk identities that pass `filter` (null: all).
GraphExpected<GraphCandidateProjection> materialize_candidate_projection(
    const CorpusIndex& corpus, const CandidateProjection& projection, const Filter* filter);

}  // namespace orrimund::graph

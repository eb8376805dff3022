/*
 * Checks that a graph result belongs to the corpus's active ID and generation, maps each matched
 * node to chunk IDs through the storage, and turns the distinct IDs into a candidate scope.
 * materialize_candidate_projection then takes that scope and its counts, filters the scope and
 * lists it as chunk identities.
 */
#include "graph/projection.h"

#include <algorithm>
#include <string>

namespace orrimund::graph {

GraphExpected<CandidateProjection> project_candidates(const GraphStorage& storage,
                                                      const CorpusIndex& corpus,
                                                      const GraphResult& result) {
  const std::string& active = corpus.corpus_id().as_str();
  // Both must match, so a result with the same corpus ID but another generation is refused too.
  if (result.corpus_id != active || result.generation != corpus.generation()) {
    std::string message = "stale graph result belongs to corpus '";
    message.append(result.corpus_id)
        .append("' generation ")
        .append(std::to_string(result.generation))
        .append(", active is '")
        .append(active)
        .append("' generation ")
        .append(std::to_string(corpus.generation()));
    return std::unexpected(GraphError(GraphErrorKind::StaleGeneration, std::move(message)));
  }
  std::vector<uint64_t> chunk_ids;
  // Ordinals from this very storage are used directly; otherwise the node's ID is read from the
  // result's storage and projected through `storage`.
  const bool own = result.storage.get() == &storage;
  // A result with null storage reaches no chunks and gives an empty scope.
  if (result.storage != nullptr) {
    for (const MatchRef& match : result.matches) {
      const auto projected = own ? storage.projection(match.node)
                                 : storage.projection(result.storage->nodes().id(match.node));
      chunk_ids.insert(chunk_ids.end(), projected.begin(), projected.end());
    }
  }
  // Sorting then removing duplicates counts a chunk once, however many matches reach it. For
  // example, {7,3} and {3} give {3,7}, so projected_chunks is 2.
  std::sort(chunk_ids.begin(), chunk_ids.end());
  chunk_ids.erase(std::unique(chunk_ids.begin(), chunk_ids.end()), chunk_ids.end());
  ORRIMUND_ASSIGN_OR_RETURN(CandidateScope scope, corpus.candidate_scope(chunk_ids));
  return CandidateProjection{std::move(scope), result.matches.size(), chunk_ids.size()};
}

GraphExpected<GraphCandidateProjection> materialize_candidate_projection(
    const CorpusIndex& corpus, const CandidateProjection& projection, const Filter* filter) {
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateScope filtered,
                            corpus.filter_candidate_scope(projection.scope, filter));
  ORRIMUND_ASSIGN_OR_RETURN(std::vector<ChunkIdentity> identities,
                            corpus.candidate_scope_identities(filtered));
  // Counts only the identities that passed the filter, while the before-filter count is carried
  // over unchanged.
  const uint64_t after = identities.size();
  return GraphCandidateProjection{std::move(identities), projection.source_nodes,
                                  projection.projected_chunks, after};
}

}  // namespace orrimund::graph

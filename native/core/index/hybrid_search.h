// Hybrid queries: a vector search and a BM25 search whose hits are merged
// per chunk, min-max normalised, fused by weights and ordered
// deterministically; and the keyword search they rest on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/filter/filter.h"
#include "core/index/exact_vector_index.h"
#include "core/model/types.h"

namespace orrimund {

// A weighted sum of min-max normalised vector and keyword scores.
struct HybridFusion {
  float vector_weight = 0.6f;
  float keyword_weight = 0.4f;
};

// InvalidFormat unless both weights are finite and non-negative and at least
// one is greater than zero.
Status validate_hybrid_fusion(const HybridFusion& fusion);

struct HybridQuery {
  std::string text;
  std::vector<float> embedding;
  std::optional<Filter> filter;
  uint64_t limit = 10;
  uint64_t vector_candidates = 50;
  uint64_t keyword_candidates = 50;
  HybridFusion fusion;

  // The query with fusion {alpha, 1 - alpha}. Fails with
  // InvalidQueryParameter unless alpha is finite and within [0, 1].
  Result<HybridQuery> try_with_alpha(float alpha) &&;
  HybridQuery with_filter(std::optional<Filter> replacement) &&;
};

// Keyword hits best first, at most `limit`: BM25 over the live chunks that
// pass `filter` (nullptr: all). A filter the metadata index can answer
// narrows the postings scored; any other is applied to the ranked hits.
Result<std::vector<KeywordHit>> keyword_search(const ExactVectorIndex& index, std::string_view text,
                                               uint64_t limit, const Filter* filter);
// The same among the members of a scope of the index's current generation
// (StaleCandidateScope otherwise).
Result<std::vector<KeywordHit>> keyword_search_in_candidates(const ExactVectorIndex& index,
                                                             const CandidateScope& scope,
                                                             std::string_view text, uint64_t limit,
                                                             const Filter* filter);

// Runs the vector side (unless its weight is 0) and the keyword side (unless
// its weight is 0) with the query's candidate counts, then fuses them. Fails
// with DimensionMismatch for an embedding of another length when the vector
// side runs, checked first.
Result<std::vector<HybridHit>> hybrid_search(const ExactVectorIndex& index,
                                             const HybridQuery& query);
Result<std::vector<HybridHit>> hybrid_search_in_candidates(const ExactVectorIndex& index,
                                                           const HybridQuery& query,
                                                           const CandidateScope& scope);

}  // namespace orrimund

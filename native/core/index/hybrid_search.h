// Hybrid queries: a vector search and a BM25 search whose hits are merged
// per chunk, min-max normalised, fused by weights and ordered
// deterministically. The searches themselves are ExactVectorIndex methods
// (hybrid_search.cc).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/filter/filter.h"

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

}  // namespace orrimund

/*
 * Hybrid search merges a vector search and a BM25 keyword search into one ranked list. run_hybrid
 * checks the query, returns early for empty cases and runs each side whose weight is positive.
 * fuse then joins both hit lists by chunk ID, min-max normalises each side's scores, weights and
 * sums them, sorts, and keeps up to `limit` hits whose chunks are still live. keyword_search
 * narrows candidates through the metadata index when it can and otherwise applies the filter to
 * each hit. The scoped variants validate the CandidateScope before any other check.
 */
#include "core/index/hybrid_search.h"

#include <cmath>
#include <limits>
#include <map>

#include "core/index/exact_vector_index.h"
#include "core/model/score_order.h"

namespace orrimund {
namespace {

// A score range at or below this counts as flat, so every present score on that side normalises to
// 1.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23

// One chunk's merged state. Ranks are 1-based positions in each side's hit list, and a side that
// did not return the chunk leaves its rank, score and normalised score empty.
struct HybridCandidate {
  std::optional<uint64_t> vector_rank;
  std::optional<uint64_t> keyword_rank;
  std::string document_id;
  std::vector<std::string> matched_terms;
  std::optional<float> vector_score;
  std::optional<float> keyword_score;
  std::optional<float> normalized_vector_score;
  std::optional<float> normalized_keyword_score;
  uint64_t chunk_id = 0;
  float score = 0;
};

// Rejects NaN, infinities and negatives; zero passes, so a side can be switched off.
bool finite_weight(float weight) {
  return std::isfinite(weight) && weight >= 0.0f;
}

// min-max normalisation of the present, finite scores of one side.
void normalize_side(std::vector<HybridCandidate>& candidates,
                    std::optional<float> HybridCandidate::* score,
                    std::optional<float> HybridCandidate::* normalized) {
  // Starting at +inf and -inf lets the first finite score set both bounds. If no score is present,
  // no candidate reads the resulting range.
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  for (const HybridCandidate& candidate : candidates) {
    const std::optional<float>& value = candidate.*score;
    if (value && std::isfinite(*value)) {
      low = std::min(low, *value);
      high = std::max(high, *value);
    }
  }
  const float range = high - low;
  for (HybridCandidate& candidate : candidates) {
    const std::optional<float>& value = candidate.*score;
    if (value && std::isfinite(*value)) {
      // Example: scores 0.2, 0.6 and 1.0 give a range of 0.8, so 0.6 maps to 0.5. A single score,
      // or all-equal scores, gives a range of 0 and maps to 1.0.
      candidate.*normalized = range > kEpsilon ? (*value - low) / range : 1.0f;
    } else {
      candidate.*normalized = std::nullopt;
    }
  }
}

// Each side is normalised over all merged candidates, and a side missing for a chunk contributes
// 0. Example: with weights 0.7 and 0.3, a normalised vector score of 0.5 and no keyword hit, the
// score is 0.35.
Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates,
                               const HybridFusion& fusion) {
  ORRIMUND_TRY(validate_hybrid_fusion(fusion));
  normalize_side(candidates, &HybridCandidate::vector_score,
                 &HybridCandidate::normalized_vector_score);
  normalize_side(candidates, &HybridCandidate::keyword_score,
                 &HybridCandidate::normalized_keyword_score);
  for (HybridCandidate& candidate : candidates) {
    const float vector_part =
        fusion.vector_weight * candidate.normalized_vector_score.value_or(0.0f);
    const float keyword_part =
        fusion.keyword_weight * candidate.normalized_keyword_score.value_or(0.0f);
    candidate.score = vector_part + keyword_part;
  }
  return {};
}

// Present before absent, smaller first; nullopt when the ranks tie.
std::optional<bool> rank_before(const std::optional<uint64_t>& a,
                                const std::optional<uint64_t>& b) {
  // A candidate with a rank sorts before one without. Two missing ranks, or two equal ranks, give
  // no decision and fall through to the next key.
  if (a.has_value() != b.has_value())
    return a.has_value();
  if (a && *a != *b)
    return *a < *b;
  return std::nullopt;
}

bool hybrid_before(const HybridCandidate& a, const HybridCandidate& b) {
  // total_order_key turns each score into an int so scores compare as integers; the larger key
  // sorts first. Ties go to the better vector rank, then the better keyword rank, then the smaller
  // chunk ID.
  const int32_t ka = total_order_key(a.score);
  const int32_t kb = total_order_key(b.score);
  if (ka != kb)
    return ka > kb;
  if (auto before = rank_before(a.vector_rank, b.vector_rank))
    return *before;
  if (auto before = rank_before(a.keyword_rank, b.keyword_rank))
    return *before;
  return a.chunk_id < b.chunk_id;
}

// Merges both hit lists per chunk, fuses, orders, and keeps `limit` live hits.
Result<std::vector<HybridHit>> fuse(const ExactVectorIndex& index,
                                    const std::vector<SearchHit>& vector_hits,
                                    const std::vector<KeywordHit>& keyword_hits,
                                    const HybridQuery& query) {
  // The map keys candidates by chunk ID, so a chunk in both lists becomes one candidate carrying
  // both sides. The keyword pass writes document_id after the vector pass, so the keyword side's
  // value is the one kept.
  std::map<uint64_t, HybridCandidate> merged;
  for (size_t i = 0; i < vector_hits.size(); ++i) {
    HybridCandidate& candidate = merged[vector_hits[i].chunk_id];
    candidate.chunk_id = vector_hits[i].chunk_id;
    // i + 1 makes ranks 1-based: the first hit has rank 1.
    candidate.vector_rank = i + 1;
    candidate.vector_score = vector_hits[i].score;
    candidate.document_id = vector_hits[i].document_id;
  }
  for (size_t i = 0; i < keyword_hits.size(); ++i) {
    HybridCandidate& candidate = merged[keyword_hits[i].chunk_id];
    candidate.chunk_id = keyword_hits[i].chunk_id;
    candidate.keyword_rank = i + 1;
    candidate.keyword_score = keyword_hits[i].score;
    candidate.document_id = keyword_hits[i].document_id;
    candidate.matched_terms = keyword_hits[i].matched_terms;
  }
  std::vector<HybridCandidate> candidates;
  candidates.reserve(merged.size());
  for (auto& [id, candidate] : merged)
    candidates.push_back(std::move(candidate));
  ORRIMUND_TRY(score_hybrid_candidates(candidates, query.fusion));
  // Chunk IDs are distinct, so hybrid_before never leaves a tie and the result order is fully
  // determined.
  std::stable_sort(candidates.begin(), candidates.end(), hybrid_before);

  std::vector<HybridHit> hits;
  // The cut to `limit` happens before the liveness check. A candidate whose chunk is no longer
  // live is skipped without pulling in a later one. Example: with limit 3 and the second candidate
  // deleted, two hits come back.
  const size_t kept = std::min<size_t>(candidates.size(), query.limit);
  for (size_t i = 0; i < kept; ++i) {
    HybridCandidate& c = candidates[i];
    if (index.live_chunk(c.chunk_id) == nullptr)
      continue;  // dropped, not replaced
    hits.push_back({std::move(c.document_id), c.chunk_id, c.score, c.vector_score, c.keyword_score,
                    c.vector_rank, c.keyword_rank, c.normalized_vector_score,
                    c.normalized_keyword_score, std::move(c.matched_terms)});
  }
  return hits;
}

// Drops BM25 hits with no live row and takes each document ID from the stored row.
std::vector<KeywordHit> to_keyword_hits(const ExactVectorIndex& index,
                                        std::vector<Bm25Hit> bm25_hits) {
  std::vector<KeywordHit> hits;
  hits.reserve(bm25_hits.size());
  for (Bm25Hit& hit : bm25_hits) {
    const StoredChunk* row = index.live_chunk(hit.chunk_id);
    if (row == nullptr)
      continue;
    hits.push_back({row->document_id, hit.chunk_id, hit.score, std::move(hit.matched_terms)});
  }
  return hits;
}

// The steps shared by whole-index and scoped hybrid search: the dimension
// check of the vector side, the empty cases, fusion validation, both sides
// (each skipped when its weight is not positive), and the fusion.
template <typename VectorSide, typename KeywordSide>
Result<std::vector<HybridHit>> run_hybrid(const ExactVectorIndex& index, const HybridQuery& query,
                                          bool empty_scope, VectorSide search_vectors,
                                          KeywordSide search_keywords) {
  // A side runs only when its weight is strictly positive. The dimension check happens before the
  // limit and empty-scope returns, so a wrong-length embedding fails even with limit 0, but only
  // when the vector side is on.
  const bool vector_side = query.fusion.vector_weight > 0.0f;
  const bool keyword_side = query.fusion.keyword_weight > 0.0f;
  if (vector_side && query.embedding.size() != index.dimension()) {
    return std::unexpected(error::DimensionMismatch{index.dimension(), query.embedding.size()});
  }
  if (query.limit == 0 || empty_scope)
    return std::vector<HybridHit>{};
  // Weights are validated only after the empty returns, so limit 0 or an empty scope yields no
  // hits even when the weights are invalid.
  ORRIMUND_TRY(validate_hybrid_fusion(query.fusion));
  std::vector<SearchHit> vector_hits;
  if (vector_side) {
    ORRIMUND_ASSIGN_OR_RETURN(vector_hits, search_vectors());
  }
  std::vector<KeywordHit> keyword_hits;
  if (keyword_side) {
    ORRIMUND_ASSIGN_OR_RETURN(keyword_hits, search_keywords());
  }
  return fuse(index, vector_hits, keyword_hits, query);
}

}  // namespace

// Each weight must be finite and non-negative, and at least one must be positive.
Status validate_hybrid_fusion(const HybridFusion& fusion) {
  if (!finite_weight(fusion.vector_weight)) {
    return std::unexpected(error::InvalidFormat{"vector_weight must be finite and non-negative"});
  }
  if (!finite_weight(fusion.keyword_weight)) {
    return std::unexpected(error::InvalidFormat{"keyword_weight must be finite and non-negative"});
  }
  if (fusion.vector_weight == 0.0f && fusion.keyword_weight == 0.0f) {
    return std::unexpected(
        error::InvalidFormat{"at least one hybrid fusion weight must be greater than zero"});
  }
  return {};
}

// Example: alpha 0.25 gives vector weight 0.25 and keyword weight 0.75. Values outside [0, 1] fail
// and leave the query untouched.
Result<HybridQuery> HybridQuery::try_with_alpha(float alpha) && {
  if (!std::isfinite(alpha) || alpha < 0.0f || alpha > 1.0f) {
    return std::unexpected(error::InvalidQueryParameter{
        "alpha",
        "alpha must be finite and between 0 and 1; use 1 for vector-only or 0 for BM25-only"});
  }
  fusion = {alpha, 1.0f - alpha};
  return std::move(*this);
}

// Passing nullopt clears any filter.
HybridQuery HybridQuery::with_filter(std::optional<Filter> replacement) && {
  filter = std::move(replacement);
  return std::move(*this);
}

Result<std::vector<KeywordHit>> keyword_search(const ExactVectorIndex& index, std::string_view text,
                                               uint64_t limit, const Filter* filter) {
  const std::vector<StoredChunk>& rows = index.corpus().chunks();
  if (limit == 0)
    return std::vector<KeywordHit>{};
  // When the metadata index can answer the filter, its row offsets become the live chunk IDs that
  // BM25 may score. Offsets past the end or on deleted rows are skipped. If no ID is left, the
  // search returns empty without touching BM25.
  std::optional<ChunkIdSet> candidates;
  if (filter != nullptr) {
    ORRIMUND_ASSIGN_OR_RETURN(const std::optional<std::vector<uint64_t>> offsets,
                              index.retrieval().metadata_index().candidate_offsets(*filter));
    if (offsets) {
      std::vector<uint64_t> ids;
      ids.reserve(offsets->size());
      for (uint64_t offset : *offsets) {
        if (offset < rows.size() && !rows[offset].deleted)
          ids.push_back(rows[offset].chunk_id);
      }
      if (ids.empty())
        return std::vector<KeywordHit>{};
      candidates.emplace(ids);
    }
  }
  // Fails here when the retrieval state has no BM25 index; a zero limit returned earlier.
  ORRIMUND_ASSIGN_OR_RETURN(const Bm25Index* bm25, index.retrieval().require_bm25());
  // A filter the index cannot narrow is applied below, so all hits are needed.
  const std::optional<size_t> bm25_limit =
      filter != nullptr && !candidates ? std::nullopt : std::optional<size_t>(limit);
  // With narrowed candidates, the filter already holds for them, but the loop below still
  // re-checks liveness and the filter on each hit.
  std::vector<Bm25Hit> bm25_hits =
      bm25->search_with_limit(text, bm25_limit, candidates ? &*candidates : nullptr);

  std::vector<KeywordHit> hits;
  for (Bm25Hit& hit : bm25_hits) {
    // Stops once `limit` hits are kept. Hits skipped for liveness or the filter do not count
    // toward it.
    if (hits.size() >= limit)
      break;
    const StoredChunk* row = index.live_chunk(hit.chunk_id);
    if (row == nullptr)
      continue;
    if (filter != nullptr) {
      ORRIMUND_ASSIGN_OR_RETURN(const bool matched, matches(*filter, row->metadata));
      if (!matched)
        continue;
    }
    hits.push_back({row->document_id, hit.chunk_id, hit.score, std::move(hit.matched_terms)});
  }
  return hits;
}

Result<std::vector<KeywordHit>> keyword_search_in_candidates(const ExactVectorIndex& index,
                                                             const CandidateScope& scope,
                                                             std::string_view text, uint64_t limit,
                                                             const Filter* filter) {
  // The scope is validated first, so an invalid scope fails even with limit 0 or no members.
  ORRIMUND_TRY(index.corpus().validate_candidate_scope(scope));
  if (limit == 0 || scope.empty())
    return std::vector<KeywordHit>{};
  // The filter is applied by shrinking the scope, so BM25 scores only members that pass it.
  ORRIMUND_ASSIGN_OR_RETURN(const CandidateScope narrowed,
                            index.corpus().filter_candidate_scope(scope, filter));
  ORRIMUND_ASSIGN_OR_RETURN(const Bm25Index* bm25, index.retrieval().require_bm25());
  // BM25 picks the top `limit` within the scope before liveness is checked, so dropped rows can
  // leave fewer than `limit` hits.
  return to_keyword_hits(index, bm25->search_top_k_in_scope(text, limit, narrowed));
}

Result<std::vector<HybridHit>> hybrid_search(const ExactVectorIndex& index,
                                             const HybridQuery& query) {
  // A pointer into the query's optional, valid only while the query lives, which covers both side
  // lambdas.
  const Filter* filter = query.filter ? &*query.filter : nullptr;
  return run_hybrid(
      index, query, /*empty_scope=*/false,
      [&] {
        return index.search_vector_candidates(query.embedding, query.vector_candidates, filter);
      },
      [&] { return keyword_search(index, query.text, query.keyword_candidates, filter); });
}

Result<std::vector<HybridHit>> hybrid_search_in_candidates(const ExactVectorIndex& index,
                                                           const HybridQuery& query,
                                                           const CandidateScope& scope) {
  // Scope errors come before the dimension check, the empty returns and fusion validation in
  // run_hybrid.
  ORRIMUND_TRY(index.corpus().validate_candidate_scope(scope));
  const Filter* filter = query.filter ? &*query.filter : nullptr;
  return run_hybrid(
      index, query, scope.empty(),
      [&] {
        return index.search_vector_in_candidates(scope, query.embedding, query.vector_candidates,
                                                 filter);
      },
      [&] {
        return keyword_search_in_candidates(index, scope, query.text, query.keyword_candidates,
                                            filter);
      });
}

}  // namespace orrimund

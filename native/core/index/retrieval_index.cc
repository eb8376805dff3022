/*
 * Maps retrieval modes to names and back, builds a RetrievalIndex from a configuration, and gives
 * checked access to its optional keyword index. Only the exact spellings "Semantic" and "Hybrid"
 * parse. Any mode other than Semantic is named "Hybrid".
 */
#include "core/index/retrieval_index.h"

namespace orrimund {

std::string_view retrieval_mode_name(RetrievalMode mode) {
  return mode == RetrievalMode::Semantic ? "Semantic" : "Hybrid";
}

std::optional<RetrievalMode> retrieval_mode_from_name(std::string_view name) {
  if (name == "Semantic")
    return RetrievalMode::Semantic;
  if (name == "Hybrid")
    return RetrievalMode::Hybrid;
  return std::nullopt;
}

// Callable only on an rvalue: it consumes the configuration, swaps in the new hybrid settings and
// moves the rest out unchanged.
RetrievalConfiguration RetrievalConfiguration::with_hybrid_configuration(
    HybridConfiguration replacement) && {
  hybrid = std::move(replacement);
  return std::move(*this);
}

Result<RetrievalIndex> RetrievalIndex::create(RetrievalConfiguration configuration) {
  // The empty store for the encoding comes first, so an encoding the store rejects fails creation.
  ORRIMUND_ASSIGN_OR_RETURN(EncodedVectorStore store,
                            EncodedVectorStore::create(configuration.encoding));
  return RetrievalIndex(std::move(store), configuration.dimension,
                        Bm25Index(std::move(configuration.hybrid)), configuration.metric,
                        configuration.encoding);
}

Result<const Bm25Index*> RetrievalIndex::require_bm25() const {
  // A missing keyword index gives RetrievalCapabilityUnavailable("hybrid") rather than a null
  // pointer.
  if (!bm25_)
    return std::unexpected(error::RetrievalCapabilityUnavailable{"hybrid"});
  return &*bm25_;
}

Result<Bm25Index*> RetrievalIndex::require_bm25() {
  if (!bm25_)
    return std::unexpected(error::RetrievalCapabilityUnavailable{"hybrid"});
  return &*bm25_;
}

}  // namespace orrimund

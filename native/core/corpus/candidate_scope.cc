#include "core/corpus/candidate_scope.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"

namespace orrimund {

// ---- CandidateIds ----

CandidateIds::Iterator CandidateIds::begin() const {
  Iterator it;
  it.bitset_ = bitset_;
  if (storage_.empty())
    return it;  // done
  it.done_ = false;
  if (bitset_) {
    it.words_ = storage_.data();
    it.word_count_ = storage_.size();
    it.bits_ = storage_[0];
    it.advance();
  } else {
    it.list_ = storage_.data();
    it.list_end_ = storage_.data() + storage_.size();
    it.current_ = *it.list_;
  }
  return it;
}

void CandidateIds::Iterator::advance() {
  if (!bitset_) {
    if (++list_ == list_end_) {
      done_ = true;
    } else {
      current_ = *list_;
    }
    return;
  }
  while (bits_ == 0) {
    if (++word_ == word_count_) {
      done_ = true;
      return;
    }
    bits_ = words_[word_];
  }
  current_ = uint64_t{word_} * 64 + static_cast<uint64_t>(std::countr_zero(bits_));
  bits_ &= bits_ - 1;  // clear the lowest set bit
}

// ---- CandidateScope ----

CandidateScope CandidateScope::from_sorted_ids(CorpusId corpus_id, GenerationId generation,
                                               std::span<const uint64_t> ids, uint64_t universe) {
  const uint64_t count = ids.size();
  uint64_t words = universe / 64 + (universe % 64 != 0 ? 1 : 0);
  // An ID at or above the universe breaks the precondition; size the bitset
  // by it anyway rather than write outside it.
  if (!ids.empty())
    words = std::max(words, ids.back() / 64 + 1);
  if (count == 0 || words > count) {
    return CandidateScope(std::move(corpus_id), generation, Representation::SortedList,
                          std::vector<uint64_t>(ids.begin(), ids.end()), count);
  }
  std::vector<uint64_t> bits(words, 0);
  for (uint64_t id : ids)
    bits[id / 64] |= uint64_t{1} << (id % 64);
  return CandidateScope(std::move(corpus_id), generation, Representation::Bitset, std::move(bits),
                        count);
}

bool CandidateScope::contains(uint64_t id) const {
  if (representation_ == Representation::SortedList) {
    return std::binary_search(storage_.begin(), storage_.end(), id);
  }
  return id / 64 < storage_.size() && (storage_[id / 64] >> (id % 64) & 1) != 0;
}

// ---- CorpusIndex: candidate scopes ----

namespace {

OrrimundError invalid_member(uint64_t chunk_id, const char* reason) {
  return error::InvalidCandidateScopeChunkId{chunk_id, reason};
}

}  // namespace

Result<CandidateScope> CorpusIndex::candidate_scope(std::span<const uint64_t> ids) const {
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (uint64_t chunk_id : sorted)
    ORRIMUND_TRY(validate_candidate_scope_member(chunk_id));
  return CandidateScope::from_sorted_ids(corpus_id_, generation_, sorted, chunk_id_universe());
}

Status CorpusIndex::validate_candidate_scope(const CandidateScope& scope) const {
  if (scope.corpus_id() == corpus_id_ && scope.generation() == generation_)
    return {};
  return std::unexpected(error::StaleCandidateScope{
      corpus_id_.as_str(), generation_, scope.corpus_id().as_str(), scope.generation()});
}

Result<const StoredChunk*> CorpusIndex::validate_candidate_scope_member(uint64_t chunk_id) const {
  const StoredChunk* row = chunk_row(chunk_id);
  if (row == nullptr) {
    return std::unexpected(invalid_member(chunk_id, "the ID is unavailable in this generation"));
  }
  if (row->deleted) {
    return std::unexpected(
        invalid_member(chunk_id, "the ID is deleted or superseded in this generation"));
  }
  return row;
}

Result<CandidateScope> CorpusIndex::filter_candidate_scope(const CandidateScope& scope,
                                                           const Filter* filter) const {
  ORRIMUND_TRY(validate_candidate_scope(scope));
  if (filter == nullptr)
    return scope;
  std::vector<uint64_t> kept;
  for (uint64_t chunk_id : scope.ids()) {
    ORRIMUND_ASSIGN_OR_RETURN(const StoredChunk* row, validate_candidate_scope_member(chunk_id));
    ORRIMUND_ASSIGN_OR_RETURN(const bool matched, matches(*filter, row->metadata));
    if (matched)
      kept.push_back(chunk_id);
  }
  return CandidateScope::from_sorted_ids(corpus_id_, generation_, kept, chunk_id_universe());
}

Result<std::vector<ChunkIdentity>> CorpusIndex::candidate_scope_identities(
    const CandidateScope& scope) const {
  ORRIMUND_TRY(validate_candidate_scope(scope));
  std::vector<ChunkIdentity> identities;
  identities.reserve(scope.count());
  for (uint64_t chunk_id : scope.ids()) {
    ORRIMUND_ASSIGN_OR_RETURN(const StoredChunk* row, validate_candidate_scope_member(chunk_id));
    auto reverse = chunk_identities_by_id_.find(chunk_id);
    if (reverse == chunk_identities_by_id_.end()) {
      return std::unexpected(
          invalid_member(chunk_id, "the stable external identity is unavailable"));
    }
    const ChunkIdentity& identity = reverse->second;
    auto forward = chunk_identities_.find(identity);
    if (identity.record_id != row->document_id || forward == chunk_identities_.end() ||
        forward->second != chunk_id || record_store_.get(identity.record_id) == nullptr) {
      return std::unexpected(
          invalid_member(chunk_id, "the stable external identity is inconsistent"));
    }
    identities.push_back(identity);
  }
  std::stable_sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

}  // namespace orrimund

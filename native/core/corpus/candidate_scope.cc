/*
 * Iterates a scope's IDs and chooses how to store them. from_sorted_ids keeps a sorted list or a
 * bitset. CandidateIds::begin then reads that storage through a span, and advance() either steps
 * through the list or pops set bits word by word, so IDs come out ascending either way.
 */
#include "core/corpus/candidate_scope.h"

#include <algorithm>
#include <bit>
#include <string>

namespace orrimund {

// ---- CandidateIds ----

CandidateIds::Iterator CandidateIds::begin() const {
  Iterator it;
  it.bitset_ = bitset_;
  // Empty storage yields an iterator already equal to end(), because done_ stays true.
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
  // For example, word_ 2 with bits_ 0b1000 gives 2*64 + 3 = 131. Clearing that bit leaves 0, so
  // the next call moves to word 3.
  current_ = uint64_t{word_} * 64 + static_cast<uint64_t>(std::countr_zero(bits_));
  bits_ &= bits_ - 1;  // clear the lowest set bit
}

// ---- CandidateScope ----

CandidateScope CandidateScope::from_sorted_ids(CorpusId corpus_id, GenerationId generation,
                                               std::span<const uint64_t> ids, uint64_t universe) {
  const uint64_t count = ids.size();
  // Ceiling division: a universe of 130 needs 2 + 1 = 3 words.
  uint64_t words = universe / 64 + (universe % 64 != 0 ? 1 : 0);
  // An ID at or above the universe breaks the precondition; size the bitset
  // by it anyway rather than write outside it.
  if (!ids.empty())
    words = std::max(words, ids.back() / 64 + 1);
  // For example, 2 IDs in a universe of 1000 give 16 words > 2, so a list; 20 IDs give 16 ≤ 20, so
  // a bitset.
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
  // An ID beyond the stored words is not a member.
  return id / 64 < storage_.size() && (storage_[id / 64] >> (id % 64) & 1) != 0;
}

}  // namespace orrimund

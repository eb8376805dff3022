// A candidate scope: an immutable set of internal chunk IDs that confines a
// search, bound to the corpus and generation it was built against. A
// CorpusIndex builds, checks, narrows and lists the scopes of its corpus.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "core/model/identifiers.h"

namespace orrimund {

// The members of a scope in ascending order, whatever the representation.
// Iterating allocates nothing. Valid while its scope is alive.
class CandidateIds {
 public:
  class Iterator {
   public:
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    uint64_t operator*() const { return current_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return it.done_; }

   private:
    friend class CandidateIds;

    // Sorted list: [list_, list_end_). Bitset: words_[word_..word_count_),
    // with `bits_` the not yet visited bits of word_.
    void advance();

    const uint64_t* list_ = nullptr;
    const uint64_t* list_end_ = nullptr;
    const uint64_t* words_ = nullptr;
    size_t word_count_ = 0;
    size_t word_ = 0;
    uint64_t bits_ = 0;
    uint64_t current_ = 0;
    bool bitset_ = false;
    bool done_ = true;
  };

  Iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class CandidateScope;

  CandidateIds(std::span<const uint64_t> storage, bool bitset)
      : storage_(storage), bitset_(bitset) {}

  std::span<const uint64_t> storage_;
  bool bitset_;
};

// Immutable once built; safe to read from several threads.
class CandidateScope {
 public:
  enum class Representation : uint8_t { SortedList, Bitset };

  // Builds a scope from strictly ascending IDs, all below `universe` (the
  // corpus's chunk ID universe). With n IDs and w = ceil(universe / 64)
  // words, keeps the smaller representation: a sorted list when n is 0 or
  // w > n, otherwise a bitset (a tie goes to the bitset).
  // REQUIRES: ids strictly ascending and each < universe.
  static CandidateScope from_sorted_ids(CorpusId corpus_id, GenerationId generation,
                                        std::span<const uint64_t> ids, uint64_t universe);

  const CorpusId& corpus_id() const { return corpus_id_; }
  GenerationId generation() const { return generation_; }
  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  Representation representation() const { return representation_; }
  CandidateIds ids() const {
    return CandidateIds(storage_, representation_ == Representation::Bitset);
  }
  // Membership test: a binary search or one bit.
  bool contains(uint64_t id) const;

  friend bool operator==(const CandidateScope&, const CandidateScope&) = default;

 private:
  CandidateScope(CorpusId corpus_id, GenerationId generation, Representation representation,
                 std::vector<uint64_t> storage, uint64_t count)
      : corpus_id_(std::move(corpus_id)),
        storage_(std::move(storage)),
        count_(count),
        generation_(generation),
        representation_(representation) {}

  CorpusId corpus_id_;
  std::vector<uint64_t> storage_;  // the sorted IDs, or the bitset's words
  uint64_t count_;
  GenerationId generation_;
  Representation representation_;
};

}  // namespace orrimund

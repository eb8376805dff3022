// The order of scored results: score descending by IEEE 754 total order, then
// chunk ID ascending; and a bounded selection of the best candidates.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace orrimund {

// Maps a float to a signed key whose integer order is the IEEE 754 total
// order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline int32_t total_order_key(float value) {
  const int32_t bits = std::bit_cast<int32_t>(value);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Whether (score_a, id_a) ranks before (score_b, id_b).
inline bool ranks_before(float score_a, uint64_t id_a, float score_b, uint64_t id_b) {
  const int32_t a = total_order_key(score_a);
  const int32_t b = total_order_key(score_b);
  return a != b ? a > b : id_a < id_b;
}

struct ScoredCandidate {
  uint64_t chunk_id;
  uint64_t row;
  float score;
};

// Keeps the best `limit` candidates offered, whatever the order of offering.
class ScoredCandidateTopK {
 public:
  explicit ScoredCandidateTopK(size_t limit) : limit_(limit) {
    heap_.reserve(std::min<size_t>(limit, 4096));
  }

  // Whether a candidate with this score could still be kept, without its
  // chunk ID: lets scans skip reading the ID of rows that rank too low.
  bool may_keep(float score) const {
    return heap_.size() < limit_ || total_order_key(score) >= total_order_key(heap_.front().score);
  }
  // The least total_order_key() that may_keep() accepts now: the lowest key
  // while fewer than `limit` are kept. REQUIRES: limit > 0.
  int32_t admission_key() const {
    return heap_.size() < limit_ ? INT32_MIN : total_order_key(heap_.front().score);
  }

  void offer(const ScoredCandidate& candidate) {
    if (heap_.size() < limit_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else if (limit_ > 0 && before(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
  }

  // The kept candidates, best first.
  std::vector<ScoredCandidate> into_sorted() && {
    std::sort(heap_.begin(), heap_.end(), before);
    return std::move(heap_);
  }

 private:
  // The heap's front is the worst kept candidate.
  static bool before(const ScoredCandidate& a, const ScoredCandidate& b) {
    return ranks_before(a.score, a.chunk_id, b.score, b.chunk_id);
  }

  size_t limit_;
  std::vector<ScoredCandidate> heap_;
};

}  // namespace orrimund

#include "core/keyword/bm25_index.h"

#include <algorithm>
#include <cmath>

#include "core/base/saturating.h"
#include "core/model/score_order.h"

namespace orrimund {
namespace {

// The distinct tokens of `text` in ascending byte order.
std::vector<std::string> distinct_terms(Tokenizer& tokenizer, std::string_view text,
                                        const StopWordSet& stop_words) {
  std::vector<std::string> terms;
  tokenizer.tokenize(text, stop_words, terms);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// Per-thread accumulators indexed by chunk ID. A search touches only the
// entries of the chunks it scores and clears exactly those, so it costs in
// proportion to its postings, not to the size of the index.
struct ScoreScratch {
  // Queries of more distinct terms than this record their matches in lists
  // rather than in a bit mask.
  static constexpr size_t kMaxMaskedTerms = 32;
  static constexpr uint32_t kNone = UINT32_MAX;

  // A chunk's running score and its matched query terms: bit t for term t,
  // or bit 0 alone for a long query. No bits: not scored. One array of both
  // halves the cache misses of a large index.
  struct Slot {
    float score = 0.0f;
    uint32_t terms = 0;
  };
  struct Match {
    uint32_t term;
    uint32_t next;
  };
  struct Scored {
    float score;
    uint32_t terms;
    uint64_t chunk;
  };

  std::vector<Slot> slots;
  std::vector<uint64_t> touched;  // the scored chunks, in the order first scored
  // A long query's matches: per chunk, a list through `matches`.
  std::vector<uint32_t> first_match;
  std::vector<uint32_t> last_match;
  std::vector<Match> matches;
  std::vector<Scored> kept;  // the selected chunks

  void ensure(size_t universe, bool long_query) {
    if (slots.size() < universe)
      slots.resize(universe);
    if (long_query && first_match.size() < universe) {
      first_match.resize(universe, kNone);
      last_match.resize(universe, kNone);
    }
  }

  template <bool kLongQuery>
  void add(uint64_t chunk, float contribution, uint32_t term) {
    Slot& slot = slots[chunk];
    if (slot.terms == 0)
      touched.push_back(chunk);
    slot.score = contribution + slot.score;
    if constexpr (kLongQuery) {
      slot.terms = 1;
      const uint32_t index = static_cast<uint32_t>(matches.size());
      matches.push_back({term, kNone});
      if (first_match[chunk] == kNone) {
        first_match[chunk] = index;
      } else {
        matches[last_match[chunk]].next = index;
      }
      last_match[chunk] = index;
    } else {
      slot.terms |= uint32_t{1} << term;
    }
  }

  // Moves the best `limit` scored chunks (all when nullopt) into `kept`,
  // best first, and clears every slot touched.
  void select_and_clear(std::optional<size_t> limit) {
    const auto before = [](const Scored& x, const Scored& y) {
      return ranks_before(x.score, x.chunk, y.score, y.chunk);
    };
    const auto take = [this](uint64_t chunk) {
      Slot& slot = slots[chunk];
      const Scored scored{slot.score, slot.terms, chunk};
      slot = Slot{};
      return scored;
    };
    kept.clear();
    const size_t wanted = limit ? std::min(*limit, touched.size()) : touched.size();
    if (wanted > 0 && wanted <= touched.size() / 8) {
      // A few of many: one pass keeping the best in a heap whose front is
      // the worst kept, so most chunks cost one comparison.
      for (const uint64_t chunk : touched) {
        const Scored scored = take(chunk);
        if (kept.size() < wanted) {
          kept.push_back(scored);
          std::push_heap(kept.begin(), kept.end(), before);
        } else if (before(scored, kept.front())) {
          std::pop_heap(kept.begin(), kept.end(), before);
          kept.back() = scored;
          std::push_heap(kept.begin(), kept.end(), before);
        }
      }
      std::sort_heap(kept.begin(), kept.end(), before);
    } else {
      for (const uint64_t chunk : touched)
        kept.push_back(take(chunk));
      if (wanted < kept.size()) {
        std::nth_element(kept.begin(), kept.begin() + wanted, kept.end(), before);
        kept.resize(wanted);
      }
      std::sort(kept.begin(), kept.end(), before);
    }
  }

  // Clears the match lists of a long query and forgets the touched chunks.
  void finish(bool long_query) {
    if (long_query) {
      for (const uint64_t chunk : touched) {
        first_match[chunk] = kNone;
        last_match[chunk] = kNone;
      }
      matches.clear();
    }
    touched.clear();
  }
};

// This thread's scratch. Not inlined: in a shared library every use of a
// thread_local in the scoring loop would be a call to find it.
[[gnu::noinline]] ScoreScratch& thread_scratch() {
  thread_local ScoreScratch scratch;
  return scratch;
}

}  // namespace

bool bm25_hit_before(const Bm25Hit& a, const Bm25Hit& b) {
  return ranks_before(a.score, a.chunk_id, b.score, b.chunk_id);
}

void Bm25HitTopK::push(Bm25Hit hit) {
  // The heap's front is the worst hit kept.
  if (heap_.size() < k_) {
    heap_.push_back(std::move(hit));
    std::push_heap(heap_.begin(), heap_.end(), bm25_hit_before);
  } else if (k_ > 0 && bm25_hit_before(hit, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), bm25_hit_before);
    heap_.back() = std::move(hit);
    std::push_heap(heap_.begin(), heap_.end(), bm25_hit_before);
  }
}

std::vector<Bm25Hit> Bm25HitTopK::into_sorted_vec() && {
  return std::move(heap_);
}

ChunkIdSet::ChunkIdSet(std::span<const uint64_t> ids) {
  for (uint64_t id : ids) {
    if (id / 64 >= words_.size())
      words_.resize(id / 64 + 1, 0);
    const uint64_t bit = uint64_t{1} << (id % 64);
    if ((words_[id / 64] & bit) == 0)
      ++count_;
    words_[id / 64] |= bit;
  }
}

void Bm25Index::set_active(uint64_t chunk_id, bool active) {
  if (chunk_id / 64 >= active_words_.size())
    active_words_.resize(chunk_id / 64 + 1, 0);
  const uint64_t bit = uint64_t{1} << (chunk_id % 64);
  if (active) {
    active_words_[chunk_id / 64] |= bit;
    ++active_count_;
  } else {
    active_words_[chunk_id / 64] &= ~bit;
    --active_count_;
  }
}

std::optional<uint64_t> Bm25Index::chunk_length(uint64_t chunk_id) const {
  if (chunk_id >= chunk_lengths_.size() || chunk_lengths_[chunk_id] == kNoLength) {
    return std::nullopt;
  }
  return chunk_lengths_[chunk_id];
}

void Bm25Index::forget_active_posting(TermPostings& postings, uint64_t chunk_id) {
  if (std::binary_search(postings.chunk_ids.begin(), postings.chunk_ids.end(), chunk_id)) {
    postings.active_document_frequency = saturating_sub(postings.active_document_frequency, 1);
  }
}

void Bm25Index::add_chunk(uint64_t chunk_id, std::string_view text, bool active) {
  const std::optional<uint64_t> old_length = chunk_length(chunk_id);
  deactivate_chunk(chunk_id);
  if (old_length) {
    chunk_lengths_[chunk_id] = kNoLength;
    // Only a chunk added before can have postings.
    for (auto it = terms_.begin(); it != terms_.end();) {
      TermPostings& postings = it->second;
      auto at = std::lower_bound(postings.chunk_ids.begin(), postings.chunk_ids.end(), chunk_id);
      if (at != postings.chunk_ids.end() && *at == chunk_id) {
        postings.frequencies.erase(postings.frequencies.begin() +
                                   (at - postings.chunk_ids.begin()));
        postings.chunk_ids.erase(at);
      }
      it = postings.chunk_ids.empty() ? terms_.erase(it) : std::next(it);
    }
  }

  std::vector<std::string> tokens;
  tokenizer_.tokenize(text, configuration_.stop_words, tokens);
  const uint64_t token_count = tokens.size();
  std::sort(tokens.begin(), tokens.end());
  for (size_t start = 0; start < tokens.size();) {
    size_t end = start + 1;
    while (end < tokens.size() && tokens[end] == tokens[start])
      ++end;
    auto found = terms_.find(std::string_view(tokens[start]));
    if (found == terms_.end())
      found = terms_.emplace(std::move(tokens[start]), TermPostings{}).first;
    TermPostings& postings = found->second;
    // Keep the list sorted so that a chunk's posting is found by binary
    // search. Chunk IDs arrive in ascending order in practice, so the
    // posting usually goes at the end, where no search is needed.
    const uint32_t frequency = static_cast<uint32_t>(std::min<size_t>(end - start, UINT32_MAX));
    if (postings.chunk_ids.empty() || postings.chunk_ids.back() < chunk_id) {
      postings.chunk_ids.push_back(chunk_id);
      postings.frequencies.push_back(frequency);
    } else {
      auto at = std::lower_bound(postings.chunk_ids.begin(), postings.chunk_ids.end(), chunk_id);
      postings.frequencies.insert(postings.frequencies.begin() + (at - postings.chunk_ids.begin()),
                                  frequency);
      postings.chunk_ids.insert(at, chunk_id);
    }
    if (active)
      ++postings.active_document_frequency;
    start = end;
  }

  if (chunk_id >= chunk_lengths_.size()) {
    chunk_lengths_.resize(std::max<size_t>(chunk_id + 1, chunk_lengths_.size() * 3 / 2), kNoLength);
  }
  chunk_lengths_[chunk_id] = token_count;
  if (active && !is_active(chunk_id)) {
    set_active(chunk_id, true);
    active_total_length_ += token_count;
  }
}

bool Bm25Index::leave_active_set(uint64_t chunk_id) {
  if (!is_active(chunk_id))
    return false;
  set_active(chunk_id, false);
  if (const auto length = chunk_length(chunk_id)) {
    active_total_length_ = saturating_sub(active_total_length_, *length);
  }
  return true;
}

void Bm25Index::deactivate_chunk(uint64_t chunk_id) {
  if (!leave_active_set(chunk_id))
    return;
  for (auto& [term, postings] : terms_)
    forget_active_posting(postings, chunk_id);
}

void Bm25Index::deactivate_chunk(uint64_t chunk_id, std::string_view text) {
  if (!leave_active_set(chunk_id))
    return;
  for (const std::string& term : distinct_terms(tokenizer_, text, configuration_.stop_words)) {
    auto found = terms_.find(std::string_view(term));
    if (found != terms_.end())
      forget_active_posting(found->second, chunk_id);
  }
}

template <typename Member>
std::vector<Bm25Hit> Bm25Index::score(std::string_view query, std::optional<size_t> limit,
                                      const Member& is_member) const {
  if (limit && *limit == 0)
    return {};
  Tokenizer tokenizer;
  const std::vector<std::string> query_terms =
      distinct_terms(tokenizer, query, configuration_.stop_words);
  if (query_terms.empty() || active_count_ == 0)
    return {};
  const float n = static_cast<float>(active_count_);
  const float average_length = static_cast<float>(active_total_length_) / n;
  if (average_length == 0.0f)
    return {};
  const float k1 = configuration_.k1;
  const float b = configuration_.b;

  ScoreScratch& scratch = thread_scratch();
  const bool long_query = query_terms.size() > ScoreScratch::kMaxMaskedTerms;
  scratch.ensure(chunk_lengths_.size(), long_query);
  const auto accumulate = [&]<bool kLongQuery>() {
    for (uint32_t t = 0; t < query_terms.size(); ++t) {
      const auto found = terms_.find(std::string_view(query_terms[t]));
      if (found == terms_.end())
        continue;
      const TermPostings& postings = found->second;
      if (postings.active_document_frequency == 0)
        continue;
      const float df = static_cast<float>(postings.active_document_frequency);
      const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
      for (size_t p = 0; p < postings.chunk_ids.size(); ++p) {
        const uint64_t chunk = postings.chunk_ids[p];
        if (!is_active(chunk) || !is_member(chunk))
          continue;
        if (chunk >= chunk_lengths_.size() || chunk_lengths_[chunk] == kNoLength)
          continue;
        const float tf = static_cast<float>(postings.frequencies[p]);
        const float dl = static_cast<float>(chunk_lengths_[chunk]);
        const float contribution =
            (idf * ((k1 + 1.0f) * tf)) / (k1 * ((1.0f - b) + b * (dl / average_length)) + tf);
        scratch.add<kLongQuery>(chunk, contribution, t);
      }
    }
    scratch.select_and_clear(limit);
    std::vector<Bm25Hit> hits;
    hits.reserve(scratch.kept.size());
    for (const ScoreScratch::Scored& scored : scratch.kept) {
      Bm25Hit hit{scored.chunk, scored.score, {}};
      if constexpr (kLongQuery) {
        for (uint32_t m = scratch.first_match[scored.chunk]; m != ScoreScratch::kNone;
             m = scratch.matches[m].next) {
          hit.matched_terms.push_back(query_terms[scratch.matches[m].term]);
        }
      } else {
        for (uint32_t terms = scored.terms; terms != 0; terms &= terms - 1)
          hit.matched_terms.push_back(query_terms[std::countr_zero(terms)]);
      }
      hits.push_back(std::move(hit));
    }
    return hits;
  };
  std::vector<Bm25Hit> hits =
      long_query ? accumulate.template operator()<true>() : accumulate.template operator()<false>();
  scratch.finish(long_query);
  return hits;
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query,
                                                  std::optional<size_t> limit,
                                                  const ChunkIdSet* candidates) const {
  if (candidates == nullptr)
    return score(query, limit, [](uint64_t) { return true; });
  if (candidates->empty())
    return {};
  return score(query, limit, [candidates](uint64_t id) { return candidates->contains(id); });
}

std::vector<Bm25Hit> Bm25Index::search_top_k_in_scope(std::string_view query, size_t k,
                                                      const CandidateScope& scope) const {
  if (k == 0 || scope.empty())
    return {};
  return score(query, k, [&scope](uint64_t id) { return scope.contains(id); });
}

std::optional<Bm25Index::TermView> Bm25Index::term(std::string_view term) const {
  const auto found = terms_.find(term);
  if (found == terms_.end())
    return std::nullopt;
  TermView view{{}, found->second.active_document_frequency};
  for (size_t i = 0; i < found->second.chunk_ids.size(); ++i) {
    view.postings.emplace_back(found->second.chunk_ids[i], found->second.frequencies[i]);
  }
  return view;
}

uint64_t Bm25Index::estimated_payload_bytes() const {
  uint64_t bytes = 0;
  for (const auto& [term, postings] : terms_) {
    bytes += term.size() + 16 * postings.chunk_ids.size() + 8;
  }
  for (uint64_t length : chunk_lengths_)
    bytes += length == kNoLength ? 0 : 16;
  return bytes + 8 * active_count_;
}

}  // namespace orrimund

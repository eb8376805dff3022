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

// One posting's share of a chunk's score, in single precision and in this
// order of operations; every evaluation uses it, so scores agree bit for bit.
inline float contribution(float idf, float tf, float dl, float average_length, float k1, float b) {
  return (idf * ((k1 + 1.0f) * tf)) / (k1 * ((1.0f - b) + b * (dl / average_length)) + tf);
}

// The same in double precision, for a frequency at least that of a posting
// and a length at most its length. The exact value of the formula grows with
// the frequency and falls with the length, so this bounds every such posting
// up to the rounding of the single-precision form, which the caller's margin
// covers.
inline double contribution_bound(float idf, uint32_t max_frequency, uint32_t min_length,
                                 float average_length, float k1, float b) {
  const double tf = max_frequency;
  const double dl = min_length;
  return (double{idf} * ((double{k1} + 1.0) * tf)) /
         (double{k1} * ((1.0 - double{b}) + double{b} * (dl / double{average_length})) + tf);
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

void Bm25Index::TermPostings::insert(size_t at, uint64_t chunk_id, uint32_t frequency,
                                     uint32_t length) {
  chunk_ids.insert(chunk_ids.begin() + at, chunk_id);
  frequencies.insert(frequencies.begin() + at, frequency);
  lengths.insert(lengths.begin() + at, length);
  max_frequency = std::max(max_frequency, frequency);
  min_length = std::min(min_length, length);
  if (at + 1 == chunk_ids.size() && at % kBlockPostings != 0) {
    // Appended to a started block, the usual case: widen its summary.
    PostingBlock& block = blocks.back();
    block.last_chunk_id = chunk_id;
    block.max_frequency = std::max(block.max_frequency, frequency);
    block.min_length = std::min(block.min_length, length);
    return;
  }
  summarize_from(at);
}

void Bm25Index::TermPostings::erase(size_t at) {
  chunk_ids.erase(chunk_ids.begin() + at);
  frequencies.erase(frequencies.begin() + at);
  lengths.erase(lengths.begin() + at);
  summarize_from(at);
}

void Bm25Index::TermPostings::attach_lengths(std::span<const uint64_t> chunk_lengths) {
  lengths.resize(chunk_ids.size());
  max_frequency = 0;
  min_length = UINT32_MAX;
  for (size_t i = 0; i < chunk_ids.size(); ++i) {
    const uint64_t chunk_id = chunk_ids[i];
    // A missing length reads as the saturated value, which sends scoring to
    // the table, where the chunk is then skipped.
    const uint64_t length =
        chunk_id < chunk_lengths.size() ? chunk_lengths[chunk_id] : Bm25Index::kNoLength;
    lengths[i] = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    max_frequency = std::max(max_frequency, frequencies[i]);
    min_length = std::min(min_length, lengths[i]);
  }
  summarize_from(0);
}

void Bm25Index::TermPostings::summarize_from(size_t from) {
  blocks.resize((chunk_ids.size() + kBlockPostings - 1) / kBlockPostings);
  for (size_t block = from / kBlockPostings; block < blocks.size(); ++block) {
    const size_t begin = block * kBlockPostings;
    const size_t end = std::min(chunk_ids.size(), begin + kBlockPostings);
    PostingBlock summary;
    summary.last_chunk_id = chunk_ids[end - 1];
    for (size_t p = begin; p < end; ++p) {
      summary.max_frequency = std::max(summary.max_frequency, frequencies[p]);
      summary.min_length = std::min(summary.min_length, lengths[p]);
    }
    blocks[block] = summary;
  }
}

bool Bm25Index::posting_length(const TermPostings& postings, size_t at, float& length) const {
  const uint32_t held = postings.lengths[at];
  if (held != UINT32_MAX) {
    length = static_cast<float>(held);
    return true;
  }
  const uint64_t chunk = postings.chunk_ids[at];
  if (chunk >= chunk_lengths_.size() || chunk_lengths_[chunk] == kNoLength)
    return false;
  length = static_cast<float>(chunk_lengths_[chunk]);
  return true;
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
      if (at != postings.chunk_ids.end() && *at == chunk_id)
        postings.erase(at - postings.chunk_ids.begin());
      it = postings.chunk_ids.empty() ? terms_.erase(it) : std::next(it);
    }
  }

  std::vector<std::string> tokens;
  tokenizer_.tokenize(text, configuration_.stop_words, tokens);
  const uint64_t token_count = tokens.size();
  const uint32_t held_length = static_cast<uint32_t>(std::min<uint64_t>(token_count, UINT32_MAX));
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
    const size_t at =
        postings.chunk_ids.empty() || postings.chunk_ids.back() < chunk_id
            ? postings.chunk_ids.size()
            : std::lower_bound(postings.chunk_ids.begin(), postings.chunk_ids.end(), chunk_id) -
                  postings.chunk_ids.begin();
    postings.insert(at, chunk_id, frequency, held_length);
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
                                      Bm25Evaluation evaluation, const Member& is_member) const {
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

  std::vector<ScoredTerm> scored_terms;
  size_t posting_count = 0;
  for (const std::string& term : query_terms) {
    const auto found = terms_.find(std::string_view(term));
    if (found == terms_.end() || found->second.active_document_frequency == 0)
      continue;
    const float df = static_cast<float>(found->second.active_document_frequency);
    const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    scored_terms.push_back({&term, &found->second, idf});
    posting_count += found->second.chunk_ids.size();
  }
  if (scored_terms.empty())
    return {};

  // Pruning pays when few hits are wanted from many postings; it tracks
  // matched terms in a 64-bit mask.
  constexpr size_t kMinPrunedPostings = 4096;
  constexpr size_t kPostingsPerWantedHit = 16;
  const bool prunable = limit && scored_terms.size() <= 64;
  const bool prune =
      prunable && (evaluation == Bm25Evaluation::kPruned ||
                   (evaluation == Bm25Evaluation::kAuto && posting_count >= kMinPrunedPostings &&
                    *limit <= posting_count / kPostingsPerWantedHit));
  if (prune)
    return score_pruned(scored_terms, average_length, *limit, is_member);

  ScoreScratch& scratch = thread_scratch();
  const bool long_query = scored_terms.size() > ScoreScratch::kMaxMaskedTerms;
  scratch.ensure(chunk_lengths_.size(), long_query);
  const auto accumulate = [&]<bool kLongQuery>() {
    for (uint32_t t = 0; t < scored_terms.size(); ++t) {
      const TermPostings& postings = *scored_terms[t].postings;
      const float idf = scored_terms[t].idf;
      for (size_t p = 0; p < postings.chunk_ids.size(); ++p) {
        const uint64_t chunk = postings.chunk_ids[p];
        float dl;
        if (!is_active(chunk) || !is_member(chunk) || !posting_length(postings, p, dl))
          continue;
        const float tf = static_cast<float>(postings.frequencies[p]);
        scratch.add<kLongQuery>(chunk, contribution(idf, tf, dl, average_length, k1, b), t);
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
          hit.matched_terms.push_back(*scored_terms[scratch.matches[m].term].text);
        }
      } else {
        for (uint32_t terms = scored.terms; terms != 0; terms &= terms - 1)
          hit.matched_terms.push_back(*scored_terms[std::countr_zero(terms)].text);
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

template <typename Member>
std::vector<Bm25Hit> Bm25Index::score_pruned(std::span<const ScoredTerm> terms,
                                             float average_length, size_t k,
                                             const Member& is_member) const {
  const float k1 = configuration_.k1;
  const float b = configuration_.b;
  const size_t m = terms.size();
  // Above the worst rounding of a single-precision contribution (about a
  // dozen roundings of 2^-24 each) and of a sum of m of them.
  const double margin = 1.0 + 1e-5 + static_cast<double>(m) * 0x1p-22;
  constexpr uint64_t kEnd = UINT64_MAX;

  struct Cursor {
    const TermPostings* postings;
    size_t position = 0;
    size_t block = 0;
    double bound = 0;  // of any posting of the term
    float idf = 0;
    uint32_t term = 0;  // position in `terms`
    uint64_t chunk() const {
      return position < postings->chunk_ids.size() ? postings->chunk_ids[position] : kEnd;
    }
  };
  std::vector<Cursor> cursors(m);
  for (uint32_t t = 0; t < m; ++t) {
    const TermPostings& postings = *terms[t].postings;
    cursors[t].postings = &postings;
    cursors[t].idf = terms[t].idf;
    cursors[t].term = t;
    cursors[t].bound = contribution_bound(terms[t].idf, postings.max_frequency, postings.min_length,
                                          average_length, k1, b);
  }
  // Weakest first: a prefix whose bounds sum below the worst kept score
  // cannot make a chunk on its own, so only chunks of the other (essential)
  // terms are visited and these are looked up.
  std::sort(cursors.begin(), cursors.end(),
            [](const Cursor& x, const Cursor& y) { return x.bound < y.bound; });
  std::vector<double> prefix_bound(m);
  std::vector<uint32_t> cursor_of_term(m);
  for (size_t i = 0; i < m; ++i) {
    prefix_bound[i] = (i == 0 ? 0.0 : prefix_bound[i - 1]) + cursors[i].bound;
    cursor_of_term[cursors[i].term] = static_cast<uint32_t>(i);
  }
  std::vector<float> contributions(m);

  struct Kept {
    float score;
    uint64_t chunk;
    uint64_t terms;  // bit t for terms[t]
  };
  const auto before = [](const Kept& x, const Kept& y) {
    return ranks_before(x.score, x.chunk, y.score, y.chunk);
  };
  std::vector<Kept> kept;  // a heap whose front is the worst kept
  kept.reserve(std::min<size_t>(k, 4096));
  // Chunks come in ascending ID order, so a chunk that can at best tie the
  // worst kept score ranks after it: `<=` prunes exactly.
  const auto hopeless = [&](double upper) {
    return kept.size() == k && upper * margin <= static_cast<double>(kept.front().score);
  };

  size_t essential = 0;
  while (true) {
    while (essential < m && hopeless(prefix_bound[essential]))
      ++essential;
    if (essential == m)
      break;
    if (essential + 1 == m && kept.size() == k) {
      // One essential term left, the usual state once the kept scores have
      // risen: every chunk to score comes from its postings, so a block
      // that cannot reach the worst kept score with the help of every other
      // term is passed over whole.
      Cursor& only = cursors[essential];
      const TermPostings& postings = *only.postings;
      const double others = essential == 0 ? 0.0 : prefix_bound[essential - 1];
      while (only.position < postings.chunk_ids.size()) {
        const size_t block = only.position / kBlockPostings;
        const PostingBlock& summary = postings.blocks[block];
        if (!hopeless(others + contribution_bound(only.idf, summary.max_frequency,
                                                  summary.min_length, average_length, k1, b))) {
          break;
        }
        only.position = std::min(postings.chunk_ids.size(), (block + 1) * kBlockPostings);
      }
    }
    uint64_t chunk = kEnd;
    for (size_t i = essential; i < m; ++i)
      chunk = std::min(chunk, cursors[i].chunk());
    if (chunk == kEnd)
      break;

    bool candidate = is_active(chunk) && is_member(chunk);
    double upper = essential == 0 ? 0.0 : prefix_bound[essential - 1];
    uint64_t matched = 0;
    for (size_t i = essential; i < m; ++i) {
      Cursor& cursor = cursors[i];
      if (cursor.chunk() != chunk)
        continue;
      float dl;
      if (candidate && posting_length(*cursor.postings, cursor.position, dl)) {
        const float tf = static_cast<float>(cursor.postings->frequencies[cursor.position]);
        contributions[i] = contribution(cursor.idf, tf, dl, average_length, k1, b);
        upper += contributions[i];
        matched |= uint64_t{1} << cursor.term;
      } else {
        candidate = false;
      }
      ++cursor.position;
    }
    if (!candidate || hopeless(upper))
      continue;

    // The other terms, strongest first, each narrowed to the block that
    // could hold the chunk before it is searched.
    for (size_t i = essential; i-- > 0 && candidate;) {
      Cursor& cursor = cursors[i];
      const TermPostings& postings = *cursor.postings;
      upper -= cursor.bound;
      cursor.block = std::max(cursor.block, cursor.position / kBlockPostings);
      while (cursor.block < postings.blocks.size() &&
             postings.blocks[cursor.block].last_chunk_id < chunk) {
        ++cursor.block;
      }
      if (cursor.block == postings.blocks.size()) {
        cursor.position = postings.chunk_ids.size();
        candidate = !hopeless(upper);
        continue;
      }
      const PostingBlock& block = postings.blocks[cursor.block];
      if (hopeless(upper + contribution_bound(cursor.idf, block.max_frequency, block.min_length,
                                              average_length, k1, b))) {
        candidate = false;
        break;
      }
      const size_t begin = std::max(cursor.position, cursor.block * kBlockPostings);
      const size_t end = std::min(postings.chunk_ids.size(), (cursor.block + 1) * kBlockPostings);
      cursor.position = std::lower_bound(postings.chunk_ids.begin() + begin,
                                         postings.chunk_ids.begin() + end, chunk) -
                        postings.chunk_ids.begin();
      float dl;
      if (cursor.chunk() == chunk && posting_length(postings, cursor.position, dl)) {
        const float tf = static_cast<float>(postings.frequencies[cursor.position]);
        contributions[i] = contribution(cursor.idf, tf, dl, average_length, k1, b);
        upper += contributions[i];
        matched |= uint64_t{1} << cursor.term;
      }
    }
    if (!candidate)
      continue;

    // The score summed exactly as the full evaluation sums it.
    float score = 0.0f;
    for (uint64_t bits = matched; bits != 0; bits &= bits - 1)
      score = contributions[cursor_of_term[std::countr_zero(bits)]] + score;
    const Kept offered{score, chunk, matched};
    if (kept.size() < k) {
      kept.push_back(offered);
      std::push_heap(kept.begin(), kept.end(), before);
    } else if (before(offered, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.back() = offered;
      std::push_heap(kept.begin(), kept.end(), before);
    }
  }

  std::sort_heap(kept.begin(), kept.end(), before);
  std::vector<Bm25Hit> hits;
  hits.reserve(kept.size());
  for (const Kept& hit : kept) {
    Bm25Hit& out = hits.emplace_back(Bm25Hit{hit.chunk, hit.score, {}});
    for (uint64_t bits = hit.terms; bits != 0; bits &= bits - 1)
      out.matched_terms.push_back(*terms[std::countr_zero(bits)].text);
  }
  return hits;
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query,
                                                  std::optional<size_t> limit,
                                                  const ChunkIdSet* candidates,
                                                  Bm25Evaluation evaluation) const {
  if (candidates == nullptr)
    return score(query, limit, evaluation, [](uint64_t) { return true; });
  if (candidates->empty())
    return {};
  return score(query, limit, evaluation,
               [candidates](uint64_t id) { return candidates->contains(id); });
}

std::vector<Bm25Hit> Bm25Index::search_top_k_in_scope(std::string_view query, size_t k,
                                                      const CandidateScope& scope,
                                                      Bm25Evaluation evaluation) const {
  if (k == 0 || scope.empty())
    return {};
  return score(query, k, evaluation, [&scope](uint64_t id) { return scope.contains(id); });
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

// BM25 keyword index over chunk texts, keyed by internal chunk ID. Scores are
// summed in single precision with a fixed order of operations (ascending
// query term), so they are bit-identical from run to run and independent of
// hashing and of how a search is evaluated.
//
// A search with a small limit is evaluated document at a time with dynamic
// pruning (MaxScore, with per-block bounds): a chunk is skipped only when an
// upper bound of its score, held in double precision with a margin above
// the rounding of the single-precision sum, cannot reach the limit's worst
// kept score. Results, scores and ties are those of the full evaluation.
//
// Thread safety: searches are const and may run concurrently; add_chunk and
// deactivate_chunk need exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/keyword/tokenizer.h"

namespace orrimund {

struct StoredChunk;

struct HybridConfiguration {
  StopWordSet stop_words;
  float k1 = 1.2f;
  float b = 0.75f;
};

struct Bm25Hit {
  uint64_t chunk_id = 0;
  float score = 0;
  std::vector<std::string> matched_terms;  // distinct, ascending byte order

  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// Score descending by IEEE total order, then chunk ID ascending.
bool bm25_hit_before(const Bm25Hit& a, const Bm25Hit& b);

// Keeps the best k hits offered (by bm25_hit_before), in O(log k) per offer.
class Bm25HitTopK {
 public:
  explicit Bm25HitTopK(size_t k) : k_(k) {}
  void push(Bm25Hit hit);
  // The kept hits in no particular order.
  std::vector<Bm25Hit> into_sorted_vec() &&;

 private:
  size_t k_;
  std::vector<Bm25Hit> heap_;  // max-heap of the worst kept hit
};

// A set of chunk IDs with constant-time membership (one bit per ID up to the
// largest member).
class ChunkIdSet {
 public:
  ChunkIdSet() = default;
  explicit ChunkIdSet(std::span<const uint64_t> ids);
  bool contains(uint64_t id) const {
    return id / 64 < words_.size() && (words_[id / 64] >> (id % 64) & 1) != 0;
  }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<uint64_t> words_;
  uint64_t count_ = 0;
};

class PersistedBm25Index;

// How a search is evaluated. kAuto prunes when the limit is small beside the
// postings to walk; the others force one way, for tests and benchmarks.
enum class Bm25Evaluation { kAuto, kExhaustive, kPruned };

class Bm25Index {
 public:
  explicit Bm25Index(HybridConfiguration configuration)
      : configuration_(std::move(configuration)) {}

  // Indexes `text` under `chunk_id`, replacing whatever the chunk had.
  void add_chunk(uint64_t chunk_id, std::string_view text, bool active);

  // Takes the chunk out of scoring; its postings and length stay. An ID that
  // is not active is ignored. This form visits every term.
  void deactivate_chunk(uint64_t chunk_id);
  // The same, visiting only the terms of `text`.
  // REQUIRES: text is the text last added for chunk_id.
  void deactivate_chunk(uint64_t chunk_id, std::string_view text);

  // Hits best first: at most `limit` when given (0 gives none); only chunks
  // in `candidates` when given (an empty set gives none).
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<size_t> limit,
                                         const ChunkIdSet* candidates,
                                         Bm25Evaluation evaluation = Bm25Evaluation::kAuto) const;
  // The best k hits among the scope's members. Staleness is the caller's
  // concern.
  std::vector<Bm25Hit> search_top_k_in_scope(
      std::string_view query, size_t k, const CandidateScope& scope,
      Bm25Evaluation evaluation = Bm25Evaluation::kAuto) const;

  const HybridConfiguration& configuration() const { return configuration_; }
  uint64_t active_chunk_count() const { return active_count_; }
  uint64_t active_total_length() const { return active_total_length_; }
  size_t term_count() const { return terms_.size(); }
  // The token count of a chunk, if it was ever added.
  std::optional<uint64_t> chunk_length(uint64_t chunk_id) const;
  bool is_active(uint64_t chunk_id) const {
    return chunk_id / 64 < active_words_.size() &&
           (active_words_[chunk_id / 64] >> (chunk_id % 64) & 1) != 0;
  }
  // Postings of a term in insertion order as (chunk ID, frequency), and the
  // number of them whose chunk is active; nothing for an unknown term.
  struct TermView {
    std::vector<std::pair<uint64_t, uint64_t>> postings;
    uint64_t active_document_frequency;
  };
  std::optional<TermView> term(std::string_view term) const;

  // Over all terms, term bytes + 16 per posting + 8; plus 16 per chunk length
  // and 8 per active chunk.
  uint64_t estimated_payload_bytes() const;

 private:
  // The stored form is copied out and rebuilt member by member
  // (bm25_payload.cc), without re-tokenizing.
  friend PersistedBm25Index to_persisted(const Bm25Index& index);
  friend Result<Bm25Index> from_persisted(HybridConfiguration configuration,
                                          const PersistedBm25Index& persisted);
  // The same file read and written without the stored form in between.
  friend Result<std::string> to_payload_bytes(const Bm25Index& index);
  friend std::optional<Bm25Index> from_canonical_payload_bytes(HybridConfiguration configuration,
                                                               std::string_view bytes);
  friend Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                                   std::span<const StoredChunk> chunks);

  // What a block of postings can score at most: its largest frequency and
  // its shortest chunk. Derived in memory, never stored.
  struct PostingBlock {
    uint64_t last_chunk_id = 0;
    uint32_t max_frequency = 0;
    uint32_t min_length = UINT32_MAX;
  };
  static constexpr size_t kBlockPostings = 64;
  // A term's postings in ascending chunk ID order, with each chunk's token
  // count beside its frequency so that scoring a posting reads no other
  // table. Lengths of 2^32 - 1 and more are held as 2^32 - 1 (and looked up
  // in chunk_lengths_ when scored).
  struct TermPostings {
    std::vector<uint64_t> chunk_ids;
    std::vector<uint32_t> frequencies;
    std::vector<uint32_t> lengths;
    std::vector<PostingBlock> blocks;  // one per kBlockPostings postings
    // Bounds over all postings ever held since the last full summary; a
    // removal leaves them loose, which only weakens pruning.
    uint32_t max_frequency = 0;
    uint32_t min_length = UINT32_MAX;
    uint64_t active_document_frequency = 0;

    void insert(size_t at, uint64_t chunk_id, uint32_t frequency, uint32_t length);
    void erase(size_t at);
    // Fills `lengths` from the length table (by chunk ID) and summarises
    // every block.
    void attach_lengths(std::span<const uint64_t> chunk_lengths);
    // Recomputes the summaries of the block holding posting `from` and of
    // every block after it.
    void summarize_from(size_t from);
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using Terms = std::unordered_map<std::string, TermPostings, StringHash, std::equal_to<>>;
  static constexpr uint64_t kNoLength = UINT64_MAX;

  template <typename Member>
  std::vector<Bm25Hit> score(std::string_view query, std::optional<size_t> limit,
                             Bm25Evaluation evaluation, const Member& is_member) const;
  // A query term that has active postings, with its idf.
  struct ScoredTerm {
    const std::string* text;
    const TermPostings* postings;
    float idf;
  };
  // Document-at-a-time top-k over `terms` (in ascending byte order); see the
  // file comment.
  template <typename Member>
  std::vector<Bm25Hit> score_pruned(std::span<const ScoredTerm> terms, float average_length,
                                    size_t k, const Member& is_member) const;
  // A posting's chunk length as scored; false when the chunk has none.
  bool posting_length(const TermPostings& postings, size_t at, float& length) const;
  void set_active(uint64_t chunk_id, bool active);
  // Clears the active flag and takes the chunk's length out of the total;
  // false when the chunk was not active. Document frequencies are the
  // caller's to adjust.
  bool leave_active_set(uint64_t chunk_id);
  // Decrements the document frequency of `postings` if it holds the chunk.
  static void forget_active_posting(TermPostings& postings, uint64_t chunk_id);

  HybridConfiguration configuration_;
  Terms terms_;
  std::vector<uint64_t> chunk_lengths_;  // by chunk ID; kNoLength when absent
  std::vector<uint64_t> active_words_;   // bitset by chunk ID
  uint64_t active_count_ = 0;
  uint64_t active_total_length_ = 0;
  Tokenizer tokenizer_;  // for add_chunk, which has exclusive access
};

}  // namespace orrimund

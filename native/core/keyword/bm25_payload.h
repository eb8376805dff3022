// bm25.bin: the inverted index of a Bm25Index, so that loading an index does
// not re-tokenize every chunk. Little-endian, version 1:
//
//   "OMBM", u32 version, u32 term count,
//   per term (ascending bytes): u32 length, UTF-8 bytes, u32 posting count,
//                               postings (u64 chunk ID, u32 frequency) by ID,
//   u32 length count, (u64 chunk ID, u32 token count) by ID,
//   u32 active count, u64 chunk IDs ascending.
//
// The BM25 parameters, document frequencies and the total active length are
// not stored: a loaded index gets the standard parameters and recomputes the
// rest. Every fault is InvalidFormat.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/keyword/bm25_index.h"
#include "core/model/types.h"

namespace orrimund {

// The stored form of a Bm25Index: every term's postings, every known chunk
// length and the active chunks, each level in ascending order without
// repeats. Kept in flat arrays, so the number of allocations does not grow
// with the number of terms or postings.
class PersistedBm25Index {
 public:
  struct Posting {
    uint64_t chunk_id = 0;
    uint64_t term_frequency = 0;
    friend bool operator==(const Posting&, const Posting&) = default;
  };
  struct ChunkLength {
    uint64_t chunk_id = 0;
    uint64_t token_count = 0;
    friend bool operator==(const ChunkLength&, const ChunkLength&) = default;
  };

  // Collects records in any order, repeats included, and orders them on
  // build(): the last record of a term replaces earlier ones, and so does
  // the last posting of a chunk within a term's record and the last length
  // of a chunk. Records that arrive in order are taken over without sorting.
  class Builder {
   public:
    // Capacity hints.
    void reserve(size_t terms, size_t postings, size_t lengths = 0, size_t active = 0);
    // Starts a term's record; the postings added next belong to it.
    void begin_term(std::string_view term);
    // REQUIRES: begin_term has been called.
    void add_posting(uint64_t chunk_id, uint64_t term_frequency);
    // add_posting for each pair of the two lists in turn, in one step.
    // REQUIRES: begin_term has been called; the lists are equally long.
    void add_postings(std::span<const uint64_t> chunk_ids,
                      std::span<const uint32_t> term_frequencies);
    void add_chunk_length(uint64_t chunk_id, uint64_t token_count);
    void add_active_chunk(uint64_t chunk_id);

    PersistedBm25Index build() &&;

   private:
    struct RawTerm {
      size_t text_begin;
      size_t text_end;
      size_t postings_begin;
      size_t postings_end;
    };

    std::string text_;
    std::vector<RawTerm> terms_;
    std::vector<Posting> postings_;
    std::vector<ChunkLength> lengths_;
    std::vector<uint64_t> active_;
    bool terms_ordered_ = true;     // each term above the one before
    bool postings_ordered_ = true;  // within every term, each chunk above the one before
    bool lengths_ordered_ = true;
    bool active_ordered_ = true;
  };

  PersistedBm25Index() = default;

  size_t term_count() const { return terms_.size(); }
  // REQUIRES: i < term_count(). Terms ascend with i.
  std::string_view term(size_t i) const;
  std::span<const Posting> postings(size_t i) const;
  std::span<const ChunkLength> chunk_lengths() const { return chunk_lengths_; }
  std::span<const uint64_t> active_chunks() const { return active_chunks_; }
  // The length of a chunk, or nullopt when none is stored. O(log n).
  std::optional<uint64_t> chunk_length(uint64_t chunk_id) const;

  // Stops at the first fault: an active chunk without a length; then, term
  // by term, an empty term, and posting by posting a zero frequency or a
  // chunk without a length.
  Status validate() const;

  // Equal terms with equal postings, lengths and active chunks: the layout
  // is canonical, so comparing the arrays compares the contents.
  friend bool operator==(const PersistedBm25Index&, const PersistedBm25Index&) = default;

 private:
  struct Term {
    size_t text_end;      // in terms_text_; a term starts where the one before ends
    size_t postings_end;  // in postings_; likewise
    friend bool operator==(const Term&, const Term&) = default;
  };

  std::string terms_text_;
  std::vector<Term> terms_;
  std::vector<Posting> postings_;
  std::vector<ChunkLength> chunk_lengths_;
  std::vector<uint64_t> active_chunks_;
};

// A copy of the index's state. Cannot fail.
PersistedBm25Index to_persisted(const Bm25Index& index);

// Validates `persisted`, then builds the live index from it directly (no
// tokenizing): postings by ascending chunk ID, document frequencies and the
// total active length recomputed. Frequencies above the live index's u32
// are held at its maximum, as add_chunk does. Also fails when a chunk ID is
// too large for the index's tables, which are indexed by chunk ID.
Result<Bm25Index> from_persisted(HybridConfiguration configuration,
                                 const PersistedBm25Index& persisted);

// Validates, then writes the file. Fails with "... does not fit in u32"
// when a count, length or value is too large for its field.
Result<std::string> to_payload_bytes(const PersistedBm25Index& persisted);

// The file of a live index, written without the stored form in between:
// the same bytes and errors as to_payload_bytes(to_persisted(index)).
Result<std::string> to_payload_bytes(const Bm25Index& index);

// Reads a file and validates what it read. Repeats are resolved as by
// PersistedBm25Index::Builder. Counts in the file never reserve more
// storage than the remaining bytes could hold.
Result<PersistedBm25Index> from_payload_bytes(std::string_view bytes);

// The live index of a file in the form this code writes (terms, postings,
// lengths and active chunks each strictly ascending, nothing faulty, chunk
// IDs about as dense as internal IDs are), read without the stored form in
// between: the same index as from_persisted of from_payload_bytes. nullopt
// for any other file, which those two then read or report.
std::optional<Bm25Index> from_canonical_payload_bytes(HybridConfiguration configuration,
                                                      std::string_view bytes);

// The load-time check against the decoded chunks: every active chunk must be
// a chunk that is not deleted, and every chunk with a length must be a
// chunk. A deleted chunk may keep postings and a length, and a live chunk
// need not be active.
Status validate_bm25_state_matches_chunks(const PersistedBm25Index& persisted,
                                          std::span<const StoredChunk> chunks);
Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                          std::span<const StoredChunk> chunks);

}  // namespace orrimund

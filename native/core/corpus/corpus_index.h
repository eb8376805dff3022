// The canonical corpus: records, the chunk rows derived from them, and the
// two-way mapping between a chunk's stable identity (record ID, chunk key)
// and the dense internal chunk ID that search structures know it by. A
// generation counter moves on every change, so candidate scopes built
// against an older state are detected.
//
// The exact vector index embeds one CorpusIndex as its record state and
// writes it through the building blocks below (tombstone_record_rows,
// append_chunk_row, ...), interleaving its own vector, keyword and metadata
// structures. A graph-only database uses upsert() directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/corpus/record_store.h"
#include "core/model/identifiers.h"
#include "core/model/metadata.h"
#include "core/model/record.h"
#include "core/model/types.h"

namespace orrimund {

class Filter;

// One chunk offered with a record to a standalone corpus.
struct CorpusChunkInput {
  ChunkKey chunk_key;
  std::string text;
  MetadataMap metadata;
};

// A corpus as stored: what a reader has decoded, before any check.
struct CorpusParts {
  CorpusId corpus_id;
  GenerationId generation = 0;
  RecordStore record_store;
  std::vector<StoredChunk> chunks;  // in offset order, deleted rows included
  std::vector<std::pair<ChunkIdentity, uint64_t>> chunk_identities;  // in stored order
};

// Byte estimates of the parts a corpus owns; the exact vector index adds
// these to its own.
struct CorpusSizeEstimate {
  uint64_t chunk_ids = 0;         // 8 per row
  uint64_t document_ids = 0;      // document_id bytes of all rows
  uint64_t texts = 0;             // text bytes of all rows
  uint64_t metadata = 0;          // metadata estimates of all rows
  uint64_t tombstones = 0;        // 1 per row
  uint64_t versions = 0;          // 8 per row
  uint64_t offsets = 0;           // 8 per active offset + 16 per chunk_offsets slot
  uint64_t record_store = 0;      // RecordStore::estimated_payload_bytes
  uint64_t chunk_identities = 0;  // 2 x sum of (record ID + chunk key bytes + 8), saturating

  friend bool operator==(const CorpusSizeEstimate&, const CorpusSizeEstimate&) = default;
};

// What the size estimate charges one chunk row, its vector aside: fixed
// widths for the chunk ID, tombstone flag and version, and the row's own
// document ID, text and metadata. The one formula behind both the corpus's
// size estimate and its chunk statistics.
struct ChunkRowEstimate {
  static constexpr uint64_t kChunkIdBytes = 8;
  static constexpr uint64_t kTombstoneBytes = 1;
  static constexpr uint64_t kVersionBytes = 8;

  uint64_t document_id = 0;  // document_id bytes
  uint64_t text = 0;         // text bytes
  uint64_t metadata = 0;     // MetadataMap::estimated_payload_bytes

  static ChunkRowEstimate of(const StoredChunk& row);
  // Every part, the fixed widths included.
  uint64_t total() const;
};

// Not thread-safe: one writer, or any number of readers, at a time.
class CorpusIndex {
 public:
  using ForwardIdentityMap = std::map<ChunkIdentity, uint64_t, ChunkIdentityLess>;
  using ReverseIdentityMap = std::map<uint64_t, ChunkIdentity>;
  using RecordVersions = std::map<std::string, uint64_t, std::less<>>;

  // Which stored form the identity pairs of from_parts come from; only the
  // message for a repeated identity differs.
  enum class IdentitySource : uint8_t {
    CorpusSnapshot,  // "canonical corpus repeats chunk identity r/k"
    RecordPayload,   // "canonical record payload repeats chunk identity r/k"
  };

  // ---- Construction ----

  // An empty corpus: generation 0, next chunk ID 0; the record store gets a
  // copy of the corpus ID.
  explicit CorpusIndex(CorpusId corpus_id);

  // Rebuilds a stored corpus: inserts the identity pairs in order (a repeated
  // identity fails with InvalidFormat; a later pair for the same ID replaces
  // the reverse entry and is caught by validate), derives the offset tables,
  // versions and next chunk ID from the rows, then runs validate(). The
  // stored generation is kept. Identifier rules are not re-applied.
  static Result<CorpusIndex> from_parts(CorpusParts parts,
                                        IdentitySource source = IdentitySource::CorpusSnapshot);

  // ---- Record writes ----

  // Replaces the record and all its chunks; returns the new internal chunk
  // IDs in input order. Each row's metadata is projected_metadata with the
  // chunk's own metadata inserted over it. Fails, changing nothing, when a
  // record value is not canonical or two chunks share a key.
  Result<std::vector<uint64_t>> upsert(Record record, const MetadataMap& projected_metadata,
                                       std::vector<CorpusChunkInput> chunks);

  // The steps of upsert, for writers that keep further structures in step
  // (the exact vector index). Each keeps the corpus's own invariants; the
  // caller runs them in upsert's order after all of its checks.

  // Fails with InvalidIdentity (kind "ChunkKey") naming the first key that
  // repeats an earlier one. `Chunk` is any type with a ChunkKey `chunk_key`.
  template <typename Chunk>
  static Status check_distinct_chunk_keys(std::span<const Chunk> chunks);
  // The version the next write of this record gets: one more than the last
  // (saturating), or 1 for a record never written.
  uint64_t next_record_version(std::string_view record_id) const;
  // Marks every live row whose document_id is `document_id` deleted and drops
  // them from the active offsets. Returns their offsets, ascending. Costs
  // O(rows of that record + active rows after the first of them).
  std::vector<uint64_t> tombstone_record_rows(std::string_view document_id);
  // Removes the forward entries of the record's identities and their reverse
  // entries. Rows, offsets and the record itself are untouched.
  void remove_chunk_identities_for_record(const RecordId& record_id);
  // Appends one live row under the next internal chunk ID, maps the identity
  // (record_id, chunk_key) to it both ways, and returns the ID. The row's
  // offset is the row count before the call.
  uint64_t append_chunk_row(const RecordId& record_id, ChunkKey chunk_key, std::string text,
                            MetadataMap metadata, uint64_t version);
  void set_record_version(std::string_view record_id, uint64_t version);
  // Access for storing and removing records. The store's corpus ID cannot
  // change; records stored through it must be valid.
  RecordStore& mutable_record_store() { return record_store_; }
  // generation + 1, saturating at the largest value.
  void advance_generation();

  // Replaces the rows by `rows` (the live rows kept by a compaction, in their
  // old order) and rebuilds the offset tables: chunk_offsets gets exactly
  // (largest chunk ID + 1) slots, or none, and every row is active. Identities,
  // records, versions, next chunk ID and generation are unchanged.
  // REQUIRES: no row deleted; chunk IDs distinct and within the current
  // chunk ID universe.
  void install_compacted_rows(std::vector<StoredChunk> rows);

  // ---- Reads ----

  std::optional<uint64_t> chunk_id_for_identity(const ChunkIdentity& identity) const;
  // Element i is the live row of ids[i], or nullptr when the ID is outside
  // the table, unmapped, maps outside the rows, or its row is deleted. Order
  // and duplicates are kept. Pointers are invalidated by the next write.
  std::vector<const StoredChunk*> hydrate_chunks(std::span<const uint64_t> ids) const;
  // Element i is the record of ids[i], or nullptr.
  std::vector<const Record*> hydrate_records(std::span<const RecordId> ids) const;
  // The row an internal ID maps to, deleted or not; nullptr when the ID is
  // outside the table, unmapped, or maps outside the rows.
  const StoredChunk* chunk_row(uint64_t chunk_id) const;
  std::optional<uint64_t> offset_of(uint64_t chunk_id) const;

  // Structural check, stopping at the first fault: the record store's corpus
  // ID, RecordStore::validate, then every identity in order (distinct IDs,
  // record present, ID mapped to a live row of that record, reverse entry
  // matching), then equal forward and reverse sizes. Faults other than the
  // record store's are InvalidFormat.
  Status validate() const;

  // Recomputes chunk_offsets, active_offsets, record versions, the per-record
  // live rows and next_chunk_id from the rows. Fails with InvalidFormat when
  // a row's chunk ID is too large for the offset table to be allocated; the
  // derived state is then incomplete and the corpus must be discarded.
  Status rebuild_offsets_and_versions();

  CorpusSizeEstimate size_estimate() const;

  // The record count, the generation, and the rows split into live and
  // tombstoned ones, each row charged ChunkRowEstimate plus
  // `vector_row_bytes` (what the caller's vector store holds per row; 0
  // without vectors). One pass over the rows, without allocating.
  ChunkStats chunk_stats(uint64_t vector_row_bytes = 0) const;

  // ---- Candidate scopes ----

  // A scope of the current generation over `ids` (any order, duplicates
  // allowed). Every ID must name a live row: the smallest that does not
  // fails with InvalidCandidateScopeChunkId.
  Result<CandidateScope> candidate_scope(std::span<const uint64_t> ids) const;
  // StaleCandidateScope unless the scope's corpus ID and generation are this
  // corpus's current ones.
  Status validate_candidate_scope(const CandidateScope& scope) const;
  // The live row of one member, or InvalidCandidateScopeChunkId ("the ID is
  // unavailable in this generation" before "the ID is deleted or superseded
  // in this generation").
  Result<const StoredChunk*> validate_candidate_scope_member(uint64_t chunk_id) const;
  // Without a filter (nullptr), a copy of the scope, members unchecked. With
  // one, the members whose live rows match it; a member check or filter
  // error aborts the call.
  Result<CandidateScope> filter_candidate_scope(const CandidateScope& scope,
                                                const Filter* filter) const;
  // The identities of the scope's members, ordered by identity.
  Result<std::vector<ChunkIdentity>> candidate_scope_identities(const CandidateScope& scope) const;

  // ---- Accessors ----

  const CorpusId& corpus_id() const { return corpus_id_; }
  const RecordStore& record_store() const { return record_store_; }
  const std::vector<StoredChunk>& chunks() const { return chunks_; }
  // The number of chunk_offsets slots: one more than the largest ID ever
  // mapped. The ID universe of candidate scopes.
  uint64_t chunk_id_universe() const { return chunk_offsets_.size(); }
  const std::vector<uint64_t>& active_offsets() const { return active_offsets_; }
  GenerationId generation() const { return generation_; }
  const ForwardIdentityMap& chunk_identities() const { return chunk_identities_; }
  const ReverseIdentityMap& chunk_identities_by_id() const { return chunk_identities_by_id_; }
  uint64_t next_chunk_id() const { return next_chunk_id_; }
  const RecordVersions& record_versions() const { return record_versions_; }

 private:
  // chunk_offsets_ slot value of an ID that maps to no row.
  static constexpr uint64_t kNoOffset = UINT64_MAX;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using LiveRows =
      std::unordered_map<std::string, std::vector<uint64_t>, StringHash, std::equal_to<>>;

  CorpusIndex(CorpusId corpus_id, RecordStore record_store, std::vector<StoredChunk> chunks,
              GenerationId generation);

  static Status report_repeated_chunk_key(const ChunkKey& key);

  // Grows chunk_offsets_ to cover `chunk_id` and maps it to `offset`.
  void map_chunk_id(uint64_t chunk_id, uint64_t offset);
  // Recomputes chunk_offsets_, active_offsets_ and live_rows_ from chunks_.
  Status rebuild_offset_tables();

  CorpusId corpus_id_;
  RecordStore record_store_;
  std::vector<StoredChunk> chunks_;
  std::vector<uint64_t> chunk_offsets_;   // by chunk ID: row offset, or kNoOffset
  std::vector<uint64_t> active_offsets_;  // offsets of live rows, ascending
  GenerationId generation_ = 0;
  ForwardIdentityMap chunk_identities_;
  ReverseIdentityMap chunk_identities_by_id_;
  uint64_t next_chunk_id_ = 0;
  RecordVersions record_versions_;
  // document_id -> offsets of its live rows, ascending. Derived from the
  // rows, so a record's rows are found without scanning the whole table.
  LiveRows live_rows_;
};

template <typename Chunk>
Status CorpusIndex::check_distinct_chunk_keys(std::span<const Chunk> chunks) {
  // Pairwise for the usual handful of chunks, hashed beyond that.
  constexpr size_t kPairwiseLimit = 16;
  if (chunks.size() <= kPairwiseLimit) {
    for (size_t i = 1; i < chunks.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (chunks[j].chunk_key == chunks[i].chunk_key) {
          return report_repeated_chunk_key(chunks[i].chunk_key);
        }
      }
    }
    return {};
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    if (!seen.insert(chunk.chunk_key.as_str()).second) {
      return report_repeated_chunk_key(chunk.chunk_key);
    }
  }
  return {};
}

}  // namespace orrimund

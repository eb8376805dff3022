/*
 * Keeps the canonical corpus. Chunk rows sit in an append-only vector, and each row is reached by
 * its dense internal chunk ID through an ID-indexed offset table. A forward and a reverse map tie
 * each (record ID, chunk key) identity to that ID. A write tombstones the record's old rows, drops
 * its identities, appends fresh rows under new IDs with a bumped per-record version, stores the
 * record and advances the generation. Loading runs from_parts, then rebuild_offsets_and_versions,
 * then validate, deriving offsets, active offsets, per-document live rows, versions and the next
 * chunk ID from the stored rows. Candidate scopes carry the corpus ID and generation, so any write
 * makes older scopes stale.
 */
#include "core/corpus/corpus_index.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/base/saturating.h"
#include "core/filter/filter.h"

namespace orrimund {
namespace {

// Renders an identity as "record/key" for error messages, e.g. record "r1" with key "k2" gives
// "r1/k2".
std::string identity_text(const ChunkIdentity& identity) {
  return identity.record_id.as_str() + "/" + identity.chunk_key.as_str();
}

// Removes `offsets` (ascending, all present) from `active` (ascending),
// keeping the order of the rest. Only the tail from the first removed offset
// on is touched.
void remove_sorted(std::vector<uint64_t>& active, const std::vector<uint64_t>& offsets) {
  // With nothing to remove, `active` is left as it is, even when it is empty.
  if (offsets.empty())
    return;
  // `out` starts at the first element not below the smallest removed offset; everything before it
  // is never rewritten. For active {1,3,5,7} and offsets {3,7}, `out` starts at 3.
  auto out = std::lower_bound(active.begin(), active.end(), offsets.front());
  size_t next = 0;
  // Two-pointer pass: `next` skips removed offsets below the current element, a match is dropped,
  // and anything else is compacted down to `out`. Tracing {1,3,5,7} minus {3,7}: 3 is dropped, 5
  // is written where 3 was, and 7 is dropped.
  for (auto in = out; in != active.end(); ++in) {
    while (next < offsets.size() && offsets[next] < *in)
      ++next;
    if (next < offsets.size() && offsets[next] == *in) {
      ++next;
      continue;
    }
    *out++ = *in;
  }
  // Cuts the leftover tail; the example ends as {1,5}.
  active.erase(out, active.end());
}

}  // namespace

// corpus_id_ is declared before record_store_, so it copies the parameter before the parameter is
// moved into the store.
CorpusIndex::CorpusIndex(CorpusId corpus_id)
    : corpus_id_(corpus_id), record_store_(std::move(corpus_id)) {}

// Takes the rows as stored; offsets, versions, live rows and the next ID stay empty until
// rebuild_offsets_and_versions runs.
CorpusIndex::CorpusIndex(CorpusId corpus_id, RecordStore record_store,
                         std::vector<StoredChunk> chunks, GenerationId generation)
    : corpus_id_(std::move(corpus_id)),
      record_store_(std::move(record_store)),
      chunks_(std::move(chunks)),
      generation_(generation) {}

Result<CorpusIndex> CorpusIndex::from_parts(CorpusParts parts, IdentitySource source) {
  CorpusIndex corpus(std::move(parts.corpus_id), std::move(parts.record_store),
                     std::move(parts.chunks), parts.generation);
  const std::string_view repeats = source == IdentitySource::CorpusSnapshot
                                       ? "canonical corpus repeats chunk identity "
                                       : "canonical record payload repeats chunk identity ";
  // Stored pairs come in identity order, usually with ascending IDs too, so
  // appending at the end is tried first: O(1) per pair instead of a search.
  ForwardIdentityMap& forward = corpus.chunk_identities_;
  ReverseIdentityMap& reverse = corpus.chunk_identities_by_id_;
  // A key that sorts after the current last key cannot already be present, so the hinted emplace
  // at the end always inserts. Any other key goes through try_emplace, which reports an existing
  // identity as not inserted.
  for (auto& [identity, chunk_id] : parts.chunk_identities) {
    const bool after_last =
        forward.empty() || ChunkIdentityLess()(std::prev(forward.end())->first, identity);
    const bool inserted = after_last
                              ? (forward.emplace_hint(forward.end(), identity, chunk_id), true)
                              : forward.try_emplace(identity, chunk_id).second;
    // The first repeated identity aborts the load, and the partly built corpus is dropped.
    if (!inserted) {
      return invalid_format(std::string(repeats) + identity_text(identity));
    }
    // insert_or_assign lets a later pair with an already seen ID overwrite the reverse entry. Two
    // forward entries then share that ID, which validate reports.
    if (reverse.empty() || std::prev(reverse.end())->first < chunk_id) {
      reverse.emplace_hint(reverse.end(), chunk_id, std::move(identity));
    } else {
      reverse.insert_or_assign(chunk_id, std::move(identity));
    }
  }
  // Must precede validate, which resolves every ID through chunk_offsets_ via chunk_row.
  ORRIMUND_TRY(corpus.rebuild_offsets_and_versions());
  ORRIMUND_TRY(corpus.validate());
  return corpus;
}

// ---- Record writes ----

Result<std::vector<uint64_t>> CorpusIndex::upsert(Record record,
                                                  const MetadataMap& projected_metadata,
                                                  std::vector<CorpusChunkInput> chunks) {
  // Both checks run before any mutation, so a failure leaves the corpus unchanged.
  ORRIMUND_TRY(record.validate());
  ORRIMUND_TRY(check_distinct_chunk_keys(std::span<const CorpusChunkInput>(chunks)));

  // A record last written at version 3 gets 4; a record never written gets 1.
  const uint64_t version = next_record_version(record.id.as_str());
  // Old rows and identities go first, so a reused chunk key maps to its new ID and the superseded
  // rows leave the active offsets.
  tombstone_record_rows(record.id.as_str());
  remove_chunk_identities_for_record(record.id);
  std::vector<uint64_t> chunk_ids;
  chunk_ids.reserve(chunks.size());
  for (CorpusChunkInput& chunk : chunks) {
    // The chunk's entries win: projected {lang: en, src: a} with chunk {src: b} gives {lang: en,
    // src: b}.
    MetadataMap metadata = projected_metadata;
    for (const MetadataMap::Entry& entry : chunk.metadata) {
      metadata.insert_or_assign(entry.first, entry.second);
    }
    chunk_ids.push_back(append_chunk_row(record.id, std::move(chunk.chunk_key),
                                         std::move(chunk.text), std::move(metadata), version));
  }
  set_record_version(record.id.as_str(), version);
  record_store_.upsert_validated(std::move(record));
  // Runs last; the new generation makes scopes built before this write stale.
  advance_generation();
  return chunk_ids;
}

Status CorpusIndex::report_repeated_chunk_key(const ChunkKey& key) {
  return std::unexpected(error::InvalidIdentity{identifier_rules::ChunkKey::kKind, key.as_str(),
                                                "must be unique within one record generation"});
}

uint64_t CorpusIndex::next_record_version(std::string_view record_id) const {
  auto it = record_versions_.find(record_id);
  // Saturates instead of wrapping back to 0.
  return it == record_versions_.end() ? 1 : saturating_add(it->second, 1);
}

// Returns empty when the document has no live rows. The offsets are ascending because they were
// appended in offset order, which remove_sorted relies on.
std::vector<uint64_t> CorpusIndex::tombstone_record_rows(std::string_view document_id) {
  auto it = live_rows_.find(document_id);
  if (it == live_rows_.end())
    return {};
  std::vector<uint64_t> offsets = std::move(it->second);
  live_rows_.erase(it);
  for (uint64_t offset : offsets)
    chunks_[offset].deleted = true;
  remove_sorted(active_offsets_, offsets);
  return offsets;
}

void CorpusIndex::remove_chunk_identities_for_record(const RecordId& record_id) {
  // The forward and reverse maps are inverses in every corpus this class
  // builds or accepts, so the record's reverse entries are exactly those its
  // forward entries point to.
  auto [first, last] = chunk_identities_.equal_range(record_id);
  // Iterators stay valid in this loop because the forward range is erased only afterwards. The
  // record_id test leaves alone a reverse entry that names another record.
  for (auto it = first; it != last; ++it) {
    auto reverse = chunk_identities_by_id_.find(it->second);
    if (reverse != chunk_identities_by_id_.end() && reverse->second.record_id == record_id) {
      chunk_identities_by_id_.erase(reverse);
    }
  }
  chunk_identities_.erase(first, last);
}

// New slots are filled with kNoOffset, so skipped IDs stay unmapped: a table of 4 slots mapping ID
// 6 grows to 7 slots, with slots 4 and 5 unmapped.
void CorpusIndex::map_chunk_id(uint64_t chunk_id, uint64_t offset) {
  // IDs stay far below the table's size limit: rebuild refuses rows beyond
  // it, and each write adds one.
  if (chunk_id >= chunk_offsets_.size())
    chunk_offsets_.resize(chunk_id + 1, kNoOffset);
  chunk_offsets_[chunk_id] = offset;
}

uint64_t CorpusIndex::append_chunk_row(const RecordId& record_id, ChunkKey chunk_key,
                                       std::string text, MetadataMap metadata, uint64_t version) {
  // The offset is read before the push at the end, so it equals the new row's index.
  const uint64_t offset = chunks_.size();
  const uint64_t chunk_id = next_chunk_id_;
  next_chunk_id_ = saturating_add(next_chunk_id_, 1);
  map_chunk_id(chunk_id, offset);
  ChunkIdentity identity{record_id, std::move(chunk_key)};
  // insert_or_assign replaces any earlier mapping of this identity; upsert clears the record's
  // identities beforehand.
  chunk_identities_.insert_or_assign(identity, chunk_id);
  chunk_identities_by_id_.insert_or_assign(chunk_id, std::move(identity));
  // The new offset exceeds every existing one, so active_offsets_ stays ascending.
  active_offsets_.push_back(offset);
  live_rows_[record_id.as_str()].push_back(offset);
  chunks_.push_back(StoredChunk{chunk_id, record_id.as_str(), std::move(text), std::move(metadata),
                                /*deleted=*/false, version});
  return chunk_id;
}

void CorpusIndex::set_record_version(std::string_view record_id, uint64_t version) {
  // The transparent comparator allows lookup by string_view, so a string key is built only for a
  // record not yet present.
  auto it = record_versions_.find(record_id);
  if (it == record_versions_.end()) {
    record_versions_.emplace(std::string(record_id), version);
  } else {
    it->second = version;
  }
}

void CorpusIndex::advance_generation() {
  generation_ = saturating_add(generation_, 1);
}

void CorpusIndex::install_compacted_rows(std::vector<StoredChunk> rows) {
  // The new table has exactly one slot past the largest surviving ID. next_chunk_id_ is not
  // touched, so later appends still draw IDs above every ID issued before.
  chunks_ = std::move(rows);
  // Cannot fail: every ID already had a slot in the old table.
  (void)rebuild_offset_tables();
}

// ---- Reads ----

std::optional<uint64_t> CorpusIndex::chunk_id_for_identity(const ChunkIdentity& identity) const {
  auto it = chunk_identities_.find(identity);
  if (it == chunk_identities_.end())
    return std::nullopt;
  return it->second;
}

std::optional<uint64_t> CorpusIndex::offset_of(uint64_t chunk_id) const {
  // kNoOffset marks a slot that maps to no row.
  if (chunk_id >= chunk_offsets_.size() || chunk_offsets_[chunk_id] == kNoOffset) {
    return std::nullopt;
  }
  return chunk_offsets_[chunk_id];
}

const StoredChunk* CorpusIndex::chunk_row(uint64_t chunk_id) const {
  const std::optional<uint64_t> offset = offset_of(chunk_id);
  // Also rejects a mapped offset that lies past the end of the rows.
  return offset && *offset < chunks_.size() ? &chunks_[*offset] : nullptr;
}

std::vector<const StoredChunk*> CorpusIndex::hydrate_chunks(std::span<const uint64_t> ids) const {
  std::vector<const StoredChunk*> rows;
  rows.reserve(ids.size());
  for (uint64_t chunk_id : ids) {
    const StoredChunk* row = chunk_row(chunk_id);
    // A deleted row yields nullptr just like a missing one, so element positions stay aligned with
    // `ids`.
    rows.push_back(row != nullptr && !row->deleted ? row : nullptr);
  }
  return rows;
}

std::vector<const Record*> CorpusIndex::hydrate_records(std::span<const RecordId> ids) const {
  std::vector<const Record*> records;
  records.reserve(ids.size());
  for (const RecordId& id : ids)
    records.push_back(record_store_.get(id));
  return records;
}

Status CorpusIndex::validate() const {
  if (corpus_id_ != record_store_.corpus_id()) {
    return invalid_format("canonical record corpus does not match the index corpus");
  }
  ORRIMUND_TRY(record_store_.validate());
  // IDs within the offset table are marked in a bitmap; others, which fail
  // below anyway unless repeated first, in a set.
  std::vector<bool> seen_in_table(chunk_offsets_.size());
  std::unordered_set<uint64_t> seen_elsewhere;
  // Identities are ordered by record, so consecutive ones share its lookup.
  const RecordId* last_record = nullptr;
  for (const auto& [identity, chunk_id] : chunk_identities_) {
    bool repeated;
    if (chunk_id < seen_in_table.size()) {
      repeated = seen_in_table[chunk_id];
      seen_in_table[chunk_id] = true;
    } else {
      repeated = !seen_elsewhere.insert(chunk_id).second;
    }
    if (repeated) {
      return invalid_format("multiple external chunk identities resolve to internal chunk ID " +
                            std::to_string(chunk_id));
    }
    // last_record points at a map key, which std::map never moves. For identities r1/a, r1/b, r2/a
    // the store is asked once for r1 and once for r2.
    const bool same_record = last_record != nullptr && *last_record == identity.record_id;
    if (!same_record && record_store_.get(identity.record_id) == nullptr) {
      return invalid_format("chunk identity " + identity_text(identity) +
                            " references a missing canonical record");
    }
    const StoredChunk* row = chunk_row(chunk_id);
    if (row == nullptr) {
      return invalid_format("chunk identity " + identity_text(identity) +
                            " references unavailable internal chunk ID " +
                            std::to_string(chunk_id));
    }
    // The row can be a tombstone, or it can be a live row of another document.
    if (row->deleted || row->document_id != identity.record_id.as_str()) {
      return invalid_format("chunk identity " + identity_text(identity) +
                            " does not resolve to its active canonical record");
    }
    auto reverse = chunk_identities_by_id_.find(chunk_id);
    if (reverse == chunk_identities_by_id_.end() || reverse->second != identity) {
      return invalid_format("reverse identity mapping is missing for internal chunk ID " +
                            std::to_string(chunk_id));
    }
    last_record = &identity.record_id;
  }
  // Each forward entry has its own ID with a matching reverse entry, so equal sizes rule out stray
  // reverse entries.
  if (chunk_identities_.size() != chunk_identities_by_id_.size()) {
    return invalid_format("forward and reverse chunk identity mapping sizes differ");
  }
  return {};
}

Status CorpusIndex::rebuild_offsets_and_versions() {
  record_versions_.clear();
  // The next ID is one past the largest ID of any row, deleted rows included, so rows with IDs 0,
  // 5 and 2 give 6.
  next_chunk_id_ = 0;
  // A record's rows are mostly adjacent: reuse the entry of the row before.
  RecordVersions::iterator last = record_versions_.end();
  for (const StoredChunk& row : chunks_) {
    next_chunk_id_ = std::max(next_chunk_id_, saturating_add(row.chunk_id, 1));
    if (last == record_versions_.end() || last->first != row.document_id) {
      // try_emplace returns the existing entry when a document's rows are not adjacent; the max
      // below then keeps its largest version, deleted rows included.
      last = record_versions_.try_emplace(row.document_id, row.version).first;
    }
    last->second = std::max(last->second, row.version);
  }
  return rebuild_offset_tables();
}

Status CorpusIndex::rebuild_offset_tables() {
  chunk_offsets_.clear();
  active_offsets_.clear();
  live_rows_.clear();

  // Size the table once, refusing an ID whose slot cannot exist: the table
  // is indexed by ID, so a stored ID near the top of the range would
  // otherwise wrap the size or exhaust memory.
  uint64_t universe = 0;
  // `largest` remembers the row holding the largest ID, for the message. For IDs 3, 9, 9 the
  // universe is 10 and `largest` is offset 1, since the second 9 is not at or above 10. Without
  // rows the universe is 0 and the table stays empty.
  size_t largest = 0;
  for (size_t offset = 0; offset < chunks_.size(); ++offset) {
    if (chunks_[offset].chunk_id >= universe) {
      universe = saturating_add(chunks_[offset].chunk_id, 1);
      largest = offset;
    }
  }
  const auto too_large = [&] {
    return invalid_format("internal chunk ID " + std::to_string(chunks_[largest].chunk_id) +
                          " of chunk " + std::to_string(largest) + " is too large to map");
  };
  // UINT64_MAX here means the saturating add reached the top. On failure the three tables are left
  // cleared.
  if (universe == UINT64_MAX || universe > chunk_offsets_.max_size())
    return too_large();
  try {
    chunk_offsets_.assign(universe, kNoOffset);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }

  std::vector<uint64_t>* last_live_rows = nullptr;
  const std::string* last_document = nullptr;
  for (size_t offset = 0; offset < chunks_.size(); ++offset) {
    const StoredChunk& row = chunks_[offset];
    // If two rows share an ID, the later row's offset wins.
    chunk_offsets_[row.chunk_id] = offset;
    if (!row.deleted) {
      active_offsets_.push_back(offset);
      // A record's live rows are mostly adjacent: reuse the row before's list.
      if (last_document == nullptr || *last_document != row.document_id) {
        // References to unordered_map values survive rehashing, so the cached list stays valid
        // while other documents are added.
        last_live_rows = &live_rows_[row.document_id];
        last_document = &row.document_id;
      }
      last_live_rows->push_back(offset);
    }
  }
  return {};
}

ChunkRowEstimate ChunkRowEstimate::of(const StoredChunk& row) {
  return {row.document_id.size(), row.text.size(), row.metadata.estimated_payload_bytes()};
}

uint64_t ChunkRowEstimate::total() const {
  // The fixed widths add up to 17 bytes, so a row with a 4-byte document ID, 100 bytes of text and
  // 20 metadata bytes totals 141.
  uint64_t sum = kChunkIdBytes + kTombstoneBytes + kVersionBytes;
  for (uint64_t part : {document_id, text, metadata})
    sum = saturating_add(sum, part);
  return sum;
}

CorpusSizeEstimate CorpusIndex::size_estimate() const {
  CorpusSizeEstimate estimate;
  const uint64_t rows = chunks_.size();
  estimate.chunk_ids = ChunkRowEstimate::kChunkIdBytes * rows;
  estimate.tombstones = ChunkRowEstimate::kTombstoneBytes * rows;
  estimate.versions = ChunkRowEstimate::kVersionBytes * rows;
  for (const StoredChunk& row : chunks_) {
    const ChunkRowEstimate row_estimate = ChunkRowEstimate::of(row);
    estimate.document_ids += row_estimate.document_id;
    estimate.texts += row_estimate.text;
    estimate.metadata += row_estimate.metadata;
  }
  estimate.offsets = 8 * uint64_t{active_offsets_.size()} + 16 * uint64_t{chunk_offsets_.size()};
  estimate.record_store = record_store_.estimated_payload_bytes();
  uint64_t identities = 0;
  for (const auto& [identity, chunk_id] : chunk_identities_) {
    identities += identity.record_id.byte_length() + identity.chunk_key.byte_length() + 8;
  }
  // Doubled because each identity is held by both the forward and the reverse map.
  estimate.chunk_identities = saturating_mul(2, identities);
  return estimate;
}

ChunkStats CorpusIndex::chunk_stats(uint64_t vector_row_bytes) const {
  ChunkStats stats;
  stats.records = record_store_.size();
  stats.generation = generation_;
  for (const StoredChunk& row : chunks_) {
    // Each row is charged its own estimate plus the caller's per-row vector bytes, saturating.
    const uint64_t bytes = saturating_add(ChunkRowEstimate::of(row).total(), vector_row_bytes);
    if (row.deleted) {
      ++stats.dead_chunks;
      stats.dead_bytes = saturating_add(stats.dead_bytes, bytes);
    } else {
      ++stats.live_chunks;
      stats.live_bytes = saturating_add(stats.live_bytes, bytes);
    }
  }
  return stats;
}

// ---- Candidate scopes ----

namespace {

OrrimundError invalid_member(uint64_t chunk_id, const char* reason) {
  return error::InvalidCandidateScopeChunkId{chunk_id, reason};
}

}  // namespace

Result<CandidateScope> CorpusIndex::candidate_scope(std::span<const uint64_t> ids) const {
  // Sorting and deduplicating makes validation stop at the smallest bad ID and gives
  // from_sorted_ids distinct ascending IDs: {7,2,7} becomes {2,7}.
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (uint64_t chunk_id : sorted)
    ORRIMUND_TRY(validate_candidate_scope_member(chunk_id));
  return CandidateScope::from_sorted_ids(corpus_id_, generation_, sorted, chunk_id_universe());
}

Status CorpusIndex::validate_candidate_scope(const CandidateScope& scope) const {
  // A scope passes only when both its corpus ID and its generation match the current ones.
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
  // Without a filter the scope is returned as it is, and its members are not checked.
  if (filter == nullptr)
    return scope;
  std::vector<uint64_t> kept;
  // Walks the scope's IDs in order, so `kept` keeps that order. A member that is no longer live,
  // or a filter error, ends the call.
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
    // Each member must be live, have a reverse entry whose record matches the row's document, map
    // back to the same ID, and name a stored record.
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
  // Orders the identities and drops repeats, so the result follows identity order rather than ID
  // order.
  std::stable_sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

}  // namespace orrimund

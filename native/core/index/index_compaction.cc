// ExactVectorIndex::compact: drops tombstoned rows and rebuilds everything
// keyed by row offset.
#include <string>

#include "core/index/exact_vector_index.h"

namespace orrimund {

// Returns sizes before and after. The byte figures come from size_estimate(), so the reclaimed
// count is an estimate and is clamped at zero.
Result<CompactionReport> ExactVectorIndex::compact() {
  CompactionReport report;
  report.chunks_before = total_chunk_count();
  report.estimated_bytes_before = size_estimate().total();
  // With nothing tombstoned, nothing is rebuilt and the generation is not advanced, so existing
  // candidate scopes stay valid.
  if (tombstoned_chunk_count() == 0) {
    report.chunks_after = report.chunks_before;
    report.estimated_bytes_after = report.estimated_bytes_before;
    return report;
  }

  // Build every replacement before installing any, so a failure changes
  // nothing.
  const std::vector<uint64_t> live = corpus_.active_offsets();
  ORRIMUND_ASSIGN_OR_RETURN(EncodedVectorStore store, retrieval_.store().select_rows(live, dimension()));
  const std::vector<StoredChunk>& old_rows = corpus_.chunks();
  for (uint64_t offset : live) {
    if (offset >= old_rows.size()) {
      return std::unexpected(error::InvalidFormat{
          "active chunk offset " + std::to_string(offset) +
          " is unavailable during compaction; reload the index from its last saved snapshot "
          "before retrying"});
    }
  }
  // The new rows are numbered densely in live order. Row i of the rebuilt chunk list, metadata
  // index and BM25 index is the chunk that sat at live[i].
  std::vector<StoredChunk> rows;
  rows.reserve(live.size());
  for (uint64_t offset : live)
    rows.push_back(old_rows[offset]);

  // BM25 is rebuilt only if the index had one, and it keeps the old configuration. An index
  // without BM25 stays without it.
  std::optional<Bm25Index> bm25;
  if (retrieval_.bm25())
    bm25.emplace(retrieval_.bm25()->configuration());
  MetadataFilterIndex metadata_index;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    metadata_index.insert(row, rows[row].metadata);
    if (bm25)
      bm25->add_chunk(rows[row].chunk_id, rows[row].text, true);
  }

  // Installation happens only after every build step has succeeded. The generation advances last,
  // so scopes holding pre-compaction offsets are refused as stale.
  retrieval_.store() = std::move(store);
  corpus_.install_compacted_rows(std::move(rows));
  retrieval_.metadata_index() = std::move(metadata_index);
  retrieval_.bm25() = std::move(bm25);
  corpus_.advance_generation();

  report.chunks_after = total_chunk_count();
  report.chunks_removed = report.chunks_before - report.chunks_after;
  report.estimated_bytes_after = size_estimate().total();
  // If the estimate did not shrink, for example 900 bytes before and 950 after, zero is reported
  // instead of an underflowed difference.
  report.estimated_bytes_reclaimed =
      report.estimated_bytes_before > report.estimated_bytes_after
          ? report.estimated_bytes_before - report.estimated_bytes_after
          : 0;
  return report;
}

}  // namespace orrimund

// Core values to Python objects: the dictionaries that hits, reports and
// added documents become, and the lists of chunk IDs. Failures raise the
// Python exception (as nanobind::python_error). All functions require the
// interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/index/hybrid_search.h"
#include "core/model/metadata.h"
#include "core/model/types.h"

namespace orrimund::python {

// A list of ints, in order.
nanobind::list chunk_ids_to_py(const std::vector<uint64_t>& chunk_ids);

// {"id": document_id, "chunk_ids": chunk_ids_to_py(chunk_ids)}, one entry of
// the result of Index.add.
nanobind::dict added_document_to_py(std::string_view document_id,
                                    const std::vector<uint64_t>& chunk_ids);

// A new dict in ascending key order. TimestampMillis values become
// orrimund_graph.graph_types.TimestampMillis(millis), importing the module
// for each one; import and call errors propagate.
nanobind::dict metadata_to_py(const MetadataMap& metadata);

// {"chunk_id", "document_id", "text", "metadata", "score",
//  "trace": {"vector_score"}}. Raises OrrimundError when `chunk` is null.
nanobind::dict search_hit_to_py(const SearchHit& hit, const StoredChunk* chunk);

// One list of search_hit_to_py dictionaries per query of a batch, each hit
// with the chunk chunk_of(chunk ID) returns.
template <typename ChunkOf>
nanobind::list search_hit_lists_to_py(const std::vector<std::vector<SearchHit>>& lists,
                                      ChunkOf&& chunk_of) {
  nanobind::list result;
  for (const std::vector<SearchHit>& hits : lists) {
    nanobind::list converted;
    for (const SearchHit& hit : hits)
      converted.append(search_hit_to_py(hit, chunk_of(hit.chunk_id)));
    result.append(converted);
  }
  return result;
}

// {"chunk_id", "document_id", "text", "metadata", "score", "matched_terms"}.
// Raises OrrimundError when `chunk` is null.
nanobind::dict keyword_hit_to_py(const KeywordHit& hit, const StoredChunk* chunk);

// {"chunk_id", "document_id", "text", "metadata", "score", "vector_score",
//  "keyword_score", "matched_terms", "trace": hybrid_trace_to_py(hit, alpha)}.
// Raises OrrimundError when `chunk` is null.
nanobind::dict hybrid_hit_to_py(const HybridHit& hit, const StoredChunk* chunk, double alpha);

// {"alpha", "vector_rank", "keyword_rank", "normalized_vector_score",
//  "normalized_keyword_score", "matched_terms"}; absent values are None.
// `alpha` is the caller's value, reported unrounded.
nanobind::dict hybrid_trace_to_py(const HybridHit& hit, double alpha);

// The six file sizes in field order, then "total_bytes", their exact sum.
nanobind::dict file_size_report_to_py(const IndexFileSizeReport& report);

// The six counts under their field names, in field order.
nanobind::dict compaction_report_to_py(const CompactionReport& report);

// {"records", "live_chunks", "dead_chunks", "live_bytes", "dead_bytes",
//  "generation"}: the result of the stats() methods.
nanobind::dict chunk_stats_to_py(const ChunkStats& stats);

}  // namespace orrimund::python

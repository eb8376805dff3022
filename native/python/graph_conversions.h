// Python values to graph queries and back: node tuples, traversal tuples,
// limits and equality values in; selections and projections out as dicts.
// Every check raises the graph's own exception and message. All functions
// require the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/controls.h"
#include "graph/projection.h"
#include "graph/query.h"

namespace orrimund::python {

// A list of (node_type, record_id, chunk_key or None) tuples.
std::vector<graph::NodeId> parse_graph_nodes(PyObject* object);

// A list of (relationship, direction, min_hops, max_hops) tuples.
std::vector<graph::Traverse> parse_traversals(PyObject* object);

// A (max_hops, max_visited, max_results, max_working_bytes) tuple, stored
// into `query`.
void parse_limits(PyObject* object, graph::GraphQuery& query);

// A non-empty list of field names.
graph::FieldPath parse_field_path(PyObject* object);

// A list of str, int or bool values.
std::vector<graph::GraphScalar> parse_equality_values(PyObject* object);

// The keyword arguments of a query: a _GraphCancellationToken or None, and
// None or a non-negative int of milliseconds.
struct QueryControls {
  std::optional<graph::CancellationToken> cancellation;
  std::optional<uint64_t> timeout_ms;
};
QueryControls parse_query_controls(PyObject* cancellation, PyObject* timeout_ms);

// {"corpus_id", "generation", "matches", "truncated", "trace"}.
nanobind::dict selection_to_py(const graph::GraphResult& result, uint64_t projected_chunk_count);

// {"candidates", "source_nodes", "projected_chunks_before_filter",
//  "projected_chunks_after_filter"}.
nanobind::dict projection_to_py(const graph::GraphCandidateProjection& projection);

}  // namespace orrimund::python

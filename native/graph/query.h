// Bounded breadth-first traversal queries. A query starts from seed nodes
// and walks a fixed sequence of steps, each over one relationship in one
// direction for a range of hops; every node reached after the last step is
// a match, recorded at its first (so shallowest) arrival with the path that
// got there. Caller limits, themselves capped, bound the states queued, the
// matches, the hops and the bytes of queued paths, so no query can use
// unbounded memory or time; reaching a limit truncates, it is not an error.
//
// Single-threaded; reads an immutable GraphStorage without locks and polls
// an optional cancellation token once per dequeued state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/graph_error.h"
#include "graph/storage.h"

namespace orrimund::graph {

class CancellationToken;

// Hard safety caps on what a caller may ask for.
inline constexpr uint64_t kMaxQuerySteps = 32;
inline constexpr uint64_t kMaxQueryHops = 64;
inline constexpr uint64_t kMaxQueryVisited = 1'000'000;
inline constexpr uint64_t kMaxQueryResults = 100'000;
inline constexpr uint64_t kMaxQueryWorkingBytes = 512ull << 20;

struct NodesSeed {
  std::vector<NodeId> nodes;
};

// The nodes of `node_type` whose value at `field` equals any of `values`.
struct EqualsSeed {
  std::string node_type;
  FieldPath field;
  std::vector<GraphScalar> values;
};

using Seed = std::variant<NodesSeed, EqualsSeed>;

struct Traverse {
  std::string relationship;
  bool incoming = false;  // walk edges from target to source
  uint64_t min_hops = 0;
  uint64_t max_hops = 0;
};

struct GraphQuery {
  Seed seed;
  std::vector<Traverse> traversals;  // applied in order
  uint64_t max_hops = 0;             // on the total edges of any path
  uint64_t max_visited = 0;          // distinct states ever queued
  uint64_t max_results = 0;
  uint64_t max_working_bytes = 0;  // 48 + 4 per path edge, per queued state
};

enum class TruncationReason : uint8_t { MaxHops, MaxVisited, MaxResults, MaxWorkingBytes };

// "MaxHops", "MaxVisited", "MaxResults" or "MaxWorkingBytes".
std::string_view truncation_reason_name(TruncationReason reason);

// A match as results show it: the node, its depth and the path from the
// seed outwards.
struct GraphMatch {
  NodeId node;
  uint32_t depth = 0;
  std::vector<GraphPathEdge> path;

  friend bool operator==(const GraphMatch&, const GraphMatch&) = default;
};

// A match as the engine keeps it: ordinals and edge indexes into the
// storage, so a query allocates nothing per match beyond its path edges.
struct MatchRef {
  uint32_t node = 0;        // ordinal
  uint32_t depth = 0;       // path length
  uint64_t path_begin = 0;  // path edges are path_edges[path_begin, path_begin + depth)

  friend bool operator==(const MatchRef&, const MatchRef&) = default;
};

// The answer to one query, bound to the corpus generation that produced it
// and holding the storage its ordinals refer to.
struct GraphResult {
  std::string corpus_id;
  uint64_t generation = 0;
  std::shared_ptr<const GraphStorage> storage;
  std::vector<MatchRef> matches;  // by depth, then NodeId
  std::vector<uint32_t> path_edges;
  uint64_t seed_count = 0;
  uint64_t visited_states = 0;
  uint64_t traversed_edges = 0;
  uint64_t result_count = 0;
  uint64_t diagnostics = 0;  // build diagnostic lines stored in the graph
  std::optional<TruncationReason> truncated;

  // The i-th match with its node and path spelled out.
  // REQUIRES: i < matches.size().
  GraphMatch match(size_t i) const;
};

struct QueryTimings {
  uint64_t seed_resolution_ns = 0;  // each saturating at the largest u64
  uint64_t traversal_ns = 0;
};

struct TimedGraphResult {
  GraphResult result;
  QueryTimings timings;
};

// Validates the query (limits first, then seeds), resolves the seeds and
// runs the search. `token` may be null. Errors: LimitExceeded for limits
// and hop bounds, InvalidQuery for unknown seeds or undeclared fields,
// Cancelled when the token is seen set (partial results are dropped).
GraphExpected<TimedGraphResult> execute_with_timings(std::shared_ptr<const GraphStorage> storage,
                                                     std::string corpus_id, uint64_t generation,
                                                     const GraphQuery& query,
                                                     const CancellationToken* token);

// How messages show a NodeId and a field path:
// NodeId { node_type: NodeType("T"), source: Record(RecordId("r")) }
// [FieldName("title"), FieldName("lang")]
std::string render_node_id(const NodeId& node);
std::string render_field_path(const FieldPath& path);

}  // namespace orrimund::graph

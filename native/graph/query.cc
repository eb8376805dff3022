#include "graph/query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/base/error.h"
#include "graph/controls.h"
#include "graph/quoted_text.h"

namespace orrimund::graph {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Buffers kept per thread between queries, so a small query allocates
// little; ones grown past these sizes by a large query are given back.
constexpr size_t kRetainedStates = size_t{1} << 16;
constexpr size_t kRetainedSlots = size_t{1} << 17;
constexpr size_t kInitialSlots = 512;

// One queued state. Its path is the chain of edges through its parents, so
// a state costs 16 bytes whatever its depth.
struct SearchState {
  uint32_t node;
  uint32_t parent;  // state index; kNone for a seed
  uint32_t edge;    // edge that led here; kNone for a seed or a zero-hop pass
  uint8_t step;
  uint8_t hops;
  uint8_t depth;
};

// Steps (<= 32) and hops (<= 64) each fit in a byte.
uint64_t state_key(uint32_t node, uint32_t step, uint32_t hops) {
  return uint64_t{node} << 32 | step << 8 | hops;
}

uint64_t state_key(const SearchState& state) {
  return state_key(state.node, state.step, state.hops);
}

// An ordinal is below UINT32_MAX, so no key is all ones.
constexpr uint64_t kEmptySlot = UINT64_MAX;

struct SearchBuffers {
  std::vector<SearchState> states;  // every state ever queued; the queue is a suffix
  std::vector<uint64_t> slots;      // the visited set's table, at least its capacity
};

thread_local SearchBuffers tls_buffers;

// Gives back buffers a large query grew, however the query ends.
class BufferLease {
 public:
  BufferLease() : buffers_(tls_buffers) { buffers_.states.clear(); }
  ~BufferLease() {
    if (buffers_.states.capacity() > kRetainedStates)
      std::vector<SearchState>().swap(buffers_.states);
    if (buffers_.slots.size() > kRetainedSlots)
      std::vector<uint64_t>().swap(buffers_.slots);
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  SearchBuffers& buffers() { return buffers_; }

 private:
  SearchBuffers& buffers_;
};

// The visited set: linear probing over packed keys, kept at most half
// full. Every key inserted is also a queued state's, so growing rehashes
// from the states instead of keeping a second copy.
class VisitedSet {
 public:
  VisitedSet(std::vector<uint64_t>& slots, const std::vector<SearchState>& states)
      : slots_(slots), states_(states) {
    resize(kInitialSlots);
  }

  // The slot of `key`: holding it, or empty where it would go.
  uint64_t* slot_for(uint64_t key) {
    size_t at = hash(key);
    while (slots_[at] != key && slots_[at] != kEmptySlot)
      at = (at + 1) & mask_;
    return &slots_[at];
  }

  // Call after the state of a key just stored in an empty slot was queued.
  void note_insert() {
    if (++size_ * 2 > mask_ + 1)
      resize((mask_ + 1) * 2);
  }

  // Warms the cache line where the keys of `node` start.
  void prefetch(uint32_t node) const { __builtin_prefetch(slots_.data() + line_of(node)); }

 private:
  // A node's keys start in one 64-byte line of the table, spread over it
  // by step and hops, so the two keys an edge may queue (next step, same
  // step) mostly share a cache line.
  static constexpr int kLineBits = 3;

  size_t line_of(uint32_t node) const {
    return static_cast<size_t>((uint64_t{node} * 0x9E3779B97F4A7C15ull) >> (shift_ + kLineBits))
           << kLineBits;
  }

  size_t hash(uint64_t key) const {
    const auto node = static_cast<uint32_t>(key >> 32);
    const auto step = static_cast<uint32_t>(key >> 8) & 0xFF;
    const auto hops = static_cast<uint32_t>(key) & 0xFF;
    return line_of(node) | ((step * 3 + hops) & ((1u << kLineBits) - 1));
  }

  void resize(size_t capacity) {
    if (slots_.size() < capacity)
      slots_.resize(capacity);
    std::fill_n(slots_.begin(), capacity, kEmptySlot);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (const SearchState& state : states_)
      *slot_for(state_key(state)) = state_key(state);
  }

  std::vector<uint64_t>& slots_;
  const std::vector<SearchState>& states_;
  size_t size_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
};

// One traversal with its relationship resolved to its run of edges.
struct PlannedStep {
  EdgeRange edges;
  bool incoming;
  uint32_t min_hops;
  uint32_t max_hops;
};

uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

GraphStatus validate(const GraphQuery& query) {
  if (query.traversals.size() > kMaxQuerySteps) {
    return std::unexpected(GraphError(GraphErrorKind::LimitExceeded,
                                      "steps " + std::to_string(query.traversals.size()) + " > " +
                                          std::to_string(kMaxQuerySteps)));
  }
  if (query.max_hops > kMaxQueryHops || query.max_visited > kMaxQueryVisited ||
      query.max_results > kMaxQueryResults || query.max_working_bytes > kMaxQueryWorkingBytes) {
    return std::unexpected(GraphError(GraphErrorKind::LimitExceeded,
                                      "one or more caller limits exceed hard safety caps"));
  }
  if (query.max_visited == 0 || query.max_results == 0 || query.max_working_bytes == 0) {
    return std::unexpected(GraphError(GraphErrorKind::LimitExceeded,
                                      "visited, result, and working-byte limits must be positive"));
  }
  for (const Traverse& traverse : query.traversals) {
    if (traverse.max_hops < traverse.min_hops || traverse.max_hops > kMaxQueryHops) {
      return std::unexpected(GraphError(
          GraphErrorKind::LimitExceeded,
          "relationship '" + traverse.relationship + "' has invalid hop bounds " +
              std::to_string(traverse.min_hops) + ".." + std::to_string(traverse.max_hops)));
    }
  }
  return {};
}

// The seeds' ordinals, ascending and distinct.
GraphExpected<std::vector<uint32_t>> resolve_seeds(const GraphStorage& storage, const Seed& seed) {
  std::vector<uint32_t> ordinals;
  if (const auto* nodes = std::get_if<NodesSeed>(&seed)) {
    ordinals.reserve(nodes->nodes.size());
    for (const NodeId& node : nodes->nodes) {
      const std::optional<uint32_t> ordinal = storage.nodes().find(node);
      if (!ordinal) {
        return std::unexpected(GraphError(GraphErrorKind::InvalidQuery,
                                          "seed node " + render_node_id(node) + " is unavailable"));
      }
      ordinals.push_back(*ordinal);
    }
  } else {
    const auto& equals = std::get<EqualsSeed>(seed);
    if (!storage.is_queryable(equals.node_type, equals.field)) {
      return std::unexpected(GraphError(GraphErrorKind::InvalidQuery,
                                        "field " + render_field_path(equals.field) +
                                            " is not declared queryable for node type '" +
                                            equals.node_type + "'"));
    }
    for (const GraphScalar& value : equals.values) {
      const std::span<const uint32_t> postings =
          storage.property_postings(equals.node_type, equals.field, value);
      ordinals.insert(ordinals.end(), postings.begin(), postings.end());
    }
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  return ordinals;
}

// The breadth-first search over (node, step, hops) states.
class Search {
 public:
  Search(const GraphStorage& storage, const GraphQuery& query, SearchBuffers& buffers)
      : storage_(storage),
        query_(query),
        states_(buffers.states),
        visited_(buffers.slots, buffers.states) {
    plan_.reserve(query.traversals.size());
    for (const Traverse& traverse : query.traversals) {
      plan_.push_back({storage.relationship_edges(traverse.relationship), traverse.incoming,
                       static_cast<uint32_t>(traverse.min_hops),
                       static_cast<uint32_t>(traverse.max_hops)});
    }
  }

  // Runs to completion or a limit. False only when `token` was seen set.
  bool run(std::span<const uint32_t> seeds, const CancellationToken* token,
           std::vector<MatchRef>& matches) {
    for (const uint32_t seed : seeds) {
      if (!enqueue(seed, kNone, kNone, 0, 0, 0))
        break;
    }
    const uint32_t final_step = static_cast<uint32_t>(plan_.size());
    size_t head = 0;
    while (head < states_.size()) {
      if (token != nullptr && token->is_cancelled())
        return false;
      prefetch_ahead(head);
      const uint32_t index = static_cast<uint32_t>(head++);
      // A copy: queueing may move the states.
      const SearchState state = states_[index];
      if (state.step == final_step) {
        // Final states are keyed (node, final step, 0), so each node is
        // dequeued as final once, at its first arrival.
        matches.push_back({state.node, state.depth, index});
        if (matches.size() >= query_.max_results) {
          if (head < states_.size())
            truncated_ = TruncationReason::MaxResults;
          break;
        }
        continue;
      }
      const PlannedStep& step = plan_[state.step];
      const uint8_t next_step = static_cast<uint8_t>(state.step + 1);
      if (state.hops == 0 && step.min_hops == 0 &&
          !enqueue(state.node, index, kNone, next_step, 0, state.depth))
        break;
      if (state.hops >= step.max_hops)
        continue;
      if (state.depth >= query_.max_hops) {
        truncated_ = TruncationReason::MaxHops;
        continue;
      }
      if (!walk(state, index, step, next_step))
        break;
    }
    return true;
  }

  uint64_t traversed_edges() const { return traversed_edges_; }
  std::optional<TruncationReason> truncated() const { return truncated_; }

 private:
  // The queue is known ahead, so the adjacency a coming state will read is
  // fetched early: its offsets some states ahead, then its entries once
  // those offsets have arrived. Random nodes otherwise cost two cache
  // misses each.
  static constexpr size_t kOffsetsAhead = 16;
  static constexpr size_t kEntriesAhead = 8;
  static constexpr size_t kSlotsAhead = 4;

  const CsrAdjacency* adjacency_of(const SearchState& state) const {
    if (state.step >= plan_.size())
      return nullptr;
    return plan_[state.step].incoming ? &storage_.incoming() : &storage_.outgoing();
  }

  void prefetch_ahead(size_t head) const {
    if (head + kOffsetsAhead < states_.size()) {
      const SearchState& state = states_[head + kOffsetsAhead];
      if (const CsrAdjacency* csr = adjacency_of(state);
          csr != nullptr && state.node < csr->offsets.size())
        __builtin_prefetch(csr->offsets.data() + state.node);
    }
    if (head + kEntriesAhead < states_.size()) {
      const SearchState& state = states_[head + kEntriesAhead];
      if (const CsrAdjacency* csr = adjacency_of(state);
          csr != nullptr && state.node < csr->offsets.size())
        __builtin_prefetch(csr->entries.data() + csr->offsets[state.node]);
    }
    if (head + kSlotsAhead < states_.size()) {
      const SearchState& state = states_[head + kSlotsAhead];
      if (state.step < plan_.size() && state.hops < plan_[state.step].max_hops) {
        const PlannedStep& step = plan_[state.step];
        for (const AdjacencyEntry& entry :
             storage_.neighbors(state.node, step.incoming, step.edges))
          visited_.prefetch(entry.neighbor);
      }
    }
  }

  // Queues the neighbours of `state` over `step`. False when an enqueue
  // failed, which ends the search.
  bool walk(const SearchState& state, uint32_t index, const PlannedStep& step, uint8_t next_step) {
    const std::span<const AdjacencyEntry> entries =
        storage_.neighbors(state.node, step.incoming, step.edges);
    const uint32_t hops = state.hops + 1u;
    const uint8_t depth = static_cast<uint8_t>(state.depth + 1);
    const bool finishes_step = hops >= step.min_hops;
    const bool stays_in_step = hops < step.max_hops;
    for (const AdjacencyEntry& entry : entries) {
      ++traversed_edges_;
      if (finishes_step && !enqueue(entry.neighbor, index, entry.edge, next_step, 0, depth))
        return false;
      if (stays_in_step && !enqueue(entry.neighbor, index, entry.edge, state.step,
                                    static_cast<uint8_t>(hops), depth))
        return false;
    }
    return true;
  }

  // Queues a state unless its key was queued before (which still counts as
  // success). False, with the reason set, when a limit stops it.
  bool enqueue(uint32_t node, uint32_t parent, uint32_t edge, uint8_t step, uint8_t hops,
               uint8_t depth) {
    const uint64_t key = state_key(node, step, hops);
    uint64_t* slot = visited_.slot_for(key);
    if (*slot == key)
      return true;
    if (states_.size() >= query_.max_visited) {
      truncated_ = TruncationReason::MaxVisited;
      return false;
    }
    const uint64_t cost = 48 + 4 * uint64_t{depth};
    if (cost > query_.max_working_bytes - working_bytes_) {
      truncated_ = TruncationReason::MaxWorkingBytes;
      return false;
    }
    working_bytes_ += cost;
    *slot = key;
    states_.push_back({node, parent, edge, step, hops, depth});
    visited_.note_insert();
    return true;
  }

  const GraphStorage& storage_;
  const GraphQuery& query_;
  std::vector<SearchState>& states_;
  VisitedSet visited_;
  std::vector<PlannedStep> plan_;
  uint64_t working_bytes_ = 0;  // never above max_working_bytes
  uint64_t traversed_edges_ = 0;
  std::optional<TruncationReason> truncated_;
};

// Nodes are distinct, so this is the stable sort by depth of the matches
// in NodeId order. Radix passes over the ordinal's bytes and then the depth
// (each stable, a constant digit skipped) beat comparison sorting on large
// results.
void sort_by_depth_then_node(std::vector<MatchRef>& matches) {
  constexpr size_t kComparisonSortBelow = 256;
  if (matches.size() < kComparisonSortBelow) {
    std::sort(matches.begin(), matches.end(), [](const MatchRef& a, const MatchRef& b) {
      return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
    });
    return;
  }
  std::vector<MatchRef> scratch(matches.size());
  const auto pass = [&](auto digit_of) {
    std::array<size_t, 256> starts{};
    for (const MatchRef& match : matches)
      ++starts[digit_of(match)];
    if (std::find(starts.begin(), starts.end(), matches.size()) != starts.end())
      return;
    size_t total = 0;
    for (size_t& start : starts)
      total += std::exchange(start, total);
    for (const MatchRef& match : matches)
      scratch[starts[digit_of(match)]++] = match;
    matches.swap(scratch);
  };
  for (uint32_t shift = 0; shift < 32; shift += 8)
    pass([shift](const MatchRef& match) { return (match.node >> shift) & 0xFF; });
  pass([](const MatchRef& match) { return match.depth; });  // at most 64
}

// Orders `matches` by depth, then ordinal, and spells out their paths from
// the parent links. On entry each match's path_begin holds its state index.
void finish_matches(std::span<const SearchState> states, std::vector<MatchRef>& matches,
                    std::vector<uint32_t>& path_edges) {
  sort_by_depth_then_node(matches);
  size_t total = 0;
  for (const MatchRef& match : matches)
    total += match.depth;
  path_edges.resize(total);
  size_t begin = 0;
  for (MatchRef& match : matches) {
    size_t end = begin + match.depth;
    for (uint32_t at = static_cast<uint32_t>(match.path_begin); at != kNone;
         at = states[at].parent) {
      if (states[at].edge != kNone)
        path_edges[--end] = states[at].edge;
    }
    match.path_begin = begin;
    begin += match.depth;
  }
}

}  // namespace

std::string_view truncation_reason_name(TruncationReason reason) {
  switch (reason) {
    case TruncationReason::MaxHops:
      return "MaxHops";
    case TruncationReason::MaxVisited:
      return "MaxVisited";
    case TruncationReason::MaxResults:
      return "MaxResults";
    case TruncationReason::MaxWorkingBytes:
      return "MaxWorkingBytes";
  }
  return "Unknown";
}

GraphMatch GraphResult::match(size_t i) const {
  const MatchRef& ref = matches[i];
  GraphMatch match{storage->nodes().id(ref.node), ref.depth, {}};
  match.path.reserve(ref.depth);
  for (uint64_t at = ref.path_begin; at < ref.path_begin + ref.depth; ++at)
    match.path.push_back(storage->edge(path_edges[at]));
  return match;
}

GraphExpected<TimedGraphResult> execute_with_timings(std::shared_ptr<const GraphStorage> storage,
                                                     std::string corpus_id, uint64_t generation,
                                                     const GraphQuery& query,
                                                     const CancellationToken* token) {
  ORRIMUND_TRY(validate(query));
  if (storage == nullptr)
    return std::unexpected(GraphError(GraphErrorKind::Unavailable, "the graph is not loaded"));

  TimedGraphResult timed;
  const auto seeds_started = std::chrono::steady_clock::now();
  ORRIMUND_ASSIGN_OR_RETURN(const std::vector<uint32_t> seeds, resolve_seeds(*storage, query.seed));
  timed.timings.seed_resolution_ns = elapsed_ns(seeds_started);

  const auto search_started = std::chrono::steady_clock::now();
  GraphResult& result = timed.result;
  {
    BufferLease lease;
    Search search(*storage, query, lease.buffers());
    if (!search.run(seeds, token, result.matches))
      return std::unexpected(GraphError::cancelled());
    finish_matches(lease.buffers().states, result.matches, result.path_edges);
    result.visited_states = lease.buffers().states.size();
    result.traversed_edges = search.traversed_edges();
    result.truncated = search.truncated();
  }
  result.seed_count = seeds.size();
  result.result_count = result.matches.size();
  result.diagnostics = storage->diagnostics().size();
  result.corpus_id = std::move(corpus_id);
  result.generation = generation;
  result.storage = std::move(storage);
  timed.timings.traversal_ns = elapsed_ns(search_started);
  return timed;
}

std::string render_node_id(const NodeId& node) {
  std::string out = "NodeId { node_type: NodeType(";
  append_quoted(out, node.node_type);
  out += "), source: ";
  if (node.source.kind == NodeSource::Kind::Record) {
    out += "Record(RecordId(";
    append_quoted(out, node.source.record_id);
    out += "))";
  } else {
    out += "Chunk(ChunkIdentity { record_id: RecordId(";
    append_quoted(out, node.source.record_id);
    out += "), chunk_key: ChunkKey(";
    append_quoted(out, node.source.chunk_key);
    out += ") })";
  }
  out += " }";
  return out;
}

std::string render_field_path(const FieldPath& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += "FieldName(";
    append_quoted(out, path[i]);
    out += ")";
  }
  out += "]";
  return out;
}

}  // namespace orrimund::graph

// Graph traversal benchmark: builds a random graph and times a wide query
// (traversed edges per second) and a small three-hop query (latency).
//
// Usage: graph_query_bench [nodes]   (default 1,000,000)
//
// Each node gets 0 to 9 outgoing "link" edges to uniform random nodes, so
// about 4.5 edges per node. The wide query walks 1 to 3 links from 2,000
// random seeds until the visited limit (1,000,000 states) stops it; the
// small one walks 1 to 3 links from a node reaching 60 to 100 others.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph/query.h"
#include "graph/storage.h"

namespace {

using namespace orrimund::graph;
using Clock = std::chrono::steady_clock;

// Wall-clock span on the steady clock, so changes to the system time cannot skew a measurement.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ids are "n" plus eight hex digits, so every uint32_t fits the buffer: 255 gives "n000000ff",
// nine characters and the terminator.
std::string id_of(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "n%08x", value);
  return text;
}

std::shared_ptr<const GraphStorage> random_graph(uint32_t node_count, std::mt19937_64& random) {
  GraphStorageParts parts;
  // The second count is nine per node, the length of each id that id_of makes.
  parts.nodes.reserve(node_count, size_t{node_count} * 9);
  for (uint32_t i = 0; i < node_count; ++i) {
    const std::string id = id_of(i);
    parts.nodes.append({"Node", NodeSource::Kind::Record, id, {}});
  }
  parts.rules = {{"link", std::nullopt, FieldPath{"links"}}};
  std::uniform_int_distribution<uint32_t> degree(0, 9);
  std::uniform_int_distribution<uint32_t> node(0, node_count - 1);
  std::vector<uint32_t> targets;
  // For each source, degree draws 0 to 9 targets uniformly, averaging 4.5 edges per node; targets
  // may repeat and may equal the source.
  for (uint32_t source = 0; source < node_count; ++source) {
    targets.resize(degree(random));
    for (uint32_t& target : targets)
      target = node(random);
    // Sorting puts repeated targets next to each other so occurrence can number them: targets {3,
    // 7, 7, 7} get occurrences 0, 0, 1, 2. For i > 0, edges.back() is this source's previous edge.
    std::sort(targets.begin(), targets.end());
    for (size_t i = 0; i < targets.size(); ++i) {
      const uint32_t occurrence =
          i > 0 && targets[i] == targets[i - 1] ? parts.edges.back().occurrence + 1 : 0;
      parts.edges.push_back({source, targets[i], occurrence, EdgeRow::pack(0, false, false)});
    }
  }
  auto storage = GraphStorage::from_parts(std::move(parts));
  // A failed build prints the storage error and ends the program with status 1, since there is
  // nothing left to benchmark.
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().display().c_str());
    std::exit(1);
  }
  return std::make_shared<const GraphStorage>(std::move(*storage));
}

GraphQuery link_query(std::vector<NodeId> seeds) {
  GraphQuery query;
  query.seed = NodesSeed{std::move(seeds)};
  // The traversal entry names the "link" rule with bounds 1 and 3, max_hops matches the upper
  // bound, and the other three limits take the library's kMax constants.
  query.traversals = {{"link", false, 1, 3}};
  query.max_hops = 3;
  query.max_visited = kMaxQueryVisited;
  query.max_results = kMaxQueryResults;
  query.max_working_bytes = kMaxQueryWorkingBytes;
  return query;
}

TimedGraphResult run(const std::shared_ptr<const GraphStorage>& storage, const GraphQuery& query) {
  auto result = execute_with_timings(storage, "bench", 1, query, nullptr);
  // Any query error ends the program, so every timing below comes from a successful execution.
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t node_count = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1'000'000;
  // A fixed seed gives the same graph, seeds and small-query node on every run of the same size.
  std::mt19937_64 random(42);
  const Clock::time_point build_start = Clock::now();
  const auto storage = random_graph(node_count, random);
  std::printf("graph: %" PRIu32 " nodes, %" PRIu32 " edges, built in %.2f s\n",
              storage->node_count(), storage->edge_count(), seconds_since(build_start));

  std::uniform_int_distribution<uint32_t> node(0, node_count - 1);
  std::vector<NodeId> seeds;
  // Seeds are drawn with replacement, so the 2,000 may include repeats.
  for (int i = 0; i < 2'000; ++i)
    seeds.push_back(storage->nodes().id(node(random)));
  const GraphQuery wide = link_query(seeds);
  // The first execution is discarded so cold caches and first-touch costs do not enter the
  // best-of-5 rate.
  run(storage, wide);  // warm-up
  double best_edges_per_second = 0;
  for (int i = 0; i < 5; ++i) {
    const TimedGraphResult timed = run(storage, wide);
    // The rate uses the traversal time the executor reports, not the whole call, and keeps the
    // best of five runs.
    const double seconds = static_cast<double>(timed.timings.traversal_ns) * 1e-9;
    best_edges_per_second = std::max(best_edges_per_second,
                                     static_cast<double>(timed.result.traversed_edges) / seconds);
    if (i == 0) {
      std::printf("wide query: %" PRIu64 " states, %" PRIu64 " edges, %" PRIu64 " matches, %s\n",
                  timed.result.visited_states, timed.result.traversed_edges,
                  timed.result.result_count,
                  timed.result.truncated
                      ? std::string(truncation_reason_name(*timed.result.truncated)).c_str()
                      : "complete");
    }
  }
  std::printf("wide query: %.1f million traversed edges/s (best of 5)\n",
              best_edges_per_second * 1e-6);

  // A seed whose three-hop neighbourhood is small.
  GraphQuery small;
  uint64_t small_matches = 0;
  // Up to 10,000 random seeds are tried; if none gives 60 to 100 matches, the last one tried is
  // timed anyway and its count is printed.
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    small = link_query({storage->nodes().id(node(random))});
    small_matches = run(storage, small).result.result_count;
    if (small_matches >= 60 && small_matches <= 100)
      break;
  }
  constexpr int kRuns = 20'000;
  std::vector<double> times;
  times.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // Unlike the wide query, this times the whole execute_with_timings call on the wall clock.
    const Clock::time_point start = Clock::now();
    run(storage, small);
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  // With 20,000 sorted samples, the median is element 10,000 and p99 element 19,800.
  std::printf("small query (%" PRIu64 " matches, whole call): median %.2f us, p99 %.2f us\n",
              small_matches, times[kRuns / 2] * 1e6, times[kRuns * 99 / 100] * 1e6);
  return 0;
}

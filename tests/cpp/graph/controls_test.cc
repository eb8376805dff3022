/*
 * Tests execute_query_with_controls, which runs a query callback under an optional caller token
 * and an optional time-out in milliseconds. Most cases use engine_runner, which runs the real
 * engine over two linked records, and others use run_until_cancelled, which spins until its token
 * is cancelled. The cases cover a zero time-out, very long time-outs, caller cancellation before
 * and during a run, a passed deadline, a watcher that cannot start, and threads left behind.
 */
#include "graph/controls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orrimund::graph {
namespace {

// Two linked records.
std::shared_ptr<const GraphStorage> pair_storage() {
  GraphStorageParts parts;
  EXPECT_TRUE(parts.nodes.append(NodeView::of({"T", NodeSource::record("a")})));
  EXPECT_TRUE(parts.nodes.append(NodeView::of({"T", NodeSource::record("b")})));
  parts.rules = {{"link", std::nullopt, FieldPath{"link"}}};
  // The only edge joins node indices 0 and 1 and refers to rule index 0, the "link" rule above.
  parts.edges = {{0, 1, 0, EdgeRow::pack(0, false, false)}};
  // value() throws if from_parts rejects the parts, so a broken fixture stops the test instead of
  // yielding empty storage.
  return std::make_shared<const GraphStorage>(GraphStorage::from_parts(std::move(parts)).value());
}

GraphQuery link_query(std::vector<NodeId> seeds) {
  GraphQuery query;
  query.seed = NodesSeed{std::move(seeds)};
  query.traversals = {{"link", false, 1, 1}};
  query.max_hops = 4;
  query.max_visited = 100;
  query.max_results = 100;
  query.max_working_bytes = 10'000;
  return query;
}

const NodeId kSeed{"T", NodeSource::record("a")};

QueryRunner engine_runner(GraphQuery query) {
  // Storage and query are captured by value, so the runner stays usable after its arguments go
  // away; the timings are dropped.
  return [storage = pair_storage(),
          query = std::move(query)](const CancellationToken* token) -> GraphExpected<GraphResult> {
    ORRIMUND_ASSIGN_OR_RETURN(TimedGraphResult timed,
                              execute_with_timings(storage, "c", 1, query, token));
    return std::move(timed.result);
  };
}

// Stands in for a query too long to finish: it ends only when cancelled.
GraphExpected<GraphResult> run_until_cancelled(const CancellationToken* token) {
  // With no token this returns a result at once, so a test that sees it stop by cancellation also
  // shows that the controls handed it a token.
  if (token == nullptr)
    return GraphResult{};
  while (!token->is_cancelled())
    std::this_thread::yield();
  return std::unexpected(GraphError::cancelled());
}

// Each entry of /proc/self/task is one thread of this process, so the count works only on Linux.
size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A zero time-out reaches the runner as an already-cancelled token: validation still reports
// first, a query with no seeds still returns a result, and a seeded one times out even when a live
// caller token is passed.
TEST(GraphControlsTest, ZeroTimeoutRunsTheQueryAlreadyCancelled) {
  CancellationToken caller;
  struct Case {
    const char* name;
    GraphQuery query;
    const CancellationToken* caller;
    std::string error;  // empty for a result
  };
  GraphQuery invalid = link_query({kSeed});
  invalid.max_results = 0;
  const std::vector<Case> cases = {
      {"with a seed", link_query({kSeed}), nullptr,
       "graph operation timed out: graph query exceeded timeout of 0 ms"},
      {"caller token not consulted", link_query({kSeed}), &caller,
       "graph operation timed out: graph query exceeded timeout of 0 ms"},
      {"validation first", invalid, nullptr,
       "graph query limit exceeds the engine safety cap: visited, result, and working-byte "
       "limits must be positive"},
      {"no seeds, no state dequeued", link_query({}), nullptr, ""},
  };
  for (const Case& c : cases) {
    const auto result = execute_query_with_controls(c.caller, 0, engine_runner(c.query));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
  }
  const auto timed_out =
      execute_query_with_controls(nullptr, 0, engine_runner(link_query({kSeed})));
  EXPECT_EQ(timed_out.error().kind(), GraphErrorKind::Timeout);
}

TEST(GraphControlsTest, AQueryWithinItsDeadlineReturnsAndLeavesNoThread) {
  // Taken before any query, so the test can check that the watcher thread started for each call is
  // gone afterwards.
  const size_t threads_before = thread_count();
  // The longest time-out must not wrap into a deadline already past.
  for (const uint64_t timeout_ms : {uint64_t{60'000}, UINT64_MAX}) {
    const auto result =
        execute_query_with_controls(nullptr, timeout_ms, engine_runner(link_query({kSeed})));
    ASSERT_TRUE(result.has_value()) << timeout_ms << ": " << result.error().display();
    // The single link edge gives the seeded query exactly one result.
    EXPECT_EQ(result->result_count, 1u);
  }
  CancellationToken caller;
  EXPECT_TRUE(
      execute_query_with_controls(&caller, 60'000, engine_runner(link_query({kSeed}))).has_value());
  // A joined thread can stay listed for a moment while the kernel finishes
  // its exit, so give the count a little time to settle.
  for (int i = 0; i < 5000 && thread_count() != threads_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(GraphControlsTest, ACallerTokenCancelledBeforehandCancels) {
  CancellationToken caller;
  caller.cancel();
  for (const std::optional<uint64_t> timeout_ms : {std::optional<uint64_t>(), {60'000}}) {
    const auto result =
        execute_query_with_controls(&caller, timeout_ms, engine_runner(link_query({kSeed})));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GraphErrorKind::Cancelled);
  }
}

TEST(GraphControlsTest, CancellingFromAnotherThreadStopsTheQuery) {
  for (const std::optional<uint64_t> timeout_ms : {std::optional<uint64_t>(), {60'000}}) {
    CancellationToken caller;
    // The cancel may land before or during the run; either way the query must stop with the
    // cancelled error.
    std::thread canceller([caller] { caller.cancel(); });
    const auto result = execute_query_with_controls(&caller, timeout_ms, run_until_cancelled);
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "graph query was cancelled");
  }
}

TEST(GraphControlsTest, PassingTheDeadlineTimesOut) {
  const CancellationToken caller;  // never cancelled: the watcher polls it
  // With or without a caller token, run_until_cancelled gets a token from the controls, since on a
  // null one it would return a result at once; the Timeout error shows the watcher cancelled it
  // after 20 ms.
  for (const CancellationToken* token : std::vector<const CancellationToken*>{nullptr, &caller}) {
    const auto result = execute_query_with_controls(token, 20, run_until_cancelled);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GraphErrorKind::Timeout);
    EXPECT_EQ(result.error().display(),
              "graph operation timed out: graph query exceeded timeout of 20 ms");
  }
}

TEST(GraphControlsTest, WithoutAWatcherTheQueryDoesNotRun) {
  bool ran = false;
  const auto result = execute_query_with_controls(
      nullptr, 1'000,
      [&](const CancellationToken*) -> GraphExpected<GraphResult> {
        ran = true;
        return GraphResult{};
      },
      [](std::function<void()>) -> std::optional<std::thread> { return std::nullopt; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "graph unavailable: could not start the query time-out watcher");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orrimund::graph

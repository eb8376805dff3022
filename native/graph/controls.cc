#include "graph/controls.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace orrimund::graph {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watcher looks at a caller's token.
constexpr auto kCallerPollInterval = std::chrono::milliseconds(5);

// A longer time-out is taken as this one (about a century), so that the
// deadline stays representable instead of wrapping into the past.
constexpr uint64_t kLongestTimeoutMs = uint64_t{100} * 365 * 24 * 60 * 60 * 1000;

// Shared by the calling thread and the watcher; the watcher holds it too,
// so it outlives the call even if the join were to fail.
struct WatcherState {
  CancellationToken query_token;
  std::optional<CancellationToken> caller;
  std::atomic<bool> timed_out{false};
  Clock::duration timeout{};

  std::mutex mutex;
  std::condition_variable completed_changed;
  bool completed = false;
};

void watch_until_done(WatcherState& state) {
  const Clock::time_point deadline = Clock::now() + state.timeout;
  std::unique_lock lock(state.mutex);
  while (!state.caller || !state.caller->is_cancelled()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      state.timed_out.store(true, std::memory_order_release);
      break;
    }
    const Clock::time_point wake =
        state.caller ? std::min(deadline, now + kCallerPollInterval) : deadline;
    if (state.completed_changed.wait_until(lock, wake, [&] { return state.completed; }))
      return;
  }
  state.query_token.cancel();
}

void watch(WatcherState& state) {
  try {
    watch_until_done(state);
  } catch (const std::system_error&) {
    // A watcher that cannot wait any more stops the query rather than
    // leave it unbounded.
    state.query_token.cancel();
  }
}

GraphError timeout_error(uint64_t timeout_ms) {
  return GraphError(GraphErrorKind::Timeout,
                    "graph query exceeded timeout of " + std::to_string(timeout_ms) + " ms");
}

bool is_cancelled_error(const GraphExpected<GraphResult>& result) {
  return !result && result.error().kind() == GraphErrorKind::Cancelled;
}

}  // namespace

std::optional<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

GraphExpected<GraphResult> execute_query_with_controls(const CancellationToken* caller,
                                                       std::optional<uint64_t> timeout_ms,
                                                       const QueryRunner& run) {
  return execute_query_with_controls(caller, timeout_ms, run, start_thread);
}

GraphExpected<GraphResult> execute_query_with_controls(const CancellationToken* caller,
                                                       std::optional<uint64_t> timeout_ms,
                                                       const QueryRunner& run,
                                                       const ThreadStarter& start) {
  if (!timeout_ms)
    return run(caller);

  if (*timeout_ms == 0) {
    CancellationToken expired;
    expired.cancel();
    GraphExpected<GraphResult> result = run(&expired);
    if (is_cancelled_error(result))
      return std::unexpected(timeout_error(0));
    return result;
  }

  // Already cancelled: the watcher would cancel at its first look, which
  // a short query could outrun, so the outcome would depend on timing.
  if (caller != nullptr && caller->is_cancelled())
    return run(caller);

  auto state = std::make_shared<WatcherState>();
  if (caller != nullptr)
    state->caller = *caller;
  state->timeout = std::chrono::milliseconds(std::min(*timeout_ms, kLongestTimeoutMs));
  std::optional<std::thread> watcher = start([state] { watch(*state); });
  if (!watcher) {
    // Without the watcher nothing could enforce the deadline.
    return std::unexpected(
        GraphError(GraphErrorKind::Unavailable, "could not start the query time-out watcher"));
  }

  GraphExpected<GraphResult> result = run(&state->query_token);
  {
    std::lock_guard lock(state->mutex);
    state->completed = true;
  }
  state->completed_changed.notify_one();
  try {
    watcher->join();
  } catch (const std::system_error&) {
    // Only a thread that is not joinable fails here, and ours is; the
    // shared state keeps the watcher safe either way.
    if (watcher->joinable())
      watcher->detach();
  }

  if (state->timed_out.load(std::memory_order_acquire) && is_cancelled_error(result))
    return std::unexpected(timeout_error(*timeout_ms));
  return result;
}

}  // namespace orrimund::graph

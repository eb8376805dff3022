// Wall-clock time-outs and cancellation from other threads for graph
// queries. Both work through one flag that the query polls once per
// dequeued state: a caller's token is passed straight through, and a query
// with a time-out gets a fresh token that a short-lived watcher thread sets
// when the deadline passes or the caller's token is cancelled. The watcher
// never outlives the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "graph/graph_error.h"
#include "graph/query.h"

namespace orrimund::graph {

// A shared flag, initially clear; copies share it. Setting it is final.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs one query under its token.
using QueryRunner = std::function<GraphExpected<GraphResult>(const CancellationToken*)>;

// Runs `run` with the caller's token (may be null) and optional time-out.
// Without a time-out the caller's token goes straight to the query. With
// one, a deadline-caused cancellation is reported as Timeout "graph query
// exceeded timeout of {} ms"; a cancellation through the caller's token
// stays Cancelled. A time-out of 0 runs the query already cancelled.
GraphExpected<GraphResult> execute_query_with_controls(const CancellationToken* caller,
                                                       std::optional<uint64_t> timeout_ms,
                                                       const QueryRunner& run);

// Starts a thread running `body`; nullopt when the system refuses one.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> start_thread(std::function<void()> body);

// As above, starting the watcher with `start`. When no watcher can be
// started the query does not run, as nothing could stop it at the
// deadline: Unavailable "could not start the query time-out watcher".
GraphExpected<GraphResult> execute_query_with_controls(const CancellationToken* caller,
                                                       std::optional<uint64_t> timeout_ms,
                                                       const QueryRunner& run,
                                                       const ThreadStarter& start);

}  // namespace orrimund::graph

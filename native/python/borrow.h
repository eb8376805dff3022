// Per-object reader/writer borrow flag. A call holds it for its whole
// duration, including the time it runs without the interpreter lock. A
// conflicting request fails at once with RuntimeError; nothing ever waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/errors.h"

namespace orrimund::python {

class BorrowFlag {
 public:
  // Each returns false when the flag is held in a conflicting way.
  bool try_acquire_shared() {
    int64_t state = state_.load(std::memory_order_relaxed);
    while (state >= 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire))
        return true;
    }
    return false;
  }
  bool try_acquire_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};  // readers count, or kExclusive
};

// Scoped shared access. Raises RuntimeError("Already mutably borrowed") while
// a writer holds the flag.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_acquire_shared())
      raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// Scoped exclusive access. Raises RuntimeError("Already borrowed") while any
// reader or writer holds the flag.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_acquire_exclusive())
      raise_error(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// Runs `work` with the interpreter lock released. `work` must not touch
// Python objects.
template <typename Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  nanobind::gil_scoped_release release;
  return work();
}

}  // namespace orrimund::python

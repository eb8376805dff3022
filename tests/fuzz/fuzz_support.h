// Shared helpers of the libFuzzer targets: the input as text, and a check
// that stops the run (and so saves the input as a crasher) when a property
// that must hold for every accepted input fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orrimund::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds)
    fail(what);
}

}  // namespace orrimund::fuzz

// Generated fixture names: a prefix and a number ("k" and 3 give "k3").
#pragma once

#include <string>
#include <string_view>

namespace orrimund::test_support {

// Appends instead of writing "k" + std::to_string(n): for a one-character
// literal GCC 12 sees the front insertion that operator+ does as an
// overlapping copy and reports a false -Wrestrict.
inline std::string numbered_name(std::string_view prefix, long long number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

}  // namespace orrimund::test_support

// A vector search request.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/filter/filter.h"

namespace orrimund {

struct SearchQuery {
  std::vector<float> embedding;
  std::optional<Filter> filter;
  uint64_t limit = 0;  // the maximum number of hits
};

}  // namespace orrimund

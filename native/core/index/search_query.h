// A vector search request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/filter/filter.h"

namespace orrimund {

struct SearchQuery {
  std::vector<float> embedding;
  std::optional<Filter> filter;
  uint64_t limit = 0;  // the maximum number of hits
};

// The embeddings of many queries of one length, back to back: query i is
// values[i × length, (i + 1) × length). Borrowed, not owned.
struct QueryBatch {
  const float* values = nullptr;
  size_t count = 0;
  size_t length = 0;

  std::span<const float> query(size_t i) const { return {values + i * length, length}; }
};

// A vector search for each query of a batch, with one limit and filter.
struct BatchSearchQuery {
  QueryBatch embeddings;
  std::optional<Filter> filter;
  uint64_t limit = 0;
};

}  // namespace orrimund

// Short constructors of metadata values and maps for the filter and index
// tests, so that tables of cases read as data.
#pragma once

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/model/metadata.h"

namespace orrimund::test_support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline MetadataValue S(std::string text) {
  return MetadataValue::string(std::move(text));
}
inline MetadataValue I(int64_t value) {
  return MetadataValue::integer(value);
}
inline MetadataValue F(double value) {
  return MetadataValue::floating(value);
}
inline MetadataValue B(bool value) {
  return MetadataValue::boolean(value);
}
inline MetadataValue T(int64_t millis) {
  return MetadataValue::timestamp_millis(millis);
}

inline MetadataMap meta(std::vector<std::pair<std::string, MetadataValue>> entries) {
  MetadataMap map;
  for (auto& [key, value] : entries)
    map.insert_or_assign(std::move(key), std::move(value));
  return map;
}

}  // namespace orrimund::test_support

/*
 * Converts the vector metric and vector encoding enums to and from their names, using name tables
 * indexed by each enum's underlying value.
 */
#include "core/model/types.h"

namespace orrimund {
namespace {

template <typename Enum, size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name)
      return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view vector_metric_name(VectorMetric metric) {
  return kVectorMetricNames[static_cast<size_t>(metric)];
}

std::optional<VectorMetric> vector_metric_from_name(std::string_view name) {
  return from_name<VectorMetric>(kVectorMetricNames, name);
}

std::string_view vector_encoding_name(VectorEncoding encoding) {
  return kVectorEncodingNames[static_cast<size_t>(encoding)];
}

std::optional<VectorEncoding> vector_encoding_from_name(std::string_view name) {
  return from_name<VectorEncoding>(kVectorEncodingNames, name);
}

}  // namespace orrimund

/*
 * Checks that each vector metric and vector encoding name converts to its enum value and back to
 * the same text. It also checks that near-miss spellings give an empty optional instead of a
 * value: other letter case, a prefix, a trailing space, or a lower-case form.
 */
#include "core/model/types.h"

#include <gtest/gtest.h>

namespace orrimund {
namespace {

TEST(TypesTest, NamesRoundTripExactly) {
  const std::pair<VectorMetric, const char*> metrics[] = {
      {VectorMetric::DotProduct, "DotProduct"},
      {VectorMetric::Cosine, "Cosine"},
  };
  for (const auto& [metric, name] : metrics) {
    EXPECT_EQ(vector_metric_name(metric), name);
    // The streamed name labels the failing pair, since the loop hides which entry broke.
    EXPECT_EQ(vector_metric_from_name(name), metric) << name;
  }
  const std::pair<VectorEncoding, const char*> encodings[] = {
      {VectorEncoding::F32, "F32"},
      {VectorEncoding::F16, "F16"},
      {VectorEncoding::BF16, "BF16"},
      {VectorEncoding::I8ScalarQuantized, "I8ScalarQuantized"},
      {VectorEncoding::BinaryQuantized, "BinaryQuantized"},
  };
  for (const auto& [encoding, name] : encodings) {
    EXPECT_EQ(vector_encoding_name(encoding), name);
    EXPECT_EQ(vector_encoding_from_name(name), encoding) << name;
  }
}

TEST(TypesTest, UnknownNamesAreRefused) {
  // Matching is exact, so "cosine" fails only on case and "DotProduct " fails only on its trailing
  // space.
  for (const char* name : {"", "cosine", "Dot", "DotProduct "}) {
    EXPECT_FALSE(vector_metric_from_name(name).has_value()) << name;
  }
  for (const char* name : {"I8", "f32", "Binary", "F64"}) {
    EXPECT_FALSE(vector_encoding_from_name(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace orrimund

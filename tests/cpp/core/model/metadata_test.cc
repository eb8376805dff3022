/*
 * Checks MetadataMap and MetadataValue. The map iterates in key byte order and keeps one value per
 * key, with a later insert replacing the earlier one. find returns null for an absent key. The
 * payload size estimate and structural equality, which separates kinds and float bit patterns, are
 * also checked.
 */
#include "core/model/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orrimund {
namespace {

// Collects the keys in iteration order, so the test can compare them with the expected sorted
// list.
std::vector<std::string> keys(const MetadataMap& map) {
  std::vector<std::string> result;
  for (const auto& [key, value] : map)
    result.push_back(key);
  return result;
}

TEST(MetadataMapTest, IteratesInKeyByteOrderWithOneValuePerKey) {
  MetadataMap map;
  map.insert_or_assign("b", MetadataValue::integer(1));
  map.insert_or_assign("a", MetadataValue::integer(2));
  map.insert_or_assign("\xC3\xA9", MetadataValue::integer(3));  // é sorts after every ASCII key
  map.insert_or_assign("B", MetadataValue::integer(4));         // upper case before lower case
  // A second insert under "a" replaces the value, so there are still four keys.
  map.insert_or_assign("a", MetadataValue::string("again"));
  EXPECT_EQ(keys(map), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), MetadataValue::string("again"));
  EXPECT_EQ(map.find("c"), nullptr);
}

TEST(MetadataMapTest, EstimatesPayloadBytes) {
  MetadataMap map;
  EXPECT_EQ(map.estimated_payload_bytes(), 0u);
  map.insert_or_assign("year", MetadataValue::integer(2024));
  map.insert_or_assign("ok", MetadataValue::boolean(true));
  map.insert_or_assign("lang", MetadataValue::string("en"));
  // The estimate is key bytes plus value bytes. An integer counts 8, a boolean 1 and a string its
  // length: "year" 4+8, "ok" 2+1, "lang" 4+2, which totals 21.
  EXPECT_EQ(map.estimated_payload_bytes(), (4u + 8) + (2 + 1) + (4 + 2));
  map.insert_or_assign("at", MetadataValue::timestamp_millis(1));
  map.insert_or_assign("x", MetadataValue::floating(0.5));
  // A timestamp and a float count 8 each: "at" gives 2+8 and "x" gives 1+8, so the total becomes
  // 21+19 = 40.
  EXPECT_EQ(map.estimated_payload_bytes(), 21u + (2 + 8) + (1 + 8));
}

TEST(MetadataValueTest, StructuralEqualityKeepsKindsAndFloatBitsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    MetadataValue a;
    MetadataValue b;
    bool equal;
  };
  // Unlike == on double, floats compare by bits: 0.0 and -0.0 differ, and a NaN equals the same
  // NaN.
  const Case cases[] = {
      {"same string", MetadataValue::string("en"), MetadataValue::string("en"), true},
      {"different string", MetadataValue::string("en"), MetadataValue::string("EN"), false},
      {"integer vs timestamp", MetadataValue::integer(5), MetadataValue::timestamp_millis(5),
       false},
      {"integer vs float", MetadataValue::integer(1), MetadataValue::floating(1.0), false},
      {"signed zeros differ", MetadataValue::floating(0.0), MetadataValue::floating(-0.0), false},
      {"same NaN bits", MetadataValue::floating(nan), MetadataValue::floating(nan), true},
      {"booleans", MetadataValue::boolean(true), MetadataValue::boolean(false), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

}  // namespace
}  // namespace orrimund

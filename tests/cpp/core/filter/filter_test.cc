/*
 * Tests the filter layer: filter_equal, a kind-strict equality on MetadataValue; matches, which
 * evaluates a Filter tree against one MetadataMap and returns a Result<bool>; and structural
 * equality of Filter trees. Range compares every numeric kind as a double, while the
 * equality-based nodes never cross kinds. A bad range bound is only reported when a numeric value
 * is compared against it, and And and Or stop at the child that decides them.
 */
#include "core/filter/filter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/metadata_values.h"

namespace orrimund {
namespace {

using namespace orrimund::test_support;

// Inclusive range over "year" with Integer bounds, shared by several match cases.
Filter year_2020_to_2022() {
  return filter::Range{"year", I(2020), I(2022)};
}

// Values are equal only when their kinds match, so Integer 5, Timestamp 5 and Float 5.0 all
// differ. Floats follow IEEE comparison, so 0.0 equals -0.0 and NaN is unequal to itself. Each
// case runs in both orders to show the relation is symmetric.
TEST(FilterEqualTest, HoldsOnlyWithinOneKind) {
  struct Case {
    const char* name;
    MetadataValue a;
    MetadataValue b;
    bool equal;
  };
  const Case cases[] = {
      {"strings byte for byte", S("en"), S("en"), true},
      {"strings differ in case", S("en"), S("En"), false},
      {"integers", I(-7), I(-7), true},
      {"timestamps", T(5), T(5), true},
      {"integer is no timestamp", I(5), T(5), false},
      {"integer is no float", I(1), F(1.0), false},
      {"zero equals negative zero", F(0.0), F(-0.0), true},
      {"NaN equals nothing", F(kNaN), F(kNaN), false},
      {"infinity equals itself", F(kInf), F(kInf), true},
      {"booleans", B(true), B(false), false},
      {"boolean is no integer", B(true), I(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(filter_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

struct MatchCase {
  const char* name;
  Filter filter;
  MetadataMap metadata;
  bool expected;
};

// Range admits Integer, Float and Timestamp values as doubles, so Timestamp 15 lies in Integer
// [10, 20]; strings, booleans and absent fields never match. NaN passes a lower bound but fails an
// upper one. 9007199254740993 rounds to 9007199254740992 as a double, so that value equals the
// bound and passes. NotEquals holds for absent fields, other kinds and NaN. An In with no values
// matches nothing, as does an Or with no children, while an And with none matches everything.
TEST(MatchesTest, SelectsWhatEachNodeDescribes) {
  const MatchCase cases[] = {
      {"range lower edge", year_2020_to_2022(), meta({{"year", I(2020)}}), true},
      {"range upper edge", year_2020_to_2022(), meta({{"year", I(2022)}}), true},
      {"range float inside", year_2020_to_2022(), meta({{"year", F(2021.5)}}), true},
      {"range above", year_2020_to_2022(), meta({{"year", I(2023)}}), false},
      {"range below", year_2020_to_2022(), meta({{"year", F(2019.999)}}), false},
      {"range string value", year_2020_to_2022(), meta({{"year", S("2021")}}), false},
      {"range boolean value", year_2020_to_2022(), meta({{"year", B(true)}}), false},
      {"range absent", year_2020_to_2022(), meta({}), false},
      {"timestamp within integer bounds", filter::Range{"at", I(10), I(20)}, meta({{"at", T(15)}}),
       true},
      {"open range takes any number", filter::Range{"n", std::nullopt, std::nullopt},
       meta({{"n", F(kNaN)}}), true},
      {"NaN passes a lower bound", filter::Range{"n", I(0), std::nullopt}, meta({{"n", F(kNaN)}}),
       true},
      {"NaN fails an upper bound", filter::Range{"n", std::nullopt, I(0)}, meta({{"n", F(kNaN)}}),
       false},
      {"infinity passes an infinite upper bound", filter::Range{"n", I(0), F(kInf)},
       meta({{"n", F(kInf)}}), true},
      {"negative zero within [0, 0]", filter::Range{"n", F(0.0), F(0.0)}, meta({{"n", F(-0.0)}}),
       true},
      {"large integers compare as doubles", filter::Range{"n", I(9007199254740993), std::nullopt},
       meta({{"n", I(9007199254740992)}}), true},
      {"equals", filter::Equals{"lang", S("en")}, meta({{"lang", S("en")}}), true},
      {"equals absent", filter::Equals{"lang", S("en")}, meta({}), false},
      {"equals other kind", filter::Equals{"n", F(1.0)}, meta({{"n", I(1)}}), false},
      {"equals negative zero", filter::Equals{"n", F(-0.0)}, meta({{"n", F(0.0)}}), true},
      {"equals NaN", filter::Equals{"n", F(kNaN)}, meta({{"n", F(kNaN)}}), false},
      {"not equals absent", filter::NotEquals{"lang", S("en")}, meta({}), true},
      {"not equals same", filter::NotEquals{"lang", S("en")}, meta({{"lang", S("en")}}), false},
      {"not equals other kind", filter::NotEquals{"n", T(5)}, meta({{"n", I(5)}}), true},
      {"not equals NaN", filter::NotEquals{"n", F(kNaN)}, meta({{"n", F(kNaN)}}), true},
      {"in hit", filter::In{"n", {I(1), I(2)}}, meta({{"n", I(2)}}), true},
      {"in miss", filter::In{"n", {I(1), I(2)}}, meta({{"n", F(2.0)}}), false},
      {"in empty", filter::In{"n", {}}, meta({{"n", I(1)}}), false},
      {"in absent", filter::In{"n", {I(1)}}, meta({}), false},
      {"exists", filter::Exists{"n"}, meta({{"n", B(false)}}), true},
      {"exists absent", filter::Exists{"n"}, meta({{"m", B(false)}}), false},
      {"and without children", filter::And{}, meta({}), true},
      {"or without children", filter::Or{}, meta({{"n", I(1)}}), false},
      {"and of both", filter::And{{filter::Exists{"a"}, filter::Exists{"b"}}},
       meta({{"a", I(1)}, {"b", I(2)}}), true},
      {"and missing one", filter::And{{filter::Exists{"a"}, filter::Exists{"b"}}},
       meta({{"a", I(1)}}), false},
      {"or of either", filter::Or{{filter::Exists{"a"}, filter::Exists{"b"}}}, meta({{"b", I(1)}}),
       true},
  };
  // Every bound here is numeric or absent, so matches must return a value.
  for (const MatchCase& c : cases) {
    const Result<bool> result = matches(c.filter, c.metadata);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

// A String or Boolean bound only fails once a numeric value reaches it. An absent field or a
// string value returns false first. With bad_upper, Integer 2019 fails the lower bound 2020 before
// the upper bound is read, while 2021 passes the lower bound and hits the error.
TEST(MatchesTest, RejectsNonNumericBoundsOnlyWhenComparing) {
  const Filter string_lower = filter::Range{"year", S("2020"), std::nullopt};
  const Filter boolean_upper = filter::Range{"year", std::nullopt, B(true)};
  const Filter bad_upper = filter::Range{"year", I(2020), S("x")};
  struct Case {
    const char* name;
    // Refers to the filters declared above, which outlive the case array.
    const Filter& filter;
    MetadataMap metadata;
    std::optional<bool> expected;  // none: InvalidRangeFilter for "year"
  };
  const Case cases[] = {
      {"string bound, numeric value", string_lower, meta({{"year", I(2021)}}), std::nullopt},
      {"boolean bound, numeric value", boolean_upper, meta({{"year", F(1.0)}}), std::nullopt},
      {"string bound, field absent", string_lower, meta({}), false},
      {"string bound, string value", string_lower, meta({{"year", S("2021")}}), false},
      {"bad upper after a passing lower", bad_upper, meta({{"year", I(2021)}}), std::nullopt},
      {"bad upper after a failing lower", bad_upper, meta({{"year", I(2019)}}), false},
  };
  for (const Case& c : cases) {
    const Result<bool> result = matches(c.filter, c.metadata);
    // An empty expectation stands for the InvalidRangeFilter error on "year".
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), "invalid range filter for metadata field 'year'")
          << c.name;
    }
  }
}

// Or returns true at its first true child and And returns false at its first false child, so the
// bad Range after them is never evaluated. When the first child does not decide, the error from
// the bad Range is returned instead.
TEST(MatchesTest, AndAndOrStopAtTheDecidingChild) {
  const Filter bad = filter::Range{"n", S("low"), std::nullopt};
  const MetadataMap row = meta({{"n", I(1)}});
  EXPECT_EQ(matches(filter::Or{{filter::Exists{"n"}, bad}}, row), true);
  EXPECT_EQ(matches(filter::And{{filter::Exists{"m"}, bad}}, row), false);
  EXPECT_FALSE(matches(filter::And{{filter::Exists{"n"}, bad}}, row).has_value());
  EXPECT_FALSE(matches(filter::Or{{filter::Exists{"m"}, bad}}, row).has_value());
}

// Equality is structural: node kinds, child order and value kinds must all agree. Swapped
// children, And against Or, and Integer 5 against Timestamp 5 all compare unequal.
TEST(FilterTest, ComparesTreesStructurally) {
  const Filter tree =
      filter::And{{filter::Equals{"year", I(2021)}, filter::Range{"year", I(2020), std::nullopt}}};
  EXPECT_EQ(tree.kind(), FilterKind::And);
  EXPECT_EQ(tree, Filter(filter::And{{filter::Equals{"year", I(2021)},
                                      filter::Range{"year", I(2020), std::nullopt}}}));
  EXPECT_NE(tree, Filter(filter::And{{filter::Range{"year", I(2020), std::nullopt},
                                      filter::Equals{"year", I(2021)}}}));
  EXPECT_NE(tree, Filter(filter::Or{{filter::Equals{"year", I(2021)},
                                     filter::Range{"year", I(2020), std::nullopt}}}));
  EXPECT_NE(Filter(filter::Equals{"n", I(5)}), Filter(filter::Equals{"n", T(5)}));
}

}  // namespace
}  // namespace orrimund

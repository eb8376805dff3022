/*
 * Checks RecordValue in several ways: validation reports the path of the first non-finite float,
 * the payload estimate, structural equality, and tree walks on a million levels of nesting.
 * RecordMap sorting and from_entries duplicate detection are checked, as is ChunkIdentity
 * ordering. Small helpers build names, lists and maps from literal tables. fault_path turns
 * validate's Status into the faulting path, or "" when the value is valid, and also checks the
 * error kind and the message format.
 */
#include "core/model/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orrimund {
namespace {

using V = RecordValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Unwraps the result, so it is meant only for literal names that pass the pattern rule.
FieldName name(std::string_view text) {
  return FieldName::create(text).value();
}

V list(std::initializer_list<V> values) {
  return V::list(V::List(values));
}

// Inserts in the order given, so a repeated key keeps its last value.
RecordMap entries(std::initializer_list<std::pair<const char*, V>> items) {
  RecordMap map;
  for (const auto& [key, value] : items)
    map.insert_or_assign(name(key), value);
  return map;
}

V map(std::initializer_list<std::pair<const char*, V>> items) {
  return V::map(entries(items));
}

// The path of the first fault, or "" for a canonical value.
std::string fault_path(const V& value, std::string_view path) {
  // The path passed in becomes the root of any reported path.
  Status status = value.validate(path);
  if (status)
    return "";
  EXPECT_EQ(status.error().kind(), ErrorKind::InvalidCanonicalRecordValue);
  EXPECT_EQ(status.error().display(),
            "invalid canonical record value at '" +
                std::get<error::InvalidCanonicalRecordValue>(status.error().value()).path +
                "': non-finite floating-point values are not canonical");
  return std::get<error::InvalidCanonicalRecordValue>(status.error().value()).path;
}

TEST(RecordValueTest, ValidateReportsTheFirstNonFiniteFloatByPath) {
  struct Case {
    const char* name;
    V value;
    const char* path;  // "" when canonical
  };
  // List elements append "[i]" and map entries append ".key". Maps are walked in key order, so "a"
  // is reported before "b" even though "b" is listed first. Negative zero and subnormals are
  // finite, and so they are valid.
  const Case cases[] = {
      {"NaN", V::f64(kNaN), "v"},
      {"+inf", V::f64(kInf), "v"},
      {"-inf", V::f64(-kInf), "v"},
      {"negative zero", V::f64(-0.0), ""},
      {"subnormal", V::f64(std::numeric_limits<double>::denorm_min()), ""},
      {"scalars and empty containers",
       list({V(), V::boolean(true), V::i64(-5), V::string("s"), list({}), map({})}), ""},
      {"list index", list({V::f64(1), V::f64(kInf), V::f64(kNaN)}), "v[1]"},
      {"map entries in key order", map({{"b", V::f64(kNaN)}, {"a", list({V::f64(kNaN)})}}),
       "v.a[0]"},
      {"after a finished nested list", list({list({V::f64(1)}), list({V::f64(2), V::f64(kNaN)})}),
       "v[1][1]"},
      {"after a finished nested map", map({{"a", map({{"x", V::i64(1)}})}, {"b", V::f64(kInf)}}),
       "v.b"},
      {"list of lists under a map", map({{"b", list({list({V::f64(0), V::f64(kNaN)})})}}),
       "v.b[0][1]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fault_path(c.value, "v"), c.path) << c.name;
}

TEST(RecordValueTest, RecordValidateUsesFieldNamesAsPaths) {
  Record record{RecordId::create("r").value(), RecordType::create("T").value(),
                entries({{"title", V::string("t")},
                         {"stats", map({{"scores", list({V::f64(1), V::f64(2), V::f64(kNaN)})}})},
                         {"z", V::f64(kNaN)}}),
                std::nullopt};
  // Fields are visited in key order (stats, title, z), so stats.scores[2] is found before z. A
  // field name starts the path with no root prefix.
  Status status = record.validate();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(),
            "invalid canonical record value at 'stats.scores[2]': non-finite floating-point "
            "values are not canonical");

  Record nested{RecordId::create("r").value(), RecordType::create("T").value(),
                entries({{"a", map({{"b", list({list({V::i64(0), V::f64(-kInf)})})}})}}),
                std::nullopt};
  // Calling fault_path with the field name as root gives the same path form that the record's own
  // validate uses.
  EXPECT_EQ(fault_path(*nested.fields.find("a"), "a"), "a.b[0][1]");
  EXPECT_FALSE(nested.validate());
}

TEST(RecordValueTest, EstimatesPayloadBytes) {
  // Null and empty containers count 0, bool 1, i64 and f64 8, and a string its length. A list sums
  // its items: 8+2+0 = 10. A map also adds its key bytes: "ab" 2, the list 8+3 = 11, "c" 1 and
  // true 1.
  const std::pair<V, uint64_t> cases[] = {
      {V(), 0},
      {V::boolean(false), 1},
      {V::i64(7), 8},
      {V::f64(0.5), 8},
      {V::string("abc"), 3},
      {list({}), 0},
      {map({}), 0},
      {list({V::i64(1), V::string("xy"), V()}), 10},
      {map({{"ab", list({V::i64(1), V::string("xyz")})}, {"c", V::boolean(true)}}), 2 + 11 + 1 + 1},
  };
  for (const auto& [value, bytes] : cases)
    EXPECT_EQ(value.estimated_payload_bytes(), bytes);
}

TEST(RecordValueTest, EqualityIsStructural) {
  const V nested = map({{"a", list({V::i64(1), map({{"b", V::string("x")}})})}});
  struct Case {
    const char* name;
    V a;
    V b;
    bool equal;
  };
  const Case cases[] = {
      {"copy of a nested value", nested, V(nested), true},
      {"zero and negative zero", V::f64(0.0), V::f64(-0.0), false},
      {"integer and float", V::i64(1), V::f64(1.0), false},
      {"null and empty list", V(), list({}), false},
      {"list and longer list", list({V::i64(1)}), list({V::i64(1), V::i64(2)}), false},
      {"deep difference", nested, map({{"a", list({V::i64(1), map({{"b", V::string("y")}})})}}),
       false},
      {"different key", map({{"a", V()}}), map({{"b", V()}}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

// Every tree walk must survive nesting far deeper than a thread's stack
// would allow for recursion.
TEST(RecordValueTest, DeepNestingIsHandledWithoutRecursion) {
  // Even steps wrap in a list and odd steps in a map under key "k". The outermost wrapper (i =
  // 999999) is therefore a map, and each map/list pair adds ".k[0]" to the path.
  constexpr int kDepth = 1'000'000;
  V deep = V::f64(kNaN);
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      V::List items;
      items.push_back(std::move(deep));
      deep = V::list(std::move(items));
    } else {
      RecordMap fields;
      fields.insert_or_assign(name("k"), std::move(deep));
      deep = V::map(std::move(fields));
    }
  }
  const std::string path = fault_path(deep, "x");
  std::string expected = "x";
  for (int i = 0; i < kDepth / 2; ++i)
    expected += ".k[0]";
  EXPECT_EQ(path, expected);
  // The NaN counts 8, and each of the 500000 maps adds 1 for its key "k".
  EXPECT_EQ(deep.estimated_payload_bytes(), 8u + kDepth / 2);  // the NaN and one key per map

  // Copy construction, equality, copy assignment and the destruction at scope end all walk the
  // full depth.
  V copy = deep;
  EXPECT_TRUE(copy == deep);
  V other = V::i64(1);
  other = copy;  // copy assignment over a different value
  EXPECT_TRUE(other == deep);
  // All three are destroyed at the end of the scope.
}

TEST(RecordMapTest, KeepsKeysInByteOrder) {
  RecordMap map = entries({{"b", V::i64(2)}, {"a", V::i64(1)}, {"B", V::i64(0)}});
  map.insert_or_assign(name("a"), V::i64(10));  // replaces
  std::vector<std::string> keys;
  for (const RecordMap::Entry& entry : map)
    keys.push_back(entry.first.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(*map.find("a"), V::i64(10));
  EXPECT_EQ(map.find("c"), nullptr);

  std::vector<RecordMap::Entry> unsorted;
  unsorted.emplace_back(name("b"), V::i64(2));
  unsorted.emplace_back(name("a"), V::i64(1));
  // from_entries sorts entries given out of order.
  auto built = RecordMap::from_entries(unsorted);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, entries({{"a", V::i64(1)}, {"b", V::i64(2)}}));

  // A repeated key makes from_entries fail, and the error holds the repeated name.
  unsorted.emplace_back(name("a"), V::i64(3));
  auto repeated = RecordMap::from_entries(unsorted);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().as_str(), "a");
}

TEST(ChunkIdentityTest, OrdersByRecordIdThenChunkKey) {
  auto identity = [](std::string_view record, std::string_view key) {
    return ChunkIdentity{RecordId::create(record).value(), ChunkKey::create(key).value()};
  };
  // The pair order, not the order of the concatenated texts: "a"+"bd" sorts
  // before "ab"+"c" although "abd" > "abc".
  const std::pair<ChunkIdentity, ChunkIdentity> ascending[] = {
      {identity("a", "bd"), identity("ab", "c")},
      {identity("a", "z"), identity("b", "a")},
      {identity("r", "A"), identity("r", "a")},
      {identity("r", "k"), identity("r", "k0")},
  };
  for (const auto& [smaller, larger] : ascending) {
    EXPECT_LT(smaller, larger) << smaller.record_id.as_str() << "/" << smaller.chunk_key.as_str();
    // The comparator agrees with operator< and holds in one direction only, as a strict order
    // needs.
    EXPECT_TRUE(ChunkIdentityLess()(smaller, larger));
    EXPECT_FALSE(ChunkIdentityLess()(larger, smaller));
  }
}

}  // namespace
}  // namespace orrimund

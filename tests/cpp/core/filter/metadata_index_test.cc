/*
 * Tests MetadataFilterIndex, which records each row offset's metadata on insert, forgets it on
 * remove, and answers a Filter with candidate row offsets. candidate_offsets returns a Result
 * around an optional sorted list. It returns an error for a String or Boolean range bound, no list
 * when a non-finite float bound leaves it unable to tell, and otherwise the rows. A fixture covers
 * each node kind; further tests cover removal, offsets past 32 bits and churn, and a randomized
 * test compares the index against a scan with matches and a hand-built size model.
 */
#include "core/filter/metadata_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/metadata_values.h"

namespace orrimund {
namespace {

using namespace orrimund::test_support;

using Rows = std::vector<uint64_t>;

// 2^32, used to place row offsets on both sides of the 32-bit boundary.
constexpr uint64_t k2To32 = uint64_t{1} << 32;

// ---------------------------------------------------------------------------
// MetadataFilterIndex on a small fixture
// ---------------------------------------------------------------------------

enum class Outcome { Rows, CannotTell, InvalidRange };

// rows is only read for Outcome::Rows.
struct CandidateCase {
  const char* name;
  Filter filter;
  Outcome outcome;
  Rows rows = {};
};

// Checks one case against the three possible answers: an InvalidRangeFilter error, a success with
// no list, or a list that candidate_set must reproduce element for element through to_vector.
void expect_candidates(const MetadataFilterIndex& index, const CandidateCase& c) {
  const auto answer = index.candidate_offsets(c.filter);
  switch (c.outcome) {
    case Outcome::InvalidRange:
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidRangeFilter) << c.name;
      return;
    case Outcome::CannotTell:
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_FALSE(answer->has_value()) << c.name;
      return;
    case Outcome::Rows:
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().display();
      ASSERT_TRUE(answer->has_value()) << c.name;
      EXPECT_EQ(**answer, c.rows) << c.name;
      const auto set = index.candidate_set(c.filter);
      ASSERT_TRUE(set.has_value() && set->has_value()) << c.name;
      EXPECT_EQ((*set)->to_vector(), c.rows) << c.name;
      return;
  }
}

class MetadataFilterIndexTest : public ::testing::Test {
 protected:
  // Row 2 has no fields. "year" mixes every kind, so kind-strict equality and numeric ranges
  // disagree on it, and "n" holds -0.0, +inf, NaN, -inf and Integer 0 in rows 3 to 7.
  void SetUp() override {
    const std::vector<MetadataMap> rows = {
        /*0*/ meta({{"lang", S("en")}, {"year", I(2020)}, {"ok", B(true)}}),
        /*1*/ meta({{"lang", S("de")}, {"year", F(2021.5)}, {"ok", B(false)}}),
        /*2*/ meta({}),
        /*3*/ meta({{"lang", S("en")}, {"year", T(2022)}, {"n", F(-0.0)}}),
        /*4*/ meta({{"year", S("2021")}, {"n", F(kInf)}}),
        /*5*/ meta({{"year", I(5)}, {"n", F(kNaN)}}),
        /*6*/ meta({{"year", T(5)}, {"n", F(-kInf)}}),
        /*7*/ meta({{"year", F(5.0)}, {"n", I(0)}}),
    };
    for (uint64_t row = 0; row < rows.size(); ++row)
      index_.insert(row, rows[row]);
  }

  MetadataFilterIndex index_;
};

// Equals year I(5) finds only row 5, although rows 5, 6 and 7 all hold the number 5; Equals n
// F(0.0) finds row 3's -0.0 but not row 7's Integer 0. NotEquals and And draw on every live row,
// so row 2 is included. The first And case is Exists year {0,1,3,4,5,6,7} intersected with lang
// not en {1,2,4,5,6,7} and numeric year in [0,3000] {0,1,3,5,6,7}, giving {1,5,6,7}. The nested Or
// unites {0} with n in [0,0], which is {3,7}.
TEST_F(MetadataFilterIndexTest, AnswersEveryNodeKind) {
  const std::optional<MetadataValue> none;
  // A range with only a lower bound keeps NaN and +inf, one with only an upper bound keeps -inf,
  // and one with both keeps neither, agreeing with matches. Infinite or NaN bounds make the answer
  // unknown, and a String or Boolean bound is an error even on an unknown field. Unlike matches,
  // And and Or do not stop early: a later bad bound is still reported. An And counts a child that
  // cannot tell as every row, while an Or with such a child cannot tell.
  const CandidateCase cases[] = {
      {"equals string", filter::Equals{"lang", S("en")}, Outcome::Rows, {0, 3}},
      {"equals unknown value", filter::Equals{"lang", S("fr")}, Outcome::Rows, {}},
      {"equals unknown field", filter::Equals{"nope", S("en")}, Outcome::Rows, {}},
      {"integer 5 only", filter::Equals{"year", I(5)}, Outcome::Rows, {5}},
      {"timestamp 5 only", filter::Equals{"year", T(5)}, Outcome::Rows, {6}},
      {"float 5.0 only", filter::Equals{"year", F(5.0)}, Outcome::Rows, {7}},
      {"zero finds negative zero", filter::Equals{"n", F(0.0)}, Outcome::Rows, {3}},
      {"negative zero finds it too", filter::Equals{"n", F(-0.0)}, Outcome::Rows, {3}},
      {"equals infinity", filter::Equals{"n", F(kInf)}, Outcome::Rows, {4}},
      {"equals NaN", filter::Equals{"n", F(kNaN)}, Outcome::Rows, {}},
      {"equals boolean", filter::Equals{"ok", B(false)}, Outcome::Rows, {1}},
      {"not equals keeps rows without the field",
       filter::NotEquals{"lang", S("en")},
       Outcome::Rows,
       {1, 2, 4, 5, 6, 7}},
      {"not equals infinity",
       filter::NotEquals{"n", F(-kInf)},
       Outcome::Rows,
       {0, 1, 2, 3, 4, 5, 7}},
      {"in", filter::In{"year", {I(2020), T(5), S("2021"), F(kNaN)}}, Outcome::Rows, {0, 4, 6}},
      {"in nothing", filter::In{"year", {}}, Outcome::Rows, {}},
      {"exists", filter::Exists{"n"}, Outcome::Rows, {3, 4, 5, 6, 7}},
      {"exists unknown field", filter::Exists{"nope"}, Outcome::Rows, {}},
      {"range mixes kinds", filter::Range{"year", I(2020), I(2022)}, Outcome::Rows, {0, 1, 3}},
      {"range single number", filter::Range{"year", F(5.0), T(5)}, Outcome::Rows, {5, 6, 7}},
      {"range lower only takes NaN and +inf",
       filter::Range{"n", F(-1.0), none},
       Outcome::Rows,
       {3, 4, 5, 7}},
      {"range upper only takes -inf", filter::Range{"n", none, F(0.0)}, Outcome::Rows, {3, 6, 7}},
      {"range unbounded takes every number",
       filter::Range{"n", none, none},
       Outcome::Rows,
       {3, 4, 5, 6, 7}},
      {"range both bounds drops non-finite",
       filter::Range{"n", F(-1.0), F(1.0)},
       Outcome::Rows,
       {3, 7}},
      {"range reversed", filter::Range{"year", I(10), I(5)}, Outcome::Rows, {}},
      {"range unknown field", filter::Range{"nope", I(1), none}, Outcome::Rows, {}},
      {"range infinite bound", filter::Range{"year", I(0), F(kInf)}, Outcome::CannotTell},
      {"range NaN bound", filter::Range{"year", F(kNaN), none}, Outcome::CannotTell},
      {"range string bound", filter::Range{"year", S("2020"), none}, Outcome::InvalidRange},
      {"range boolean bound, unknown field", filter::Range{"nope", none, B(true)},
       Outcome::InvalidRange},
      {"and without children", filter::And{}, Outcome::Rows, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"or without children", filter::Or{}, Outcome::Rows, {}},
      {"and intersects",
       filter::And{{filter::Exists{"year"}, filter::NotEquals{"lang", S("en")},
                    filter::Range{"year", I(0), I(3000)}}},
       Outcome::Rows,
       {1, 5, 6, 7}},
      {"and ignores a child that cannot tell",
       filter::And{{filter::Range{"year", F(-kInf), none}, filter::Equals{"lang", S("en")}}},
       Outcome::Rows,
       {0, 3}},
      {"and of children that cannot tell is every row",
       filter::And{{filter::Range{"year", F(kNaN), none}}},
       Outcome::Rows,
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"and reports an error after an empty child",
       filter::And{{filter::Equals{"lang", S("fr")}, filter::Range{"year", none, S("x")}}},
       Outcome::InvalidRange},
      {"or unites",
       filter::Or{{filter::Equals{"lang", S("de")}, filter::Equals{"year", T(5)}}},
       Outcome::Rows,
       {1, 6}},
      {"or cannot tell", filter::Or{{filter::Exists{"n"}, filter::Range{"n", F(kNaN), none}}},
       Outcome::CannotTell},
      {"or reports an error after cannot tell",
       filter::Or{{filter::Range{"n", F(kNaN), none}, filter::Range{"n", B(true), none}}},
       Outcome::InvalidRange},
      {"nested",
       filter::Or{{filter::And{{filter::Equals{"ok", B(true)}, filter::Exists{"lang"}}},
                   filter::And{{filter::Exists{"n"}, filter::Range{"n", I(0), I(0)}}}}},
       Outcome::Rows,
       {0, 3, 7}},
  };
  for (const CandidateCase& c : cases)
    expect_candidates(index_, c);
}

// equals_set returns a plain set with no error or unknown case. Non-finite floats yield an empty
// set, even +inf, which row 4 holds, and -0.0 finds row 3 through the shared zero entry.
TEST_F(MetadataFilterIndexTest, EqualsSetHasNoEntryForNonFiniteFloats) {
  EXPECT_EQ(index_.equals_set("n", F(kInf)).to_vector(), Rows{});
  EXPECT_EQ(index_.equals_set("n", F(kNaN)).to_vector(), Rows{});
  EXPECT_EQ(index_.equals_set("n", F(-0.0)).to_vector(), Rows{3});
  EXPECT_EQ(index_.equals_set("year", I(5)).to_vector(), Rows{5});
  EXPECT_EQ(index_.equals_set("nope", I(5)).to_vector(), Rows{});
}

TEST_F(MetadataFilterIndexTest, EstimatesTheSetModel) {
  // Rows: 8 × 8. Fields: lang 4 + 3 rows, year 4 + 7 rows, ok 2 + 2 rows,
  // n 1 + 5 rows. Values (8 per row + size): en (2 rows, 2), de (1, 2),
  // 2020, 2021.5, T2022, "2021" (4), I5, T5, F5.0, true, false (1 each),
  // F0.0 (from -0.0) and I0. Numbers (8 per row + 8): 2020, 2021.5, 2022,
  // 5 (3 rows: I5, T5, F5.0), 0 (2 rows: F-0.0, I0). Non-finite Floats count
  // only as field rows.
  const uint64_t rows = 8 * 8;
  const uint64_t fields = (4 + 8 * 3) + (4 + 8 * 7) + (2 + 8 * 2) + (1 + 8 * 5);
  // In order: en, de, three 8-byte values (2020, 2021.5, T2022), "2021", I5, T5 and F5.0, the two
  // booleans, then F0.0 and I0.
  const uint64_t values =
      (16 + 2) + (8 + 2) + (8 + 8) * 3 + (8 + 4) + (8 + 8) * 3 + (8 + 1) * 2 + (8 + 8) + (8 + 8);
  // The numbers 2020, 2021.5 and 2022 have one row each, 5 has three rows and 0 has two.
  const uint64_t numbers = (8 + 8) * 3 + (24 + 8) + (16 + 8);
  // Together 64 + 147 + 186 + 104 = 501 bytes.
  EXPECT_EQ(index_.estimated_payload_bytes(), rows + fields + values + numbers);
}

// Inserting and then removing row 1 restores every count except that field "b" keeps its 1-byte
// name. The Range on k then finds only row 0, so row 1's Float 1.0 was taken out of the number
// entry for 1 that it shared with row 0's Integer 1.
TEST(MetadataFilterIndexRemoveTest, IsTheExactInverseOfInsert) {
  MetadataFilterIndex index;
  const MetadataMap a = meta({{"k", I(1)}, {"s", S("x")}, {"f", F(kNaN)}});
  const MetadataMap b = meta({{"k", F(1.0)}, {"s", S("x")}, {"b", B(true)}});
  index.insert(0, a);
  const uint64_t after_a = index.estimated_payload_bytes();
  index.insert(1, b);
  index.remove(1, b);
  EXPECT_EQ(index.estimated_payload_bytes(), after_a + 1);  // field b stays known
  EXPECT_EQ(index.candidate_offsets(filter::Range{"k", I(1), I(1)})->value(), Rows{0});
  index.remove(0, a);
  // Only the field names stay: k, s, f, b.
  EXPECT_EQ(index.estimated_payload_bytes(), 4u);
  EXPECT_TRUE(index.offsets().empty());
  // With no live rows, both And with no children and NotEquals return nothing, since both draw on
  // the live offsets.
  EXPECT_EQ(index.candidate_offsets(filter::And{})->value(), Rows{});
  EXPECT_EQ(index.candidate_offsets(filter::NotEquals{"k", I(1)})->value(), Rows{});
  // Removing what is not there changes nothing.
  index.remove(5, a);
  EXPECT_EQ(index.estimated_payload_bytes(), 4u);
}

// The bound is checked before the field is looked up, so even an index with no rows reports it.
TEST(MetadataFilterIndexRangeTest, ErrorsOnABadBoundEvenWhenEmpty) {
  const MetadataFilterIndex index;
  const auto answer = index.candidate_set(filter::Range{"year", S("2020"), std::nullopt});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "invalid range filter for metadata field 'year'");
}

// Values are row % 3: 2^32-1 and 2^64-1 give 0, 2^32 and 2^50 give 1, and 2^32+1 gives 2. The
// answers come back in ascending order across the boundary with every offset intact.
TEST(MetadataFilterIndexRangeTest, KeepsOffsetsBeyond32Bits) {
  MetadataFilterIndex index;
  const uint64_t rows[] = {k2To32 - 1, k2To32, k2To32 + 1, uint64_t{1} << 50, UINT64_MAX};
  for (uint64_t row : rows)
    index.insert(row, meta({{"n", I(static_cast<int64_t>(row % 3))}}));
  EXPECT_EQ(index.candidate_offsets(filter::Equals{"n", I(0)})->value(),
            (Rows{k2To32 - 1, UINT64_MAX}));
  EXPECT_EQ(index.candidate_offsets(filter::Exists{"n"})->value(),
            Rows(std::begin(rows), std::end(rows)));
  EXPECT_EQ(index.candidate_offsets(filter::NotEquals{"n", I(1)})->value(),
            (Rows{k2To32 - 1, k2To32 + 1, UINT64_MAX}));
}

// Many distinct numbers arriving in different orders, then mostly removed:
// range walks must stay ordered and exact while the tree grows and shrinks.
TEST(MetadataFilterIndexRangeTest, WalksManyDistinctNumbersInOrder) {
  enum class Arrival { Random, Ascending, Descending };
  for (const Arrival arrival : {Arrival::Random, Arrival::Ascending, Arrival::Descending}) {
    // Reseeding for each arrival order gives all three orders the same values.
    std::mt19937_64 random(4);
    std::vector<double> values;
    for (int i = 0; i < 30'000; ++i) {
      // Each value is a multiple of 1/8 between -125000 and 125000 and exact as a double; 30,000
      // draws from 2,000,001 choices give some repeats.
      values.push_back(std::ldexp(static_cast<double>(random() % 2'000'001) - 1e6, -3));
    }
    if (arrival == Arrival::Ascending)
      std::sort(values.begin(), values.end());
    if (arrival == Arrival::Descending)
      std::sort(values.rbegin(), values.rend());
    // Every third row holds an Integer, the others a Float.
    auto value_of = [&](uint64_t row) {
      // Integer rows store the rounded value, and number_of applies the same rounding so the
      // brute-force expectation matches what the index holds.
      return row % 3 == 0 ? I(std::llround(values[row])) : F(values[row]);
    };
    auto number_of = [&](uint64_t row) {
      return row % 3 == 0 ? static_cast<double>(std::llround(values[row])) : values[row];
    };
    MetadataFilterIndex index;
    std::set<uint64_t> live;
    for (uint64_t row = 0; row < values.size(); ++row) {
      index.insert(row, meta({{"x", value_of(row)}}));
      live.insert(row);
    }
    auto check = [&](const char* stage) {
      for (int query = 0; query < 20; ++query) {
        const double lower = std::ldexp(static_cast<double>(random() % 2'000'001) - 1e6, -3);
        const double upper = lower + static_cast<double>(random() % 40'000);
        Rows expected;
        for (uint64_t row : live) {
          // Walking live in ascending row order builds the expected list in the order
          // candidate_offsets must return.
          if (number_of(row) >= lower && number_of(row) <= upper)
            expected.push_back(row);
        }
        EXPECT_EQ(index.candidate_offsets(filter::Range{"x", F(lower), F(upper)})->value(),
                  expected)
            << static_cast<int>(arrival) << " " << stage << " [" << lower << ", " << upper << "]";
      }
    };
    check("after inserts");
    std::vector<uint64_t> order(live.begin(), live.end());
    std::shuffle(order.begin(), order.end(), random);
    // Removes 19 of every 20 rows in shuffled order, passing the same value each row was inserted
    // with.
    for (size_t i = 0; i < order.size() * 19 / 20; ++i) {
      index.remove(order[i], meta({{"x", value_of(order[i])}}));
      live.erase(order[i]);
    }
    check("after removing most");
  }
}

// Many distinct texts, some long, removed in random order and partly added
// back: every lookup stays exact while the table reuses its entries and its
// text arena compacts.
TEST(MetadataFilterIndexStringTest, FindsEveryTextThroughChurn) {
  std::mt19937_64 random(6);
  MetadataFilterIndex index;
  std::map<uint64_t, std::string> live;
  std::set<std::string> texts;
  auto add = [&](uint64_t row, std::string text) {
    index.insert(row, meta({{"id", S(text)}}));
    texts.insert(text);
    live[row] = std::move(text);
  };
  for (uint64_t row = 0; row < 6000; ++row) {
    std::string text = "id-" + std::to_string(random() % 4000);  // some shared by two rows
    // Suffix lengths of 5000 + row differ for each of the twelve rows picked, so the long texts
    // are all distinct.
    if (row % 500 == 0)
      text += std::string(5000 + row, 'x');  // long enough for its own page
    add(row, std::move(text));
  }
  std::vector<uint64_t> order;
  for (const auto& [row, text] : live)
    order.push_back(row);
  std::shuffle(order.begin(), order.end(), random);
  // Removes 5400 of the 6000 rows, leaving 600, before 1000 more arrive drawing from 8000 texts,
  // some new and some seen before.
  for (size_t i = 0; i < 5400; ++i) {
    index.remove(order[i], meta({{"id", S(live[order[i]])}}));
    live.erase(order[i]);
  }
  for (uint64_t row = 10'000; row < 11'000; ++row) {
    add(row, "id-" + std::to_string(random() % 8000));
  }

  // Every text ever inserted gets an entry, so a text whose rows are all gone must now return no
  // rows.
  std::map<std::string, Rows> expected;
  for (const std::string& text : texts)
    expected[text];
  uint64_t value_bytes = 0;
  for (const auto& [row, text] : live) {
    Rows& rows = expected[text];
    // A text's bytes count once, however many rows share it.
    if (rows.empty())
      value_bytes += text.size();
    rows.push_back(row);
  }
  for (const auto& [text, rows] : expected) {
    EXPECT_EQ(index.candidate_offsets(filter::Equals{"id", S(text)})->value(), rows) << text;
  }
  const uint64_t rows = live.size();
  // Each live row costs 8 in the row set, 8 in field "id" after its 2-byte name, and 8 in its
  // text's row set. Text bytes count once per distinct live text, and strings add no number
  // entries.
  EXPECT_EQ(index.estimated_payload_bytes(), 8 * rows + (2 + 8 * rows) + 8 * rows + value_bytes);
}

// ---------------------------------------------------------------------------
// Differential: random rows, removals and filters against a scan with
// `matches` and a literal model of the estimate.
// ---------------------------------------------------------------------------

const std::vector<MetadataValue>& value_pool() {
  // Chosen for collisions: 9007199254740993 and 9007199254740992 become the same double, I(5),
  // T(5) and F(5.0) share a number, as do I(0), F(0.0), F(-0.0) and T(0). NaN and both infinities
  // exercise the non-finite paths.
  static const std::vector<MetadataValue> pool = {
      S("x"),
      S("y"),
      S(""),
      I(-1),
      I(0),
      I(1),
      I(5),
      I(9007199254740993),
      I(9007199254740992),
      F(0.0),
      F(-0.0),
      F(1.0),
      F(5.0),
      F(2.5),
      F(-7.25),
      F(kNaN),
      F(kInf),
      F(-kInf),
      T(0),
      T(5),
      T(-3),
      B(true),
      B(false),
  };
  return pool;
}
const char* const kFields[] = {"a", "b", "c", "d"};

// The estimate computed the slow way, from plain ordered sets of the live rows.
uint64_t model_estimate(const std::map<uint64_t, MetadataMap>& live,
                        const std::set<std::string>& fields) {
  using Value = std::tuple<int, std::string, uint64_t>;
  // 8 bytes per live row.
  uint64_t total = 8 * live.size();
  // Covers every field ever inserted, not only live ones, because the index keeps a field's name
  // after its last row leaves.
  for (const std::string& field : fields) {
    std::map<Value, uint64_t> values;
    std::map<double, uint64_t> numbers;
    uint64_t rows = 0;
    for (const auto& [row, metadata] : live) {
      const MetadataValue* value = metadata.find(field);
      if (value == nullptr)
        continue;
      ++rows;
      // A non-finite float adds to the field's row count but enters neither map.
      if (value->kind() == MetadataKind::Float && !std::isfinite(value->as_float()))
        continue;
      // Keys pair the kind with the text or the bits, so equal numbers of different kinds stay
      // separate values.
      const auto kind = static_cast<int>(value->kind());
      switch (value->kind()) {
        case MetadataKind::String:
          ++values[{kind, value->as_string(), 0}];
          break;
        case MetadataKind::Boolean:
          ++values[{kind, "", value->as_boolean()}];
          break;
        case MetadataKind::Float:
          // Adding 0.0 turns -0.0 into +0.0, so both zeros share one key; bit_cast keys the exact
          // double.
          ++values[{kind, "", std::bit_cast<uint64_t>(value->as_float() + 0.0)}];
          ++numbers[value->as_float() + 0.0];
          break;
        case MetadataKind::Integer:
        case MetadataKind::TimestampMillis:
          ++values[{kind, "", static_cast<uint64_t>(value->as_int64())}];
          // Integers and timestamps join floats in numbers as doubles, so 9007199254740993 and
          // 9007199254740992 count as one number with two rows.
          ++numbers[static_cast<double>(value->as_int64())];
          break;
      }
    }
    total += field.size() + 8 * rows;
    for (const auto& [value, count] : values) {
      const int kind = std::get<0>(value);
      const uint64_t size = kind == static_cast<int>(MetadataKind::String)
                                ? std::get<1>(value).size()
                            : kind == static_cast<int>(MetadataKind::Boolean) ? 1
                                                                              : 8;
      // Each value costs 8 per row plus its size: the text length, 1 for a boolean, 8 otherwise.
      total += 8 * count + size;
    }
    // Each number costs 8 per row plus 8 for itself.
    for (const auto& [number, count] : numbers)
      total += 8 * count + 8;
  }
  return total;
}

// Draws row metadata and filter trees from one seeded engine, so the seed fixes the whole run.
class RandomFilters {
 public:
  explicit RandomFilters(uint64_t seed) : random_(seed) {}

  // Each of the four fields appears with probability 3/4.
  MetadataMap metadata() {
    MetadataMap map;
    for (const char* field : kFields) {
      if (random_() % 4 != 0)
        map.insert_or_assign(field, value());
    }
    return map;
  }

  // `exact` is cleared when the tree holds a Range bound the index cannot use.
  Filter filter(int depth, bool& exact) {
    // At depth 0 only the six leaf picks are possible; above it, picks 6 and 7 build And and Or
    // nodes, so trees get at most depth + 1 levels.
    const uint64_t pick = random_() % (depth > 0 ? 8 : 6);
    std::string field = kFields[random_() % 4];
    switch (pick) {
      case 0:
        return filter::Equals{field, value()};
      case 1:
        return filter::NotEquals{field, value()};
      case 2: {
        std::vector<MetadataValue> values;
        for (uint64_t n = random_() % 4; n > 0; --n)
          values.push_back(value());
        return filter::In{field, std::move(values)};
      }
      case 3:
        return filter::Exists{field};
      case 4:
      case 5: {
        std::optional<MetadataValue> lower;
        std::optional<MetadataValue> upper;
        if (random_() % 4 != 0)
          lower = bound();
        if (random_() % 4 != 0)
          upper = bound();
        // An infinite or NaN float bound can make the index unable to tell, or give an And a child
        // it counts as every row, so such trees are only held to a superset of the scan.
        for (const auto& b : {lower, upper}) {
          if (b && b->kind() == MetadataKind::Float && !std::isfinite(b->as_float())) {
            exact = false;
          }
        }
        return filter::Range{field, std::move(lower), std::move(upper)};
      }
      default: {
        std::vector<Filter> children;
        for (uint64_t n = random_() % 4; n > 0; --n)
          children.push_back(filter(depth - 1, exact));
        if (pick == 6)
          return filter::And{std::move(children)};
        return filter::Or{std::move(children)};
      }
    }
  }

  // Exposes the engine so the test draws row gaps and removal positions from the same sequence.
  std::mt19937_64& random() { return random_; }

 private:
  MetadataValue value() { return value_pool()[random_() % value_pool().size()]; }
  MetadataValue bound() {
    // Mostly numbers; now and then a string or boolean, which is an error.
    for (;;) {
      MetadataValue candidate = value();
      const bool numeric =
          candidate.kind() != MetadataKind::String && candidate.kind() != MetadataKind::Boolean;
      // A String or Boolean candidate is kept with probability 1/10, so most bounds are numeric
      // and errors stay occasional.
      if (numeric || random_() % 10 == 0)
        return candidate;
    }
  }

  std::mt19937_64 random_;
};

struct DifferentialCase {
  const char* name;
  uint64_t first_row;
  size_t rows;
};

// The third case starts 150 below 2^32; with gaps of one or two, its 300 rows cross the boundary.
TEST(MetadataFilterIndexDifferentialTest, AgreesWithAScanAndTheSetModel) {
  const DifferentialCase cases[] = {
      {"few rows", 0, 300},
      {"sets past the small limit", 0, 9000},
      {"rows across 2^32", k2To32 - 150, 300},
  };
  for (const DifferentialCase& c : cases) {
    RandomFilters random(5);
    MetadataFilterIndex index;
    std::map<uint64_t, MetadataMap> live;
    std::set<std::string> fields;
    uint64_t next_row = c.first_row;
    auto add = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t row = next_row;
        // Gaps of one or two leave holes between offsets.
        next_row += 1 + random.random()() % 2;
        live[row] = random.metadata();
        index.insert(row, live[row]);
        for (const auto& [field, value] : live[row])
          fields.insert(field);
      }
    };
    auto remove_some = [&](size_t count) {
      for (size_t i = 0; i < count && !live.empty(); ++i) {
        auto it = live.begin();
        // Removes a random live row, passing the metadata it was inserted with.
        std::advance(it, random.random()() % live.size());
        index.remove(it->first, it->second);
        live.erase(it);
      }
    };
    auto check = [&](const char* stage) {
      EXPECT_EQ(index.estimated_payload_bytes(), model_estimate(live, fields)) << c.name << stage;
      for (int query = 0; query < 300; ++query) {
        bool exact = true;
        const Filter filter = random.filter(3, exact);
        const auto answer = index.candidate_offsets(filter);
        // An error must be of kind InvalidRangeFilter; no scan is compared for it.
        if (!answer.has_value()) {
          EXPECT_EQ(answer.error().kind(), ErrorKind::InvalidRangeFilter);
          continue;
        }
        if (!answer->has_value()) {
          EXPECT_FALSE(exact) << c.name << stage << ": only non-finite bounds cannot be told";
          continue;
        }
        Rows scanned;
        for (const auto& [row, metadata] : live) {
          const Result<bool> selected = matches(filter, metadata);
          // A returned list means no bound in the tree was bad, so matches must not fail on any
          // row.
          ASSERT_TRUE(selected.has_value()) << "the index found no bad bound, matches did";
          if (*selected)
            scanned.push_back(row);
        }
        const Rows& candidates = **answer;
        ASSERT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
        // With only finite bounds the index must match the scan exactly; otherwise every scanned
        // row must be among the candidates.
        if (exact) {
          EXPECT_EQ(candidates, scanned) << c.name << stage << " query " << query;
        } else {
          EXPECT_TRUE(
              std::includes(candidates.begin(), candidates.end(), scanned.begin(), scanned.end()))
              << c.name << stage << " query " << query;
        }
      }
    };
    // Checks after the first inserts, after removing half and adding a quarter more, and after
    // removing every row, when the estimate reduces to field names.
    add(c.rows);
    check(" after inserts");
    remove_some(c.rows / 2);
    add(c.rows / 4);
    check(" after removals");
    remove_some(live.size());
    check(" once empty");
  }
}

}  // namespace
}  // namespace orrimund

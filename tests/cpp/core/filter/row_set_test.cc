/*
 * Checks RowSet against std::set and the standard set algorithms over a table of shapes. The
 * shapes run from empty and single-row sets to dense ranges, one 65,536-aligned window and rows
 * past 2^32. Each shape is drawn into a std::set first, and that set is the expected answer for
 * insertion in sorted and in shuffled order, membership probes, erasure, copying, and the union,
 * intersection and difference of every pair of shapes. A last test unites many disjoint small sets
 * and compares the result with all their rows in order.
 */
#include "core/filter/row_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace orrimund {
namespace {

using Rows = std::vector<uint64_t>;

constexpr uint64_t k2To32 = uint64_t{1} << 32;

// Inserts rows one at a time in the given order; the algebra test passes sorted rows, so each
// operand is grown in ascending order.
RowSet row_set(const Rows& rows) {
  RowSet set;
  for (uint64_t row : rows)
    set.insert(row);
  return set;
}

// ---------------------------------------------------------------------------
// Checked against std::set over every density and representation.
// ---------------------------------------------------------------------------

struct Shape {
  const char* name;
  // With span 1 every draw lands on first, so the "one row" shape always yields row 7; span must
  // not be zero, since draw takes the remainder by it.
  uint64_t first;  // rows are drawn from [first, first + span)
  uint64_t span;
  size_t count;  // draws (duplicates collapse)
};

// From inline sets to bitmap chunks, and across the 32-bit boundary.
const Shape kShapes[] = {
    {"empty", 0, 10, 0},
    {"one row", 7, 1, 1},
    {"two rows", 0, 3, 2},
    {"small sparse", 0, 1'000'000, 300},
    {"just past the small limit", 0, 300'000, 4200},
    {"dense chunks (bitmaps)", 0, 140'000, 60'000},
    {"clustered in one chunk", 65'536 * 3, 65'536, 5000},
    {"across 2^32", k2To32 - 70'000, 140'000, 3000},
    {"few rows above 2^32", k2To32 * 5, 1'000'000'000, 5},
    // Chunked because of their rows' width: sparse and mid-sized arrays
    // over the same chunks.
    {"sparse chunks above 2^32", k2To32 * 3, 300'000, 200},
    {"array chunks above 2^32", k2To32 * 3, 300'000, 12'000},
};

// Makes count draws in [first, first + span) and keeps the distinct ones, so the result can hold
// fewer than count rows; a shape with count 0 gives the empty set.
std::set<uint64_t> draw(const Shape& shape, std::mt19937_64& random) {
  std::set<uint64_t> rows;
  for (size_t i = 0; i < shape.count; ++i)
    rows.insert(shape.first + random() % shape.span);
  return rows;
}

Rows sorted(const std::set<uint64_t>& rows) {
  return Rows(rows.begin(), rows.end());
}

TEST(RowSetTest, InsertEraseAndContainsAgreeWithAnOrderedSet) {
  std::mt19937_64 random(1);
  for (const Shape& shape : kShapes) {
    // One draw serves both insert orders, so the ascending and the shuffled set must come out
    // identical.
    const std::set<uint64_t> expected = draw(shape, random);
    std::vector<uint64_t> shuffled(expected.begin(), expected.end());
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    RowSet ascending;
    RowSet scattered;
    for (uint64_t row : expected)
      EXPECT_TRUE(ascending.insert(row)) << shape.name;
    for (uint64_t row : shuffled)
      EXPECT_TRUE(scattered.insert(row)) << shape.name;
    // Every row is already present here, so each second insert must report false and leave the
    // size unchanged, which the size check below confirms.
    for (uint64_t row : shuffled)
      EXPECT_FALSE(scattered.insert(row)) << shape.name;
    EXPECT_EQ(ascending.to_vector(), sorted(expected)) << shape.name;
    EXPECT_EQ(scattered.to_vector(), sorted(expected)) << shape.name;
    EXPECT_EQ(scattered.size(), expected.size()) << shape.name;
    for (int probe = 0; probe < 200; ++probe) {
      // Span plus two lets probes reach the two rows just past the drawn range, which can never be
      // present.
      const uint64_t row = shape.first + random() % (shape.span + 2);
      EXPECT_EQ(scattered.contains(row), expected.contains(row)) << shape.name << " " << row;
    }

    // Erase half, in random order, plus rows that were never there.
    std::set<uint64_t> remaining = expected;
    // Erasing the same row twice checks that the first erase reports true and the second false.
    for (size_t i = 0; i < shuffled.size() / 2; ++i) {
      EXPECT_TRUE(scattered.erase(shuffled[i])) << shape.name;
      EXPECT_FALSE(scattered.erase(shuffled[i])) << shape.name;
      remaining.erase(shuffled[i]);
    }
    // first + span + 1 lies outside the drawn range, so this row is never present.
    EXPECT_FALSE(scattered.erase(shape.first + shape.span + 1)) << shape.name;
    EXPECT_EQ(scattered.to_vector(), sorted(remaining)) << shape.name;

    // The copy is taken before the rest is erased; it must still list the remaining rows after the
    // original has been emptied.
    RowSet copy = scattered;
    for (uint64_t row : remaining)
      scattered.erase(row);
    EXPECT_TRUE(scattered.empty()) << shape.name;
    EXPECT_EQ(copy.to_vector(), sorted(remaining)) << shape.name << " (copy is independent)";
  }
}

TEST(RowSetTest, SetAlgebraAgreesWithTheStandardAlgorithms) {
  std::mt19937_64 random(2);
  // Every ordered pair of shapes is tried, 121 in all, with fresh draws for each pair, so each
  // shape appears on both sides of each operation.
  for (const Shape& left : kShapes) {
    for (const Shape& right : kShapes) {
      const std::set<uint64_t> a = draw(left, random);
      const std::set<uint64_t> b = draw(right, random);
      const RowSet x = row_set(sorted(a));
      const RowSet y = row_set(sorted(b));
      Rows expected;
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
      const RowSet* both[] = {&x, &y};
      EXPECT_EQ(RowSet::unite(both).to_vector(), expected) << left.name << " | " << right.name;
      expected.clear();
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
      EXPECT_EQ(RowSet::intersect(x, y).to_vector(), expected) << left.name << " & " << right.name;
      expected.clear();
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
      EXPECT_EQ(RowSet::subtract(x, y).to_vector(), expected) << left.name << " - " << right.name;
    }
  }
}

TEST(RowSetTest, UnitesManySmallSetsIntoOneOrderedSet) {
  // The shape of a range walk: many disjoint, interleaved small sets.
  std::mt19937_64 random(3);
  // Rows step by 1 to 7 up to 200,000 and each goes to exactly one part, so the parts are disjoint
  // and interleaved; with 2000 parts each holds about 25 rows.
  for (const size_t parts : {3, 40, 2000}) {
    std::vector<RowSet> sets(parts);
    std::set<uint64_t> all;
    for (uint64_t row = 0; row < 200'000; row += 1 + random() % 7) {
      sets[random() % parts].insert(row);
      all.insert(row);
    }
    std::vector<const RowSet*> pointers;
    for (const RowSet& set : sets)
      pointers.push_back(&set);
    pointers.push_back(&sets[0]);  // a repeated input changes nothing
    EXPECT_EQ(RowSet::unite(pointers).to_vector(), sorted(all)) << parts;
  }
}

}  // namespace
}  // namespace orrimund

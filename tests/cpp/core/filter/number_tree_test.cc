#include "core/filter/number_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orrimund::detail {
namespace {

// Kinds as the metadata index stores them; the tree only orders by them.
constexpr uint8_t kInteger = 1;
constexpr uint8_t kFloat = 2;
constexpr uint8_t kTimestamp = 4;

// Each key's set holds one row, its id in the model, so that a set that is
// lost or moved to another key shows.
using Model = std::map<NumberKey, uint64_t>;

std::string describe(const NumberKey& key) {
  return std::to_string(key.order) + "/" + std::to_string(key.kind) + "/" +
         std::to_string(key.payload);
}

enum class Shape {
  Floats,   // distinct doubles of both signs, one entry per order
  Crowded,  // integers past 2^60, a hundred or so per order, next to Floats
};

NumberKey draw_key(Shape shape, std::mt19937_64& random) {
  if (shape == Shape::Floats) {
    const double value = std::ldexp(static_cast<double>(random() % 2'000'001) - 1e6, -3);
    return {total_order(value), 0, kFloat};
  }
  // Doubles are 256 apart here, so runs of integers share one order.
  const int64_t value = (int64_t{1} << 60) + static_cast<int64_t>(random() % (256 * 150));
  const double number = static_cast<double>(value);
  switch (random() % 5) {
    case 0:
      return {total_order(number), 0, kFloat};
    case 1:
    case 2:
      return {total_order(number), static_cast<uint64_t>(value), kTimestamp};
    default:
      return {total_order(number), static_cast<uint64_t>(value), kInteger};
  }
}

// Walks both ways, finds every key, and probes keys that may be absent.
void expect_same(const NumberTree& tree, const Model& model, Shape shape, std::mt19937_64& random,
                 const std::string& stage) {
  SCOPED_TRACE(stage);
  std::vector<NumberTree::Position> forward;
  for (auto at = tree.first(); at; at = NumberTree::next(at))
    forward.push_back(at);
  ASSERT_EQ(forward.size(), model.size());
  size_t i = 0;
  for (const auto& [key, id] : model) {
    const NumberTree::Position at = forward[i++];
    ASSERT_EQ(at.leaf->key(at.index), key) << "entry " << i - 1;
    ASSERT_EQ(at.order(), key.order);
    ASSERT_EQ(at.rows().to_vector(), std::vector<uint64_t>{id}) << describe(key);
  }
  if (!forward.empty()) {
    size_t back = 0;
    for (auto at = forward.back(); at; at = NumberTree::prev(at)) {
      ASSERT_LT(back, forward.size());
      const NumberTree::Position& expected = forward[forward.size() - 1 - back++];
      ASSERT_TRUE(at.leaf == expected.leaf && at.index == expected.index) << "backwards " << back;
    }
    EXPECT_EQ(back, forward.size());
  }
  for (const auto& [key, id] : model) {
    const NumberTree::Position at = tree.find(key);
    ASSERT_TRUE(at) << describe(key);
    EXPECT_EQ(at.leaf->key(at.index), key);
  }
  for (int probe = 0; probe < 300; ++probe) {
    const NumberKey key = draw_key(shape, random);
    EXPECT_EQ(static_cast<bool>(tree.find(key)), model.contains(key)) << describe(key);
    // As a range walk starts: before every kind and payload of the order.
    for (const NumberKey& from : {key, NumberKey{key.order, 0, 0}}) {
      const auto expected = model.lower_bound(from);
      const NumberTree::Position at = tree.lower_bound(from);
      if (expected == model.end()) {
        EXPECT_FALSE(at) << describe(from);
      } else {
        ASSERT_TRUE(at) << describe(from);
        EXPECT_EQ(at.leaf->key(at.index), expected->first) << describe(from);
      }
    }
  }
}

enum class Arrival { Random, Ascending, Descending };

struct TreeCase {
  const char* name;
  Shape shape;
  Arrival arrival;
  size_t draws;  // keys drawn; duplicates collapse
};

// Tens of thousands of keys split leaves and inner nodes; erasing nearly all
// of them makes the tree rebuild itself more than once.
TEST(NumberTreeTest, AgreesWithAnOrderedMapThroughGrowthAndShrinking) {
  const TreeCase cases[] = {
      {"random floats", Shape::Floats, Arrival::Random, 30'000},
      {"ascending floats", Shape::Floats, Arrival::Ascending, 30'000},
      {"descending floats", Shape::Floats, Arrival::Descending, 30'000},
      {"crowded orders, random", Shape::Crowded, Arrival::Random, 30'000},
      {"crowded orders, ascending", Shape::Crowded, Arrival::Ascending, 30'000},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(7);
    std::set<NumberKey> drawn;
    for (size_t i = 0; i < c.draws; ++i)
      drawn.insert(draw_key(c.shape, random));
    std::vector<NumberKey> keys(drawn.begin(), drawn.end());
    if (c.arrival == Arrival::Random)
      std::shuffle(keys.begin(), keys.end(), random);
    if (c.arrival == Arrival::Descending)
      std::reverse(keys.begin(), keys.end());

    NumberTree tree;
    Model model;
    uint64_t next_id = 0;
    auto add = [&](const NumberKey& key) {
      bool created = false;
      const NumberTree::Position at = tree.insert(key, &created);
      ASSERT_TRUE(created) << describe(key);
      ASSERT_EQ(at.leaf->key(at.index), key);
      at.rows().insert(next_id);
      model[key] = next_id++;
    };
    auto remove = [&](const NumberKey& key) {
      const NumberTree::Position at = tree.find(key);
      ASSERT_TRUE(at) << describe(key);
      ASSERT_TRUE(at.rows().erase(model.at(key)));
      tree.erase(at);
      model.erase(key);
    };

    ASSERT_NO_FATAL_FAILURE(expect_same(tree, model, c.shape, random, "empty"));
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(add(keys[i]));
      // A key already there is found, not added again.
      const NumberKey& again = keys[random() % (i + 1)];
      bool created = true;
      const NumberTree::Position at = tree.insert(again, &created);
      ASSERT_FALSE(created) << describe(again);
      ASSERT_EQ(at.rows().to_vector(), std::vector<uint64_t>{model.at(again)});
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(tree, model, c.shape, random, "after inserts"));

    std::shuffle(keys.begin(), keys.end(), random);
    const size_t kept = keys.size() / 40;
    for (size_t i = kept; i < keys.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(remove(keys[i]));
      if ((keys.size() - i) % 7000 == 0) {
        ASSERT_NO_FATAL_FAILURE(
            expect_same(tree, model, c.shape, random, "while removing " + std::to_string(i)));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(tree, model, c.shape, random, "after removing most"));

    for (size_t i = kept; i < keys.size(); i += 3)
      ASSERT_NO_FATAL_FAILURE(add(keys[i]));
    ASSERT_NO_FATAL_FAILURE(expect_same(tree, model, c.shape, random, "after adding some back"));

    while (!model.empty()) {
      const NumberKey key = model.begin()->first;
      ASSERT_NO_FATAL_FAILURE(remove(key));
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(tree, model, c.shape, random, "once empty"));
    EXPECT_FALSE(tree.first());
  }
}

}  // namespace
}  // namespace orrimund::detail

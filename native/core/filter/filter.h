// Metadata filters: the filter tree that a `where` argument becomes, and its
// evaluation against one chunk's metadata. `matches` alone decides which chunks
// a filter selects; the metadata filter index only narrows the rows to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/model/metadata.h"

namespace orrimund {

class Filter;

// One plain struct per node kind. A tree is built by converting nodes to
// Filter, for example
//   Filter(filter::And{{filter::Equals{"lang", MetadataValue::string("en")},
//                       filter::Range{"year", MetadataValue::integer(2020), std::nullopt}}}).
// Values are compared with filter_equal below.
namespace filter {
// Selects a chunk that has `field` with a value equal to `value`.
struct Equals {
  std::string field;
  MetadataValue value;
  friend bool operator==(const Equals&, const Equals&) = default;
};
// Selects a chunk that lacks `field` or whose value differs from `value`.
struct NotEquals {
  std::string field;
  MetadataValue value;
  friend bool operator==(const NotEquals&, const NotEquals&) = default;
};
// Selects a chunk that has `field` with a value equal to one of `values`.
// No values selects nothing.
struct In {
  std::string field;
  std::vector<MetadataValue> values;
  friend bool operator==(const In&, const In&) = default;
};
// Selects a chunk whose `field` holds a number (Integer, Float or
// TimestampMillis, compared as doubles) within the bounds, both inclusive; an
// absent bound is open. Bounds are not checked on construction: a String or
// Boolean bound is an InvalidRangeFilter error when evaluated.
struct Range {
  std::string field;
  std::optional<MetadataValue> lower;
  std::optional<MetadataValue> upper;
  friend bool operator==(const Range&, const Range&) = default;
};
// Selects a chunk that has `field`, whatever its value.
struct Exists {
  std::string field;
  friend bool operator==(const Exists&, const Exists&) = default;
};
// Selects a chunk that every child selects; no children selects every chunk.
struct And {
  std::vector<Filter> children;
  friend bool operator==(const And&, const And&);
};
// Selects a chunk that some child selects; no children selects none.
struct Or {
  std::vector<Filter> children;
  friend bool operator==(const Or&, const Or&);
};
}  // namespace filter

// The node kinds, in the order of the variant alternatives below.
enum class FilterKind : uint8_t { Equals, NotEquals, In, Range, Exists, And, Or };

// A filter tree. A plain value: copies are deep, equality is structural (node
// kinds, fields and children in order; values as MetadataValue's ==).
class Filter {
 public:
  using Node = std::variant<filter::Equals, filter::NotEquals, filter::In, filter::Range,
                            filter::Exists, filter::And, filter::Or>;

  template <typename Alternative>
    requires std::is_constructible_v<Node, Alternative&&>
  Filter(Alternative&& node)  // NOLINT: implicit by design
      : node_(std::forward<Alternative>(node)) {}

  FilterKind kind() const { return static_cast<FilterKind>(node_.index()); }
  const Node& node() const { return node_; }

  friend bool operator==(const Filter& a, const Filter& b) { return a.node_ == b.node_; }

 private:
  Node node_;
};

namespace filter {
inline bool operator==(const And& a, const And& b) {
  return a.children == b.children;
}
inline bool operator==(const Or& a, const Or& b) {
  return a.children == b.children;
}
}  // namespace filter

// Filter equality of two values: only within one kind; strings byte for byte,
// Integer and TimestampMillis by their 64-bit value, Float by IEEE equality
// (0.0 equals -0.0, NaN equals nothing). Integer 1 never equals Float 1.0.
bool filter_equal(const MetadataValue& a, const MetadataValue& b);

// The number a Range compares: Integer and TimestampMillis converted to double
// (rounded to nearest), Float as it is; none for String and Boolean.
std::optional<double> range_number(const MetadataValue& value);

// Whether `filter` selects a chunk with this metadata. Children of And and Or
// are evaluated in order and stop at the first deciding answer. Fails with
// InvalidRangeFilter only when a Range meets a numeric value and must compare
// it with a String or Boolean bound; a chunk without the field, or with a
// non-numeric value, is rejected without checking the bounds. A NaN value
// passes a lower bound and fails an upper bound. Reads only; thread-safe.
Result<bool> matches(const Filter& filter, const MetadataMap& metadata);

}  // namespace orrimund

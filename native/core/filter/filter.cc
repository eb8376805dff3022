/*
 * Decides whether a filter tree selects one chunk, given that chunk's metadata. matches dispatches
 * on the node variant to Matcher, whose And and Or cases recurse back through matches. Leaf nodes
 * look the field up and compare with filter_equal, or with range_number for Range. Only a Range
 * can fail, and its InvalidRangeFilter propagates up through every enclosing And or Or.
 */
#include "core/filter/filter.h"

namespace orrimund {

bool filter_equal(const MetadataValue& a, const MetadataValue& b) {
  // Values of different kinds never match, so Integer 1 and Float 1.0 are unequal.
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case MetadataKind::String:
      return a.as_string() == b.as_string();
    case MetadataKind::Float:
      // IEEE comparison makes NaN unequal even to itself.
      return a.as_float() == b.as_float();
    case MetadataKind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case MetadataKind::Integer:
    // TimestampMillis shares the Integer path and is compared by its 64-bit value.
    case MetadataKind::TimestampMillis:
      return a.as_int64() == b.as_int64();
  }
  // Reached only if kind() yields a value outside the listed enumerators.
  return false;
}

std::optional<double> range_number(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataKind::Integer:
    case MetadataKind::TimestampMillis:
      // Values above 2^53 round, so 9007199254740992 and 9007199254740993 both become
      // 9007199254740992.0 and compare as equal in a Range.
      return static_cast<double>(value.as_int64());
    case MetadataKind::Float:
      return value.as_float();
    case MetadataKind::String:
    case MetadataKind::Boolean:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

Result<bool> range_matches(const filter::Range& range, const MetadataMap& metadata) {
  const MetadataValue* value = metadata.find(range.field);
  // A missing field rejects the chunk before the bounds are looked at, so a bad bound raises no
  // error for this chunk.
  if (value == nullptr)
    return false;
  const std::optional<double> number = range_number(*value);
  // A String or Boolean value also rejects before the bounds are checked.
  if (!number)
    return false;
  // Written as "reject below lower, accept up to upper" so that NaN passes a
  // lower bound and fails an upper one.
  if (range.lower) {
    const std::optional<double> lower = range_number(*range.lower);
    if (!lower)
      return std::unexpected(error::InvalidRangeFilter{range.field});
    // Lower bound inclusive: value 5 with lower 5 is not below it, so it passes.
    if (*number < *lower)
      return false;
  }
  if (range.upper) {
    const std::optional<double> upper = range_number(*range.upper);
    if (!upper)
      return std::unexpected(error::InvalidRangeFilter{range.field});
    // Upper bound inclusive: 5 <= 5 is true; NaN <= anything is false.
    return *number <= *upper;
  }
  return true;
}

struct Matcher {
  const MetadataMap& metadata;

  Result<bool> operator()(const filter::Equals& node) const {
    const MetadataValue* value = metadata.find(node.field);
    return value != nullptr && filter_equal(*value, node.value);
  }
  Result<bool> operator()(const filter::NotEquals& node) const {
    const MetadataValue* value = metadata.find(node.field);
    // An absent field counts as not equal, so NotEquals selects chunks that lack the field.
    return value == nullptr || !filter_equal(*value, node.value);
  }
  Result<bool> operator()(const filter::In& node) const {
    const MetadataValue* value = metadata.find(node.field);
    if (value == nullptr)
      return false;
    // An empty values list never enters the loop and selects nothing.
    for (const MetadataValue& candidate : node.values) {
      if (filter_equal(*value, candidate))
        return true;
    }
    return false;
  }
  Result<bool> operator()(const filter::Range& node) const { return range_matches(node, metadata); }
  Result<bool> operator()(const filter::Exists& node) const {
    return metadata.find(node.field) != nullptr;
  }
  Result<bool> operator()(const filter::And& node) const {
    for (const Filter& child : node.children) {
      // An error from any child ends evaluation at once, even if a later child would have decided
      // the result.
      ORRIMUND_ASSIGN_OR_RETURN(const bool matched, matches(child, metadata));
      if (!matched)
        return false;
    }
    // Reached with no children or all matched; an empty And selects every chunk.
    return true;
  }
  Result<bool> operator()(const filter::Or& node) const {
    for (const Filter& child : node.children) {
      ORRIMUND_ASSIGN_OR_RETURN(const bool matched, matches(child, metadata));
      if (matched)
        return true;
    }
    // Reached with no children or none matched; an empty Or selects nothing.
    return false;
  }
};

}  // namespace

Result<bool> matches(const Filter& filter, const MetadataMap& metadata) {
  // Matcher holds only a reference to metadata, which lives for this call alone.
  return std::visit(Matcher{metadata}, filter.node());
}

}  // namespace orrimund

/*
 * Keeps per-field inverted sets of row offsets, so a filter can be narrowed to candidate rows
 * before matches checks each one. For every field, insert and remove update a set of all rows
 * having the field and a string table. They also update two boolean sets, a number tree keyed by
 * order, kind and payload, and non-finite float sets created on first use, while keeping a running
 * byte estimate. evaluate walks the filter tree and returns an Answer that borrows an index set
 * where it can or builds a new one. It returns no answer when the index cannot tell, and
 * candidate_set and candidate_offsets convert the result for callers. remove looks up each value
 * it is given, so it must receive the metadata the row was inserted with.
 */
#include "core/filter/metadata_index.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/filter/number_tree.h"
#include "core/filter/string_table.h"

namespace orrimund {

namespace {

using detail::NumberKey;
using detail::NumberTree;
using detail::StringTable;
using detail::total_order;

// REQUIRES: numeric kind; a Float must be finite.
NumberKey number_key(const MetadataValue& value) {
  // Floats get payload 0 and adding 0.0 turns -0.0 into +0.0, so both zeros share one key.
  if (value.kind() == MetadataKind::Float) {
    return {total_order(value.as_float() + 0.0), 0, static_cast<uint8_t>(MetadataKind::Float)};
  }
  // Integers keep their exact 64-bit value as payload, so 2^53 and 2^53+1 share an order but stay
  // separate entries; the kind keeps Integer 5 apart from TimestampMillis 5.
  return {total_order(static_cast<double>(value.as_int64())),
          static_cast<uint64_t>(value.as_int64()), static_cast<uint8_t>(value.kind())};
}

// Rows whose Float is not finite. They are not among the field's numbers,
// but Equals with an infinity and Ranges with an open side can select them.
struct NonFiniteRows {
  // One set for each kind of non-finite float: NaN, positive infinity and negative infinity.
  RowSet nan;
  RowSet positive;
  RowSet negative;
};

// The caller passes only non-finite values, so any non-NaN positive value here is positive
// infinity.
RowSet* non_finite_rows(NonFiniteRows& rows, double value) {
  if (std::isnan(value))
    return &rows.nan;
  return value > 0 ? &rows.positive : &rows.negative;
}

// These sizes only feed estimated_bytes_; they are fixed charges, not measured memory.
constexpr uint64_t kRowBytes = 8;     // per row in any set of the estimate
constexpr uint64_t kNumberBytes = 8;  // per distinct number

}  // namespace

struct MetadataFilterIndex::FieldIndex {
  // Every row that has this field, whatever the kind of its value; Exists answers from this set.
  RowSet offsets;
  StringTable strings;
  // Index 0 holds rows whose value is false, index 1 those whose value is true.
  RowSet booleans[2];
  NumberTree numbers;
  // Stays null until the first non-finite Float is inserted for this field.
  std::unique_ptr<NonFiniteRows> non_finite;

  // Whether an entry next to `at` (same number, other kind or payload)
  // satisfies `test`.
  template <typename Test>
  static bool any_same_number(NumberTree::Position at, Test&& test) {
    // Walks outward from at in both directions while the order stays the same; at itself is never
    // tested.
    const uint64_t order = at.order();
    for (auto p = NumberTree::prev(at); p && p.order() == order; p = NumberTree::prev(p)) {
      if (test(p.rows()))
        return true;
    }
    for (auto p = NumberTree::next(at); p && p.order() == order; p = NumberTree::next(p)) {
      if (test(p.rows()))
        return true;
    }
    return false;
  }

  // The rows holding `value` under filter equality when `with_infinities`
  // (an infinity equals itself), else only the finite values' sets; nullptr
  // stands for none.
  const RowSet* value_rows(const MetadataValue& value, bool with_infinities) const {
    switch (value.kind()) {
      case MetadataKind::String:
        return strings.find(value.as_string());
      case MetadataKind::Boolean:
        return &booleans[value.as_boolean() ? 1 : 0];
      case MetadataKind::Float:
        if (!std::isfinite(value.as_float())) {
          // NaN equals nothing under filter_equal, so it has no rows; infinities are found only
          // when requested and only once their sets exist.
          if (!with_infinities || std::isnan(value.as_float()) || non_finite == nullptr) {
            return nullptr;
          }
          return non_finite_rows(*non_finite, value.as_float());
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        // The key includes the kind, so a Float 1.0 never finds Integer 1, matching filter_equal.
        const NumberTree::Position at = numbers.find(number_key(value));
        return at ? &at.rows() : nullptr;
      }
    }
    return nullptr;
  }
};

// A candidate set, either borrowed from the index or built for the query.
struct MetadataFilterIndex::Answer {
  // A non-null borrowed points into the index's own sets, so the Answer must not outlive the
  // index.
  const RowSet* borrowed = nullptr;
  RowSet owned;

  // Answer::of(nullptr) is valid: rows() then yields the empty owned set.
  static Answer of(const RowSet* rows) { return Answer{rows, RowSet()}; }
  const RowSet& rows() const { return borrowed != nullptr ? *borrowed : owned; }
  // A borrowed set is copied so the index keeps its own; an owned set is moved out.
  RowSet take() && { return borrowed != nullptr ? RowSet(*borrowed) : std::move(owned); }
};

MetadataFilterIndex::MetadataFilterIndex() = default;
MetadataFilterIndex::MetadataFilterIndex(MetadataFilterIndex&& other) noexcept = default;
MetadataFilterIndex& MetadataFilterIndex::operator=(MetadataFilterIndex&& other) noexcept = default;
MetadataFilterIndex::~MetadataFilterIndex() = default;

MetadataFilterIndex::FieldIndex& MetadataFilterIndex::field_for_insert(const std::string& name) {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    // The name's bytes are charged once, when the field first appears.
    it = fields_.emplace(name, std::make_unique<FieldIndex>()).first;
    estimated_bytes_ += name.size();
  }
  return *it->second;
}

const MetadataFilterIndex::FieldIndex* MetadataFilterIndex::find_field(
    std::string_view name) const {
  const auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second.get();
}

void MetadataFilterIndex::insert(uint64_t offset, const MetadataMap& metadata) {
  // insert reports true only for a new offset, so inserting the same row again adds nothing to the
  // estimate.
  if (offsets_.insert(offset))
    estimated_bytes_ += kRowBytes;
  for (const auto& [name, value] : metadata) {
    FieldIndex& field = field_for_insert(name);
    if (field.offsets.insert(offset))
      estimated_bytes_ += kRowBytes;
    switch (value.kind()) {
      case MetadataKind::String: {
        bool created = false;
        // created reports a string seen for the first time; only then are its bytes charged.
        RowSet& rows = field.strings.insert(value.as_string(), &created);
        if (created)
          estimated_bytes_ += value.as_string().size();
        if (rows.insert(offset))
          estimated_bytes_ += kRowBytes;
        break;
      }
      case MetadataKind::Boolean: {
        RowSet& rows = field.booleans[value.as_boolean() ? 1 : 0];
        // The first row in an empty boolean set charges one byte for that value.
        if (rows.empty())
          estimated_bytes_ += 1;
        if (rows.insert(offset))
          estimated_bytes_ += kRowBytes;
        break;
      }
      case MetadataKind::Float:
        // Non-finite floats go to their own sets and never reach number_key, which needs a finite
        // value.
        if (!std::isfinite(value.as_float())) {
          if (field.non_finite == nullptr)
            field.non_finite = std::make_unique<NonFiniteRows>();
          non_finite_rows(*field.non_finite, value.as_float())->insert(offset);
          break;
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        // One B+ tree entry per distinct value; the set of a distinct number
        // is the union of its neighbours with the same order.
        bool created = false;
        const NumberTree::Position at = field.numbers.insert(number_key(value), &created);
        if (created) {
          estimated_bytes_ += kNumberBytes;  // the value's size
          // The second number charge applies only to the first entry of an order, so adding
          // Integer 5 next to an existing Float 5.0 charges 8 bytes rather than 16.
          if (!FieldIndex::any_same_number(at, [](const RowSet&) { return true; })) {
            estimated_bytes_ += kNumberBytes;
          }
        }
        if (at.rows().insert(offset)) {
          estimated_bytes_ += kRowBytes;
          // Likewise the second row charge is made only when no same-order neighbour already holds
          // this row.
          if (!FieldIndex::any_same_number(
                  at, [offset](const RowSet& rows) { return rows.contains(offset); })) {
            estimated_bytes_ += kRowBytes;
          }
        }
        break;
      }
    }
  }
}

void MetadataFilterIndex::remove(uint64_t offset, const MetadataMap& metadata) {
  if (offsets_.erase(offset))
    estimated_bytes_ -= kRowBytes;
  for (const auto& [name, value] : metadata) {
    const auto it = fields_.find(name);
    // A field the index never saw has nothing to remove.
    if (it == fields_.end())
      continue;
    FieldIndex& field = *it->second;
    if (field.offsets.erase(offset))
      estimated_bytes_ -= kRowBytes;
    switch (value.kind()) {
      case MetadataKind::String: {
        RowSet* rows = field.strings.find(value.as_string());
        if (rows == nullptr || !rows->erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        // An emptied string set is dropped along with the charge for the string's bytes.
        if (rows->empty()) {
          field.strings.erase(value.as_string());
          estimated_bytes_ -= value.as_string().size();
        }
        break;
      }
      case MetadataKind::Boolean: {
        RowSet& rows = field.booleans[value.as_boolean() ? 1 : 0];
        if (!rows.erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        if (rows.empty())
          estimated_bytes_ -= 1;
        break;
      }
      case MetadataKind::Float:
        if (!std::isfinite(value.as_float())) {
          if (field.non_finite != nullptr) {
            non_finite_rows(*field.non_finite, value.as_float())->erase(offset);
          }
          break;
        }
        [[fallthrough]];
      case MetadataKind::Integer:
      case MetadataKind::TimestampMillis: {
        // Found through the same key that insert used, so the value must be the one inserted.
        const NumberTree::Position at = field.numbers.find(number_key(value));
        if (!at || !at.rows().erase(offset))
          break;
        estimated_bytes_ -= kRowBytes;
        // The neighbour checks run before erase(at), while the same-order entries can still be
        // reached from at.
        if (!FieldIndex::any_same_number(
                at, [offset](const RowSet& rows) { return rows.contains(offset); })) {
          estimated_bytes_ -= kRowBytes;
        }
        if (at.rows().empty()) {
          estimated_bytes_ -= kNumberBytes;
          if (!FieldIndex::any_same_number(at, [](const RowSet&) { return true; })) {
            estimated_bytes_ -= kNumberBytes;
          }
          // The entry is erased last, after at has served both neighbour walks.
          field.numbers.erase(at);
        }
        break;
      }
    }
  }
}

RowSet MetadataFilterIndex::equals_set(std::string_view field, const MetadataValue& value) const {
  const FieldIndex* index = find_field(field);
  if (index == nullptr)
    return RowSet();
  // Unlike evaluate's Equals, this lookup leaves out infinities, so an infinite value yields an
  // empty set.
  const RowSet* rows = index->value_rows(value, /*with_infinities=*/false);
  return rows == nullptr ? RowSet() : *rows;
}

// Reports the InvalidRangeFilter that evaluation would raise for a bad bound anywhere under And
// and Or, without building any sets.
Status MetadataFilterIndex::check_range_bounds(const Filter& filter) const {
  if (const auto* range = std::get_if<filter::Range>(&filter.node())) {
    if ((range->lower && !range_number(*range->lower)) ||
        (range->upper && !range_number(*range->upper))) {
      return std::unexpected(error::InvalidRangeFilter{range->field});
    }
  } else if (const auto* all = std::get_if<filter::And>(&filter.node())) {
    for (const Filter& child : all->children)
      ORRIMUND_TRY(check_range_bounds(child));
  } else if (const auto* any = std::get_if<filter::Or>(&filter.node())) {
    for (const Filter& child : any->children)
      ORRIMUND_TRY(check_range_bounds(child));
  }
  return {};
}

Result<std::optional<MetadataFilterIndex::Answer>> MetadataFilterIndex::evaluate_range(
    const filter::Range& range) const {
  std::optional<double> lower;
  std::optional<double> upper;
  // range_number is stored into lower as part of the test; a String or Boolean bound fails here.
  if (range.lower && !(lower = range_number(*range.lower))) {
    return std::unexpected(error::InvalidRangeFilter{range.field});
  }
  if (range.upper && !(upper = range_number(*range.upper))) {
    return std::unexpected(error::InvalidRangeFilter{range.field});
  }
  // An infinite or NaN bound yields no answer, which leaves the choice of rows to matches.
  if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper))) {
    return std::optional<Answer>();  // cannot tell
  }
  // Matches the key normalisation in number_key, so a -0.0 bound lines up with the stored +0.0
  // entries.
  if (lower)
    *lower += 0.0;  // -0.0 becomes +0.0
  if (upper)
    *upper += 0.0;
  // Inverted bounds, for example lower 10 and upper 3, select nothing.
  if (lower && upper && *lower > *upper)
    return Answer();
  const FieldIndex* field = find_field(range.field);
  if (field == nullptr)
    return Answer();

  std::vector<const RowSet*> parts;
  // Without an upper bound, UINT64_MAX lets the loop run to the last entry.
  const uint64_t last = upper ? total_order(*upper) : UINT64_MAX;
  // Both ends are inclusive: the walk starts at lower_bound for the lower number's order and
  // continues while an entry's order is at most last.
  for (auto at = lower ? field->numbers.lower_bound({total_order(*lower), 0, 0})
                       : field->numbers.first();
       at && at.order() <= last; at = NumberTree::next(at)) {
    parts.push_back(&at.rows());
  }
  // NaN passes a lower bound and fails an upper one; an infinity passes the
  // finite bound on its own side.
  if (field->non_finite != nullptr) {
    // NaN and positive infinity fail any finite upper bound, so they join only when there is none;
    // negative infinity likewise needs an open lower side.
    if (!upper) {
      parts.push_back(&field->non_finite->nan);
      parts.push_back(&field->non_finite->positive);
    }
    if (!lower)
      parts.push_back(&field->non_finite->negative);
  }
  // A single part is borrowed rather than copied.
  if (parts.size() == 1)
    return Answer::of(parts[0]);
  return Answer{nullptr, RowSet::unite(parts)};
}

Result<std::optional<MetadataFilterIndex::Answer>> MetadataFilterIndex::evaluate(
    const Filter& filter) const {
  switch (filter.kind()) {
    case FilterKind::Equals: {
      const auto& node = std::get<filter::Equals>(filter.node());
      const FieldIndex* field = find_field(node.field);
      // Infinities are included here; a missing field gives a null pointer and so an empty answer.
      return Answer::of(field == nullptr ? nullptr : field->value_rows(node.value, true));
    }
    case FilterKind::NotEquals: {
      const auto& node = std::get<filter::NotEquals>(filter.node());
      const FieldIndex* field = find_field(node.field);
      const RowSet* equal = field == nullptr ? nullptr : field->value_rows(node.value, true);
      // A missing field, an unmatched value or NaN selects every indexed row, as NotEquals selects
      // rows that lack the field or differ.
      if (equal == nullptr || equal->empty())
        return Answer::of(&offsets_);
      return Answer{nullptr, RowSet::subtract(offsets_, *equal)};
    }
    case FilterKind::In: {
      const auto& node = std::get<filter::In>(filter.node());
      const FieldIndex* field = find_field(node.field);
      if (field == nullptr)
        return Answer();
      std::vector<const RowSet*> parts;
      for (const MetadataValue& value : node.values) {
        const RowSet* rows = field->value_rows(value, true);
        // Empty sets are skipped so that a single matching value can be borrowed without a copy.
        if (rows != nullptr && !rows->empty())
          parts.push_back(rows);
      }
      if (parts.size() == 1)
        return Answer::of(parts[0]);
      return Answer{nullptr, RowSet::unite(parts)};
    }
    case FilterKind::Range:
      return evaluate_range(std::get<filter::Range>(filter.node()));
    case FilterKind::Exists: {
      const FieldIndex* field = find_field(std::get<filter::Exists>(filter.node()).field);
      // Exists answers from the field's set of all rows that have it.
      return Answer::of(field == nullptr ? nullptr : &field->offsets);
    }
    case FilterKind::And: {
      // Children that cannot tell are left out; once one answer is empty the
      // rest are only checked for errors.
      std::vector<Answer> answers;
      bool nothing = false;
      for (const Filter& child : std::get<filter::And>(filter.node()).children) {
        if (nothing) {
          ORRIMUND_TRY(check_range_bounds(child));
          continue;
        }
        // An error from any child is returned at once, whether or not the result is already known.
        ORRIMUND_ASSIGN_OR_RETURN(std::optional<Answer> answer, evaluate(child));
        if (!answer)
          continue;
        // One empty child makes the whole And empty; the children after it are only checked for
        // bound errors.
        if (answer->rows().empty()) {
          nothing = true;
          answers.clear();
          continue;
        }
        answers.push_back(std::move(*answer));
      }
      if (nothing)
        return Answer();
      // No children, or none that could tell, gives every indexed row, matching an empty And.
      if (answers.empty())
        return Answer::of(&offsets_);
      if (answers.size() == 1)
        return std::move(answers[0]);
      // Smallest sets first keep each intersection small and let the loop stop as soon as the
      // result is empty.
      std::sort(answers.begin(), answers.end(),
                [](const Answer& a, const Answer& b) { return a.rows().size() < b.rows().size(); });
      RowSet rows = RowSet::intersect(answers[0].rows(), answers[1].rows());
      for (size_t i = 2; i < answers.size() && !rows.empty(); ++i) {
        rows = RowSet::intersect(rows, answers[i].rows());
      }
      return Answer{nullptr, std::move(rows)};
    }
    case FilterKind::Or: {
      // One child that cannot tell makes the whole Or unable to tell; the
      // rest are then only checked for errors.
      std::vector<Answer> answers;
      bool unknown = false;
      for (const Filter& child : std::get<filter::Or>(filter.node()).children) {
        if (unknown) {
          ORRIMUND_TRY(check_range_bounds(child));
          continue;
        }
        ORRIMUND_ASSIGN_OR_RETURN(std::optional<Answer> answer, evaluate(child));
        // An unknown child makes the whole Or unknown, since rows the index cannot see might match
        // that child.
        if (!answer) {
          unknown = true;
          answers.clear();
        } else if (!answer->rows().empty()) {
          answers.push_back(std::move(*answer));
        }
      }
      if (unknown)
        return std::optional<Answer>();
      // A single non-empty child's answer is returned as it is, keeping a borrowed set uncopied.
      if (answers.size() == 1)
        return std::move(answers[0]);
      std::vector<const RowSet*> parts;
      for (const Answer& answer : answers)
        parts.push_back(&answer.rows());
      return Answer{nullptr, RowSet::unite(parts)};
    }
  }
  // Reached only if kind() yields a value outside the listed enumerators.
  return Answer();
}

Result<std::optional<RowSet>> MetadataFilterIndex::candidate_set(const Filter& filter) const {
  ORRIMUND_ASSIGN_OR_RETURN(std::optional<Answer> answer, evaluate(filter));
  if (!answer)
    return std::optional<RowSet>();
  // take() copies the set when it is borrowed from the index.
  return std::optional<RowSet>(std::move(*answer).take());
}

Result<std::optional<std::vector<uint64_t>>> MetadataFilterIndex::candidate_offsets(
    const Filter& filter) const {
  ORRIMUND_ASSIGN_OR_RETURN(std::optional<Answer> answer, evaluate(filter));
  if (!answer)
    return std::optional<std::vector<uint64_t>>();
  // The offsets are copied into a vector whether the set is borrowed or owned.
  return std::optional<std::vector<uint64_t>>(answer->rows().to_vector());
}

}  // namespace orrimund

// The filter a `where` argument becomes, over rows of metadata, both made
// from the input: fields from a small set so that they meet, values of every
// kind (NaN, infinities, -0.0 and the 64-bit extremes included), nesting as
// deep as the binding allows. The inverted index's candidates must contain
// every row that `matches` accepts, and be exactly those rows when no Range
// bound is NaN or infinite; after some rows are removed, likewise.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/filter/filter.h"
#include "core/filter/metadata_index.h"
#include "fuzz_support.h"

using namespace orrimund;

namespace {

constexpr int kMaxNesting = 64;  // the binding refuses deeper $and/$or lists
// A small set of field names so that filters and rows often name the same field; the empty and
// non-ASCII names are included.
const char* const kFields[] = {"lang", "year", "score", "flag", "", "lang\xc3\xa9"};

std::string field(FuzzedDataProvider& in) {
  return kFields[in.ConsumeIntegralInRange<size_t>(0, std::size(kFields) - 1)];
}

// Half the time, by ConsumeBool, a fixed value at a float edge (signed zeros, NaN, infinities,
// large magnitudes); otherwise any double the input gives.
double number(FuzzedDataProvider& in) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    9007199254740993.0,
                                    -9223372036854775808.0};
  if (in.ConsumeBool())
    return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
  return in.ConsumeFloatingPoint<double>();
}

// The kind is picked from five cases; integers come half the time from -3..3 and timestamps always
// do, so equal values recur across filters and rows.
MetadataValue value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return MetadataValue::string(in.ConsumeRandomLengthString(8));
    case 1:
      return MetadataValue::integer(in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-3, 3)
                                                     : in.ConsumeIntegral<int64_t>());
    case 2:
      return MetadataValue::floating(number(in));
    case 3:
      return MetadataValue::boolean(in.ConsumeBool());
    default:
      return MetadataValue::timestamp_millis(in.ConsumeIntegralInRange<int64_t>(-3, 3));
  }
}

// A bound is absent when the first bool is true; a NaN or infinite float bound sets non_finite,
// which drops the exact-match check in compare.
std::optional<MetadataValue> bound(FuzzedDataProvider& in, bool& non_finite) {
  if (in.ConsumeBool())
    return std::nullopt;
  MetadataValue v = value(in);
  if (v.kind() == MetadataKind::Float && !std::isfinite(range_number(v).value()))
    non_finite = true;
  return v;
}

// Kinds 5 and 6 (And, Or) can only be picked below kMaxNesting; at that depth the range shrinks to
// 0..4, so recursion stops. A list can hold zero to three children, so empty And and Or are
// reached.
Filter make_filter(FuzzedDataProvider& in, int depth, bool& non_finite) {
  const int kind = in.ConsumeIntegralInRange(0, depth < kMaxNesting ? 6 : 4);
  switch (kind) {
    case 0:
      return filter::Equals{field(in), value(in)};
    case 1:
      return filter::NotEquals{field(in), value(in)};
    case 2: {
      std::vector<MetadataValue> values;
      for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i)
        values.push_back(value(in));
      return filter::In{field(in), std::move(values)};
    }
    case 3: {
      std::string name = field(in);
      std::optional<MetadataValue> lower = bound(in, non_finite);
      std::optional<MetadataValue> upper = bound(in, non_finite);
      return filter::Range{std::move(name), std::move(lower), std::move(upper)};
    }
    case 4:
      return filter::Exists{field(in)};
    default: {
      std::vector<Filter> children;
      const int count = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < count; ++i)
        children.push_back(make_filter(in, depth + 1, non_finite));
      if (kind == 5)
        return filter::And{std::move(children)};
      return filter::Or{std::move(children)};
    }
  }
}

// Compares the index's answer with `matches` over the rows in `live`.
void compare(const MetadataFilterIndex& index, const Filter& filter,
             const std::vector<MetadataMap>& rows, const std::vector<bool>& live, bool non_finite) {
  // Rows are scanned in order, so matching ascends, which std::ranges::includes and the equality
  // check both rely on.
  std::vector<uint64_t> matching;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    if (!live[row])
      continue;
    Result<bool> match = matches(filter, rows[row]);
    if (!match)
      return;  // a string or boolean bound met a number
    if (*match)
      matching.push_back(row);
  }
  Result<std::optional<std::vector<uint64_t>>> candidates = index.candidate_offsets(filter);
  // An index error or an empty optional means the index gives no candidate list, so there is
  // nothing to compare.
  if (!candidates || !*candidates)
    return;
  const std::vector<uint64_t>& found = **candidates;
  fuzz::require(std::ranges::is_sorted(found), "candidates ascend");
  fuzz::require(std::ranges::includes(found, matching), "candidates hold every match");
  if (!non_finite)
    fuzz::require(found == matching, "candidates are the matches");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool non_finite = false;
  const Filter where = make_filter(in, 0, non_finite);
  // Up to 12 rows of up to four entries; insert_or_assign keeps the last value when a field
  // repeats in a row.
  std::vector<MetadataMap> rows(in.ConsumeIntegralInRange(0, 12));
  for (MetadataMap& row : rows) {
    const int entries = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < entries; ++i)
      row.insert_or_assign(field(in), value(in));
  }
  MetadataFilterIndex index;
  // The row's position is its offset in the index, matching the offsets compare checks.
  for (uint64_t row = 0; row < rows.size(); ++row)
    index.insert(row, rows[row]);
  std::vector<bool> live(rows.size(), true);
  compare(index, where, rows, live, non_finite);
  // Each removed row is taken out with the same metadata it was inserted with, and live mirrors
  // the removals for the second comparison.
  for (uint64_t row = 0; row < rows.size(); ++row) {
    if (in.ConsumeBool()) {
      index.remove(row, rows[row]);
      live[row] = false;
    }
  }
  compare(index, where, rows, live, non_finite);
  // Copying and comparing the filter runs its copy and equality operators; the result is not
  // checked.
  const Filter copy = where;
  (void)(copy == where);
  return 0;
}

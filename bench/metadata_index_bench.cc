// Metadata filter index benchmark: builds an index over synthetic chunk
// metadata and times candidate sets against a plain scan with `matches`.
//
// Usage: metadata_index_bench [rows]   (default 1,000,000)
//
// Each row has four fields: "id", a nearly unique string; "lang", one of 20
// language codes; "n", an integer uniform in [0, 100000); "ok", a boolean.
// Memory is the growth of glibc's heap (mallinfo2) across the inserts, so it
// counts allocator headers and slack, not just payload.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/filter/filter.h"
#include "core/filter/metadata_index.h"
#include "core/model/metadata.h"

namespace {

using orrimund::Filter;
using orrimund::MetadataFilterIndex;
using orrimund::MetadataMap;
using orrimund::MetadataValue;
namespace filter = orrimund::filter;
using Clock = std::chrono::steady_clock;

// Fields per row, used to turn heap growth into bytes per (row, field) entry.
constexpr int kFields = 4;
constexpr int64_t kNumberSpan = 100'000;
// Twenty codes drawn uniformly, so "en" matches about 5% of rows and the first ten about 50%.
const char* const kLanguages[] = {"en", "de", "fr", "es", "it", "pt", "nl", "sv", "pl", "cs",
                                  "ja", "zh", "ko", "ru", "uk", "tr", "ar", "he", "hi", "fi"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// uordblks counts bytes in use in ordinary heap chunks and hblkhd bytes in separately mmapped
// blocks; large allocations land in the latter, so both are summed.
size_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// "doc-" plus eight hex digits, 12 characters, fits the 16-byte buffer for any uint32_t.
std::string id_of(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "doc-%08x", value);
  return text;
}

// Median time of `fn` over repeated runs lasting at least `budget` seconds.
template <typename Fn>
double median_seconds(Fn&& fn, double budget, int min_runs) {
  std::vector<double> times;
  const Clock::time_point start = Clock::now();
  // Runs continue until both min_runs samples exist and budget has passed, but stop at 10,000
  // samples so fast queries cannot loop for long.
  while (static_cast<int>(times.size()) < min_runs || seconds_since(start) < budget) {
    const Clock::time_point run = Clock::now();
    fn();
    times.push_back(seconds_since(run));
    if (times.size() >= 10'000)
      break;
  }
  // nth_element finds the middle sample without a full sort; with an even count it takes the upper
  // one, e.g. index 3 of 6.
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// The reference answer: matches on every row in order, so the list is ascending by row; an
// evaluation error aborts, since a wrong reference would make every comparison meaningless.
std::vector<uint64_t> scan(const Filter& query, const std::vector<MetadataMap>& rows) {
  std::vector<uint64_t> selected;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    const orrimund::Result<bool> hit = orrimund::matches(query, rows[row]);
    if (!hit.has_value())
      std::abort();
    if (*hit)
      selected.push_back(row);
  }
  return selected;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t row_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937_64 random(20240601);

  std::vector<MetadataMap> rows(row_count);
  std::vector<std::string> ids(row_count);
  for (uint64_t row = 0; row < row_count; ++row) {
    // A random 32-bit value can repeat across rows, so the one-row query may select more than one.
    ids[row] = id_of(static_cast<uint32_t>(random()));
    rows[row].insert_or_assign("id", MetadataValue::string(ids[row]));
    rows[row].insert_or_assign("lang", MetadataValue::string(kLanguages[random() % 20]));
    rows[row].insert_or_assign(
        "n", MetadataValue::integer(static_cast<int64_t>(random() % kNumberSpan)));
    rows[row].insert_or_assign("ok", MetadataValue::boolean(random() % 2 == 0));
  }

  // Heap is read after the rows exist, so the difference covers only what the index allocates.
  const size_t heap_before = heap_bytes();
  const Clock::time_point build_start = Clock::now();
  MetadataFilterIndex index;
  for (uint64_t row = 0; row < row_count; ++row)
    index.insert(row, rows[row]);
  const double build_seconds = seconds_since(build_start);
  const size_t heap_after = heap_bytes();
  const double entries = static_cast<double>(row_count) * kFields;

  std::printf("metadata filter index: %" PRIu64 " rows x %d fields\n", row_count, kFields);
  std::printf("  insert: %.2f s, %.0f rows/s\n", build_seconds,
              static_cast<double>(row_count) / build_seconds);
  std::printf("  heap: %.1f MB, %.1f bytes per (row, field) entry\n",
              static_cast<double>(heap_after - heap_before) / 1e6,
              static_cast<double>(heap_after - heap_before) / entries);
  std::printf("  size estimate: %.1f MB\n",
              static_cast<double>(index.estimated_payload_bytes()) / 1e6);

  std::vector<MetadataValue> ten_languages;
  for (int i = 0; i < 10; ++i)
    ten_languages.push_back(MetadataValue::string(kLanguages[i]));
  std::vector<MetadataValue> ten_ids;
  // Ten ids taken at a fixed stride through the rows, wrapping by row_count.
  for (int i = 0; i < 10; ++i)
    ten_ids.push_back(MetadataValue::string(ids[(i * 7919) % row_count]));
  // Range [50,000, 50,999] inclusive: 1,000 of 100,000 values, so 1% of rows.
  const int64_t low = kNumberSpan / 2;
  const Filter one_percent = filter::Range{"n", MetadataValue::integer(low),
                                           MetadataValue::integer(low + kNumberSpan / 100 - 1)};
  const Filter english = filter::Equals{"lang", MetadataValue::string("en")};

  struct Query {
    const char* name;
    Filter filter;
  };
  const Query queries[] = {
      {"equals id (1 row)", filter::Equals{"id", MetadataValue::string(ids[row_count / 2])}},
      {"equals lang (5%)", english},
      {"in 10 ids", filter::In{"id", ten_ids}},
      {"in 10 langs (50%)", filter::In{"lang", ten_languages}},
      {"range n (1%)", one_percent},
      {"and(lang, range 1%)", filter::And{{english, one_percent}}},
      {"not equals lang (95%)", filter::NotEquals{"lang", MetadataValue::string("en")}},
  };

  std::printf("\n  %-24s %10s %14s %14s %12s %10s\n", "query", "rows", "candidate_set",
              "as offsets", "scan", "scan/ours");
  for (const Query& query : queries) {
    const auto offsets = index.candidate_offsets(query.filter);
    const std::vector<uint64_t> expected = scan(query.filter, rows);
    // candidate_offsets must succeed, must give an answer and must equal the scan exactly, order
    // included; any difference stops the program with status 1 before any timing.
    if (!offsets.has_value() || !offsets->has_value() || **offsets != expected) {
      std::printf("  %-24s MISMATCH against the scan\n", query.name);
      return 1;
    }
    // candidate_set and candidate_offsets are timed separately with the same budget; their answers
    // are dropped and only an error aborts.
    const double set_time = median_seconds(
        [&] {
          auto answer = index.candidate_set(query.filter);
          if (!answer.has_value())
            std::abort();
        },
        0.3, 5);
    const double offsets_time = median_seconds(
        [&] {
          auto answer = index.candidate_offsets(query.filter);
          if (!answer.has_value())
            std::abort();
        },
        0.3, 5);
    // The scan gets a longer budget and fewer required runs, since one pass touches every row.
    const double scan_time = median_seconds([&] { scan(query.filter, rows); }, 0.5, 3);
    // The last column is scan time over candidate_set time, e.g. 40 ms against 20 us prints 2000x.
    std::printf("  %-24s %10zu %11.1f us %11.1f us %9.1f ms %9.0fx\n", query.name, expected.size(),
                set_time * 1e6, offsets_time * 1e6, scan_time * 1e3, scan_time / set_time);
  }
  return 0;
}

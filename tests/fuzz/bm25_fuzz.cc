// bm25.bin: the general reader and the direct reader of canonical files
// agree, and whatever loads answers a search. The search text is the first
// term of the file, so that postings of accepted files are scored.
//
// The live index's tables are indexed by chunk ID, so building one from a
// file takes memory in proportion to its largest chunk ID, not to the
// file's size: a file of 33 bytes can ask for gigabytes. Files whose IDs
// reach past kLargestBuiltId are read but not built here, so that this
// target keeps looking for other faults under the allocation limit.
#include <optional>
#include <string>

#include "core/keyword/bm25_payload.h"
#include "fuzz_support.h"

using namespace orrimund;

namespace {

constexpr uint64_t kLargestBuiltId = uint64_t{1} << 20;

bool ids_within_bound(const PersistedBm25Index& persisted) {
  return persisted.chunk_lengths().empty() ||
         persisted.chunk_lengths().back().chunk_id <= kLargestBuiltId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const HybridConfiguration configuration;
  std::optional<Bm25Index> direct = from_canonical_payload_bytes(configuration, bytes);
  Result<PersistedBm25Index> persisted = from_payload_bytes(bytes);
  if (!persisted) {
    fuzz::require(!direct, "a file the direct reader takes is readable");
    return 0;
  }
  Result<std::string> written = to_payload_bytes(*persisted);
  fuzz::require(written.has_value(), "a read file can be written");
  Result<PersistedBm25Index> reread = from_payload_bytes(*written);
  fuzz::require(reread.has_value() && *reread == *persisted, "written file reads back the same");

  if (!ids_within_bound(*persisted))
    return 0;
  Result<Bm25Index> built = from_persisted(configuration, *persisted);
  if (direct) {
    fuzz::require(built.has_value(), "the direct reader takes only buildable files");
    Result<std::string> from_direct = to_payload_bytes(*direct);
    Result<std::string> from_built = to_payload_bytes(*built);
    fuzz::require(from_direct.has_value() && from_built.has_value() && *from_direct == *from_built,
                  "both readers build the same index");
  }
  if (built) {
    const std::string query = persisted->term_count() ? std::string(persisted->term(0)) : "x";
    (void)built->search_with_limit(query + " " + query, 10, nullptr);
  }
  return 0;
}

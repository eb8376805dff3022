// The corpus snapshot: reading any bytes either fails or yields a corpus
// whose snapshot reads back to the same snapshot.
#include "core/corpus/corpus_snapshot.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<CorpusIndex> corpus = corpus_from_snapshot_bytes(fuzz::as_text(data, size));
  if (!corpus)
    return 0;
  Result<std::string> bytes = corpus_snapshot_bytes(*corpus);
  if (!bytes)
    return 0;  // a value without a JSON form (a non-finite float)
  Result<CorpusIndex> again = corpus_from_snapshot_bytes(*bytes);
  fuzz::require(again.has_value(), "a written snapshot reads back");
  Result<std::string> rewritten = corpus_snapshot_bytes(*again);
  fuzz::require(rewritten.has_value() && *rewritten == *bytes, "snapshot bytes are stable");
  return 0;
}

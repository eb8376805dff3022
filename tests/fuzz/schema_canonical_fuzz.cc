// Stored canonical schema bytes: accepted exactly when canonical_bytes of
// what they decode to writes them byte for byte.
#include "fuzz_support.h"
#include "graph/schema.h"

using namespace orrimund;
using namespace orrimund::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  GraphExpected<GraphSchema> schema = schema_from_canonical_bytes(bytes);
  if (!schema)
    return 0;
  GraphExpected<std::string> written = canonical_bytes(*schema);
  fuzz::require(written.has_value() && *written == bytes, "accepted bytes are canonical");
  return 0;
}

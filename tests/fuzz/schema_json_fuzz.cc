// The user's schema JSON: decoding any text either fails or yields a
// schema; a valid one has canonical bytes that decode back to themselves.
#include "fuzz_support.h"
#include "graph/schema.h"

using namespace orrimund;
using namespace orrimund::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GraphExpected<GraphSchema> schema = decode_schema_json(fuzz::as_text(data, size));
  if (!schema)
    return 0;
  GraphExpected<std::string> bytes = canonical_bytes(*schema);
  fuzz::require(bytes.has_value() == validate_schema(*schema).has_value(),
                "exactly the valid schemas have canonical bytes");
  if (!bytes)
    return 0;
  GraphExpected<GraphSchema> again = schema_from_canonical_bytes(*bytes);
  fuzz::require(again.has_value(), "canonical bytes decode");
  GraphExpected<std::string> rewritten = canonical_bytes(*again);
  fuzz::require(rewritten.has_value() && *rewritten == *bytes, "canonical bytes are stable");
  (void)schema_hash(*again);
  return 0;
}

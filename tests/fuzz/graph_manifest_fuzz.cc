// manifest.json of both kinds of graph database: every input is read as a
// graph-only and as a graph retrieval manifest. A valid one encodes to JSON
// that decodes back to the same JSON.
#include "fuzz_support.h"
#include "graph/persistence.h"

using namespace orrimund;
using namespace orrimund::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (const bool graph_only : {true, false}) {
    GraphExpected<GraphManifest> manifest = decode_graph_manifest(text, graph_only);
    if (!manifest || !validate_graph_manifest(*manifest, graph_only))
      continue;
    GraphExpected<std::string> json = encode_graph_manifest(*manifest);
    fuzz::require(json.has_value(), "a valid manifest encodes");
    GraphExpected<GraphManifest> again = decode_graph_manifest(*json, graph_only);
    fuzz::require(again.has_value() && validate_graph_manifest(*again, graph_only).has_value(),
                  "an encoded manifest decodes and validates");
    GraphExpected<std::string> rewritten = encode_graph_manifest(*again);
    fuzz::require(rewritten.has_value() && *rewritten == *json, "manifest JSON is stable");
  }
  return 0;
}

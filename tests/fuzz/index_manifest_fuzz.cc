// manifest.json of an index directory: parsing any text either fails or
// yields a manifest; a valid one writes JSON that parses back to the same
// JSON and names a data directory.
#include "core/index/index_manifest.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path("manifest.json");
  Result<PersistedManifest> manifest = manifest_from_json(fuzz::as_text(data, size), path);
  if (!manifest || !manifest->validate())
    return 0;
  (void)manifest->data_directory("root");
  Result<std::string> json = manifest_to_json(*manifest, path);
  if (!json)
    return 0;  // text that is not UTF-8
  Result<PersistedManifest> again = manifest_from_json(*json, path);
  fuzz::require(again.has_value() && again->validate().has_value(),
                "a written manifest parses and validates");
  Result<std::string> rewritten = manifest_to_json(*again, path);
  fuzz::require(rewritten.has_value() && *rewritten == *json, "manifest JSON is stable");
  return 0;
}

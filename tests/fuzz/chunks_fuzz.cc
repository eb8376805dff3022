// chunks.bin: decoding any bytes either fails or yields chunks whose
// encoding decodes again to the same encoding.
#include "core/index/chunk_payload.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<std::vector<StoredChunk>> chunks = decode_chunks(fuzz::as_text(data, size));
  if (!chunks)
    return 0;
  Result<std::string> encoded = encode_chunks(*chunks);
  fuzz::require(encoded.has_value(), "decoded chunks encode");
  Result<std::vector<StoredChunk>> again = decode_chunks(*encoded);
  fuzz::require(again.has_value(), "encoded chunks decode");
  Result<std::string> reencoded = encode_chunks(*again);
  fuzz::require(reencoded.has_value() && *reencoded == *encoded, "chunk encoding is stable");
  return 0;
}

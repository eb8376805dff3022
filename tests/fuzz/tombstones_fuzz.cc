// tombstones.bin, checked against chunks the input also describes: the
// first byte is the chunk count (below 64), the next bytes hold one
// deleted bit per chunk, and the rest is the tombstone file.
#include <vector>

#include "core/index/tombstone_payload.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t count = data[0] % 64;
  const size_t mask_bytes = (count + 7) / 8;
  if (size < 1 + mask_bytes)
    return 0;
  std::vector<StoredChunk> chunks(count);
  for (size_t i = 0; i < count; ++i) {
    chunks[i].chunk_id = i;
    chunks[i].deleted = (data[1 + i / 8] >> (i % 8)) & 1;
  }
  const std::string_view file = fuzz::as_text(data + 1 + mask_bytes, size - 1 - mask_bytes);
  const Status checked = check_tombstones(file, chunks, "tombstones.bin");
  fuzz::require(checked.has_value() == (file == encode_tombstones(chunks)),
                "tombstones pass exactly when they are the chunks' own");
  return 0;
}

// The vectors payload. The input is a header of one encoding byte (any of
// the five, BinaryQuantized included), a u32 row count and a u32 dimension,
// little-endian, followed by the payload. A store that loads decodes every
// row, scores it and writes the payload back unchanged.
#include <cstring>
#include <vector>

#include "core/vector/encoded_vector_store.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9)
    return 0;
  const auto encoding = static_cast<VectorEncoding>(data[0] % 5);
  uint32_t count = 0;
  uint32_t dimension = 0;
  std::memcpy(&count, data + 1, 4);
  std::memcpy(&dimension, data + 5, 4);
  const std::span<const uint8_t> payload(data + 9, size - 9);
  Result<EncodedVectorStore> store =
      EncodedVectorStore::from_payload_bytes(encoding, count, dimension, payload);
  if (!store)
    return 0;
  fuzz::require(store->to_payload_bytes() == fuzz::as_text(payload.data(), payload.size()),
                "a loaded store writes its payload back");
  if (dimension == 0 || count == 0)
    return 0;  // no rows; the dimension alone may be anything
  std::vector<float> row(dimension);
  std::vector<float> query(dimension, 0.5f);
  Result<EncodedQuery> encoded = encode_query_owned(encoding, query);
  fuzz::require(encoded.has_value(), "a store's encoding encodes queries");
  for (uint64_t i = 0; i <= count; ++i) {
    fuzz::require(store->decode_row(i, dimension, row) == (i < count), "rows exist below count");
    fuzz::require(store->score_at(VectorMetric::DotProduct, *encoded, i, dimension).has_value() ==
                      (i < count),
                  "rows score below count");
  }
  return 0;
}

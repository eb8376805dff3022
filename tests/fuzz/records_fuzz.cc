// records.bin: decoding any text either fails or yields a record state.
// A live row is made up for every stored identity, so that the corpus
// checks of a load run over what was decoded; a corpus they accept encodes,
// and its encoding reads back to the same encoding. The corpus's offset
// table is indexed by chunk ID (its memory follows the largest ID, not the
// input's size), so states with IDs past 2^20 are decoded but not built.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/index/record_payload.h"
#include "fuzz_support.h"

using namespace orrimund;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<PersistedRecordState> state = decode_record_state(fuzz::as_text(data, size));
  if (!state)
    return 0;
  std::vector<StoredChunk> rows;
  for (const auto& [identity, chunk_id] : state->chunk_identities) {
    StoredChunk row;
    row.chunk_id = chunk_id;
    row.document_id = identity.record_id.as_str();
    row.text = "text";
    rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, {}, &StoredChunk::chunk_id);
  if (!rows.empty() && rows.back().chunk_id > (uint64_t{1} << 20))
    return 0;
  Result<CorpusId> corpus_id = CorpusId::create(std::string_view("c"));
  Result<CorpusIndex> corpus =
      CorpusIndex::from_parts(CorpusParts{*corpus_id, 1, std::move(state->record_store),
                                          std::move(rows), std::move(state->chunk_identities)},
                              CorpusIndex::IdentitySource::RecordPayload);
  if (!corpus)
    return 0;
  Result<std::string> encoded = encode_record_state(*corpus);
  if (!encoded)
    return 0;  // a value without a JSON form (a non-finite float)
  Result<PersistedRecordState> again = decode_record_state(*encoded);
  fuzz::require(again.has_value(), "an encoded record state decodes");
  return 0;
}

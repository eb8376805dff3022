// records.bin: the canonical record state of an index as compact JSON,
// {"record_store": ..., "chunk_identities": [[identity, chunk ID], ...]},
// in the JSON forms of record_json.h. The chunk rows are not repeated here;
// they live in chunks.bin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/corpus_index.h"
#include "core/corpus/record_store.h"
#include "core/model/record.h"

namespace orrimund {

// What a records.bin holds, as decoded and before any check.
struct PersistedRecordState {
  RecordStore record_store;
  std::vector<std::pair<ChunkIdentity, uint64_t>> chunk_identities;  // in stored order
};

// The JSON of the corpus's record store and identities, identities in
// ascending identity order. Fails with InvalidFormat ("could not encode
// canonical records: ...") when a value has no JSON form.
Result<std::string> encode_record_state(const CorpusIndex& corpus);

// Parses records.bin, keeping repeated identities for
// CorpusIndex::from_parts (IdentitySource::RecordPayload) to refuse. Fails
// with InvalidFormat ("could not decode canonical records: ...").
Result<PersistedRecordState> decode_record_state(std::string_view json);

}  // namespace orrimund

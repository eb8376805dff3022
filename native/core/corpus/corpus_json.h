// JSON forms of a corpus's record store and its chunk identity pairs, as
// corpus snapshots and index record payloads store them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/corpus/record_store.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace orrimund {

void write_record_store(json::Writer& writer, const RecordStore& store);
// [[identity, id], ...] in identity order.
void write_chunk_identities(json::Writer& writer,
                            const CorpusIndex::ForwardIdentityMap& identities);

json::ReadResult<RecordStore> read_record_store(const json::Value& value);
// The pairs in stored order, repeats included (callers decide about them).
json::ReadResult<std::vector<std::pair<ChunkIdentity, uint64_t>>> read_chunk_identities(
    const json::Value& value);

}  // namespace orrimund

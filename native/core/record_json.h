// JSON forms of records and of what is stored with them: record values
// (externally tagged, "Null" or {"I64": -5}), records, chunk identities,
// stored chunk rows and record stores. Identifiers read from JSON are taken
// as written; the operations that receive them check them.
#pragma once

#include "core/corpus_index.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record.h"
#include "core/record_store.h"
#include "core/types.h"

namespace orrimund {

// A value nested deeper than JSON readers accept puts the writer in error.
void write_record_value(json::Writer& writer, const RecordValue& value);
void write_record(json::Writer& writer, const Record& record);
void write_chunk_identity(json::Writer& writer, const ChunkIdentity& identity);
void write_stored_chunk(json::Writer& writer, const StoredChunk& chunk);
void write_record_store(json::Writer& writer, const RecordStore& store);
// [[identity, id], ...] in identity order.
void write_chunk_identities(json::Writer& writer,
                            const CorpusIndex::ForwardIdentityMap& identities);

json::ReadResult<RecordValue> read_record_value(const json::Value& value);
json::ReadResult<Record> read_record(const json::Value& value);
json::ReadResult<ChunkIdentity> read_chunk_identity(const json::Value& value);
json::ReadResult<StoredChunk> read_stored_chunk(const json::Value& value);
json::ReadResult<RecordStore> read_record_store(const json::Value& value);
// The pairs in stored order, repeats included (callers decide about them).
json::ReadResult<std::vector<std::pair<ChunkIdentity, uint64_t>>> read_chunk_identities(
    const json::Value& value);

}  // namespace orrimund

// JSON forms of records and of what is stored with them: record values
// (externally tagged, "Null" or {"I64": -5}), records, chunk identities,
// and stored chunk rows. Identifiers read from JSON are taken
// as written; the operations that receive them check them.
#pragma once

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/record.h"
#include "core/model/types.h"

namespace orrimund {

// A value nested deeper than JSON readers accept puts the writer in error.
void write_record_value(json::Writer& writer, const RecordValue& value);
void write_record(json::Writer& writer, const Record& record);
void write_chunk_identity(json::Writer& writer, const ChunkIdentity& identity);
void write_stored_chunk(json::Writer& writer, const StoredChunk& chunk);

json::ReadResult<RecordValue> read_record_value(const json::Value& value);
json::ReadResult<Record> read_record(const json::Value& value);
json::ReadResult<ChunkIdentity> read_chunk_identity(const json::Value& value);
json::ReadResult<StoredChunk> read_stored_chunk(const json::Value& value);

}  // namespace orrimund

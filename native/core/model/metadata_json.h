// JSON forms of metadata values and maps. A value is externally tagged by
// its kind, {"Integer": 42}; a map is an object whose members follow key
// byte order.
#pragma once

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/metadata.h"

namespace orrimund {

// A non-finite Float puts the writer in error.
void write_metadata_value(json::Writer& writer, const MetadataValue& value);
void write_metadata_map(json::Writer& writer, const MetadataMap& map);

// Integer and TimestampMillis payloads must be JSON integers within i64; a
// Float payload may be any JSON number. A key given twice in a map is an error.
json::ReadResult<MetadataValue> read_metadata_value(const json::Value& value);
json::ReadResult<MetadataMap> read_metadata_map(const json::Value& value);

}  // namespace orrimund

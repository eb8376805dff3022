/*
 * Turns a corpus's record store and chunk identities into one compact JSON object and back.
 * Encoding writes the two keys in a fixed order and turns a writer error into InvalidFormat.
 * Decoding parses the text, looks up both fields with read_fields, and hands each to its own
 * reader. Any failure along that path becomes an InvalidFormat carrying the parser's message.
 */
#include "core/index/record_payload.h"

#include <array>

#include "core/corpus/corpus_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/record_json.h"

namespace orrimund {
namespace {

json::ReadResult<PersistedRecordState> read_state(std::string_view json) {
  json::Parser parser;
  ORRIMUND_ASSIGN_OR_RETURN(const json::Value root, parser.parse(json));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object,
                            root.as_object("struct PersistedRecordState"));
  json::Value record_store, chunk_identities;
  std::array<json::Field, 2> members = {
      {{"record_store", true, &record_store}, {"chunk_identities", true, &chunk_identities}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_ASSIGN_OR_RETURN(RecordStore store, read_record_store(record_store));
  ORRIMUND_ASSIGN_OR_RETURN(auto identities, read_chunk_identities(chunk_identities));
  return PersistedRecordState{std::move(store), std::move(identities)};
}

}  // namespace

Result<std::string> encode_record_state(const CorpusIndex& corpus) {
  json::Writer writer;
  writer.begin_object();
  writer.key("record_store");
  write_record_store(writer, corpus.record_store());
  writer.key("chunk_identities");
  write_chunk_identities(writer, corpus.chunk_identities());
  writer.end_object();
  // Checked only once, after the whole object is written, so a failure in either part is reported
  // here.
  if (writer.error()) {
    return std::unexpected(
        error::InvalidFormat{"could not encode canonical records: " + *writer.error()});
  }
  return writer.take();
}

Result<PersistedRecordState> decode_record_state(std::string_view json) {
  auto state = read_state(json);
  // The JSON reader's error type is rewrapped so that callers see the same InvalidFormat error as
  // on encode.
  if (!state) {
    return std::unexpected(
        error::InvalidFormat{"could not decode canonical records: " + state.error().message});
  }
  return std::move(*state);
}

}  // namespace orrimund

/*
 * Converts a corpus's record store and its map from chunk identity to chunk ID to and from the
 * json Writer and Value types. The writers emit members in a fixed order and walk maps in key
 * order. The readers first let read_fields collect the named members, then rebuild each value and
 * return the first read error they meet.
 */
#include "core/corpus/corpus_json.h"

#include <array>
#include <string>

#include "core/model/record_json.h"

namespace orrimund {

void write_record_store(json::Writer& writer, const RecordStore& store) {
  writer.begin_object();
  writer.key("corpus_id");
  writer.string(store.corpus_id().as_str());
  writer.key("records");
  writer.begin_object();
  // Records come out in the map's key order, so equal stores always produce the same bytes.
  for (const auto& [id, record] : store.records()) {
    writer.key(id.as_str());
    write_record(writer, record);
  }
  writer.end_object();
  writer.end_object();
}

void write_chunk_identities(json::Writer& writer,
                            const CorpusIndex::ForwardIdentityMap& identities) {
  writer.begin_array();
  // Each map entry becomes a two-element array, identity first and then the chunk ID, for example
  // [<identity>, 7].
  for (const auto& [identity, chunk_id] : identities) {
    writer.begin_array();
    write_chunk_identity(writer, identity);
    writer.u64(chunk_id);
    writer.end_array();
  }
  writer.end_array();
}

json::ReadResult<RecordStore> read_record_store(const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object object, value.as_object("struct RecordStore"));
  json::Value corpus_id, records;
  // read_fields fills corpus_id and records through these pointers; both entries carry the flag
  // true.
  std::array<json::Field, 2> members = {
      {{"corpus_id", true, &corpus_id}, {"records", true, &records}}};
  ORRIMUND_TRY(json::read_fields(object, members));
  ORRIMUND_ASSIGN_OR_RETURN(const json::Object record_object, records.as_object());
  RecordStore::Records map;
  for (const json::Object::Member member : record_object) {
    ORRIMUND_ASSIGN_OR_RETURN(Record record, read_record(member.value));
    // Keys are not checked here; RecordStore::validate is what compares each key with its record's
    // embedded id.
    auto [it, inserted] =
        map.try_emplace(RecordId::unchecked(std::string(member.key)), std::move(record));
    // A key that appears twice in the JSON object is an error, so a later record never silently
    // replaces an earlier one.
    if (!inserted)
      return std::unexpected(json::duplicate_field(member.key));
  }
  // corpus_id is converted only after every record has been read, so a bad record is reported
  // before a bad corpus_id.
  ORRIMUND_ASSIGN_OR_RETURN(const std::string_view corpus_text, corpus_id.as_string());
  return RecordStore(CorpusId::unchecked(std::string(corpus_text)), std::move(map));
}

json::ReadResult<std::vector<std::pair<ChunkIdentity, uint64_t>>> read_chunk_identities(
    const json::Value& value) {
  ORRIMUND_ASSIGN_OR_RETURN(const json::Array array, value.as_array());
  std::vector<std::pair<ChunkIdentity, uint64_t>> pairs;
  // Each accepted element adds exactly one pair, so one slot per element is enough.
  pairs.reserve(array.size());
  for (const json::Value element : array) {
    ORRIMUND_ASSIGN_OR_RETURN(const json::Array pair, element.as_array("a tuple of 2 elements"));
    // The length is checked before either element is read, so begin() and the single ++it stay
    // within the two elements.
    if (pair.size() != 2) {
      return std::unexpected(json::ReadError{"invalid length " + std::to_string(pair.size()) +
                                             ", expected a tuple of 2 elements"});
    }
    auto it = pair.begin();
    ORRIMUND_ASSIGN_OR_RETURN(ChunkIdentity identity, read_chunk_identity(*it));
    ++it;
    ORRIMUND_ASSIGN_OR_RETURN(const uint64_t chunk_id, (*it).as_u64());
    pairs.emplace_back(std::move(identity), chunk_id);
  }
  return pairs;
}

}  // namespace orrimund

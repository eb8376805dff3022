/*
 * Keeps a corpus's records in a map keyed by record ID, with lookup, insert-or-replace, removal,
 * validation and a size estimate. upsert validates the record and then defers to upsert_validated.
 * remove extracts the map node so the record moves out without a second lookup.
 */
#include "core/corpus/record_store.h"

namespace orrimund {

const Record* RecordStore::get(const RecordId& id) const {
  // Forwards to the string_view overload, whose lookup uses the map's transparent comparator and
  // builds no temporary RecordId.
  return get(std::string_view(id.as_str()));
}

const Record* RecordStore::get(std::string_view id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

Result<std::optional<Record>> RecordStore::upsert(Record record) {
  ORRIMUND_TRY(record.validate());
  return upsert_validated(std::move(record));
}

std::optional<Record> RecordStore::upsert_validated(Record record) {
  // A new id stores the record and returns nothing; an existing id leaves the map untouched at
  // this point.
  auto [it, inserted] = records_.try_emplace(record.id, std::move(record));
  if (inserted)
    return std::nullopt;
  // try_emplace leaves its argument untouched when the key exists.
  std::optional<Record> previous(std::move(it->second));
  // The old record has already been moved into previous, so it can be returned while the new one
  // takes its slot under the same key.
  it->second = std::move(record);
  return previous;
}

std::optional<Record> RecordStore::remove(const RecordId& id) {
  // extract detaches the node, so its mapped record can be moved straight out into the result.
  auto node = records_.extract(id);
  if (node.empty())
    return std::nullopt;
  return std::move(node.mapped());
}

Status RecordStore::validate() const {
  for (const auto& [key, record] : records_) {
    // Records are visited in key order, and the first key that differs from its record's id ends
    // the check.
    if (key != record.id) {
      return std::unexpected(error::InvalidCanonicalRecordValue{
          key.as_str(), "record map key does not match the embedded RecordId"});
    }
    ORRIMUND_TRY(record.validate());
  }
  return {};
}

uint64_t RecordStore::estimated_payload_bytes() const {
  uint64_t total = corpus_id_.byte_length();
  for (const auto& [key, record] : records_) {
    total += record.id.byte_length() + record.record_type.byte_length() +
             (record.content ? record.content->size() : 0);
    for (const RecordMap::Entry& field : record.fields) {
      total += field.first.byte_length() + field.second.estimated_payload_bytes();
    }
  }
  return total;
}

}  // namespace orrimund

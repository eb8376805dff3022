// The canonical records of one corpus, keyed and ordered by record ID bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/base/error.h"
#include "core/model/identifiers.h"
#include "core/model/record.h"

namespace orrimund {

// Invariant (checked by validate): every key equals the id of its record.
// Not thread-safe; callers serialise access.
class RecordStore {
 public:
  // std::less<> so records can be found by a bare record-ID text as well.
  using Records = std::map<RecordId, Record, std::less<>>;

  explicit RecordStore(CorpusId corpus_id) : corpus_id_(std::move(corpus_id)) {}
  // From stored parts, as written; validate() checks them.
  RecordStore(CorpusId corpus_id, Records records)
      : corpus_id_(std::move(corpus_id)), records_(std::move(records)) {}

  // nullptr when absent; invalidated by the next write.
  const Record* get(const RecordId& id) const;
  const Record* get(std::string_view id) const;

  // Validates every field value (Record::validate), then stores the record
  // under its id and returns the record it replaced, if any. A failure
  // changes nothing.
  Result<std::optional<Record>> upsert(Record record);
  // The same without the validation. REQUIRES: record.validate() succeeds.
  std::optional<Record> upsert_validated(Record record);
  // Removes and returns the record, if present.
  std::optional<Record> remove(const RecordId& id);

  // In key order: each key must equal its record's id (else
  // InvalidCanonicalRecordValue at the key with "record map key does not
  // match the embedded RecordId"), then each record's values must be
  // canonical.
  Status validate() const;

  // Bytes of corpus_id, plus for each record the bytes of its id,
  // record_type and content, and for each field its name's bytes plus the
  // value's estimate.
  uint64_t estimated_payload_bytes() const;

  const CorpusId& corpus_id() const { return corpus_id_; }
  const Records& records() const { return records_; }
  size_t size() const { return records_.size(); }

  friend bool operator==(const RecordStore&, const RecordStore&) = default;

 private:
  CorpusId corpus_id_;
  Records records_;
};

}  // namespace orrimund

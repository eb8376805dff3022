/*
 * Exercises RecordStore, a map from RecordId to Record tagged with a corpus id. upsert returns a
 * Result whose success holds the record it replaced, if any; get and remove look records up by id;
 * validate checks a map handed straight to the constructor; and estimated_payload_bytes sums byte
 * lengths. The cases show that a failed upsert leaves the store equal to an earlier copy, and that
 * validation reports key mismatches before bad values.
 */
#include "core/corpus/record_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orrimund {
namespace {

// Builds a record with no fields and no content; both the id and the type must be accepted by
// their create calls.
Record make_record(std::string_view id, std::string_view type = "Doc") {
  return Record{RecordId::create(id).value(), RecordType::create(type).value(), {}, std::nullopt};
}

// Takes the record by value and uses insert_or_assign, so a repeated field name replaces the
// earlier value instead of failing.
Record with_field(Record record, std::string_view field, RecordValue value) {
  record.fields.insert_or_assign(FieldName::create(field).value(), std::move(value));
  return record;
}

// The outer optional of an upsert result means success and the inner one holds the previous
// record. The first insert of "r" has none; the second returns the old record with type "Doc"
// while the stored one now has "Other", so the type is replaced along with the fields.
TEST(RecordStoreTest, UpsertReplacesAndReturnsThePreviousRecord) {
  RecordStore store(CorpusId::create("c").value());
  auto first = store.upsert(with_field(make_record("r"), "n", RecordValue::i64(1)));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  auto second = store.upsert(with_field(make_record("r", "Other"), "n", RecordValue::i64(2)));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->record_type.as_str(), "Doc");
  EXPECT_EQ(store.get(RecordId::create("r").value())->record_type.as_str(), "Other");
  // get returns a pointer, null for an id it does not hold.
  EXPECT_EQ(store.get("missing"), nullptr);
  EXPECT_EQ(store.size(), 1u);

  auto removed = store.remove(RecordId::create("r").value());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->record_type.as_str(), "Other");
  // Removing an id that is already gone yields an empty optional, not an error.
  EXPECT_FALSE(store.remove(RecordId::create("r").value()).has_value());
  EXPECT_EQ(store.size(), 0u);
}

TEST(RecordStoreTest, FailedUpsertChangesNothing) {
  RecordStore store(CorpusId::create("c").value());
  ASSERT_TRUE(store.upsert(with_field(make_record("r"), "n", RecordValue::i64(1))));
  // The copy lets the equality check below show that the rejected upsert neither replaced nor
  // partly rewrote record "r".
  const RecordStore before = store;
  auto result = store.upsert(with_field(make_record("r"), "bad",
                                        RecordValue::f64(std::numeric_limits<double>::infinity())));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "invalid canonical record value at 'bad': non-finite floating-point values are not "
            "canonical");
  EXPECT_EQ(store, before);
}

TEST(RecordStoreTest, ValidateChecksKeysThenValues) {
  struct Case {
    const char* name;
    RecordStore::Records records;
    const char* error;  // "" when valid
  };
  // RecordId::unchecked lets the map hold keys that disagree with the ids inside the records.
  auto records = [](std::initializer_list<std::pair<const char*, Record>> items) {
    RecordStore::Records map;
    for (const auto& [key, record] : items)
      map.emplace(RecordId::unchecked(key), record);
    return map;
  };
  const RecordValue nan = RecordValue::f64(std::numeric_limits<double>::quiet_NaN());
  const Case cases[] = {
      {"consistent", records({{"a", make_record("a")}, {"b", make_record("b")}}), ""},
      {"key differs from id", records({{"a", make_record("a")}, {"b", make_record("x")}}),
       "invalid canonical record value at 'b': record map key does not match the embedded "
       "RecordId"},
      {"key checked before the record's values",
       records({{"a", with_field(make_record("z"), "f", nan)}}),
       "invalid canonical record value at 'a': record map key does not match the embedded "
       "RecordId"},
      {"non-canonical value",
       records({{"a", make_record("a")}, {"b", with_field(make_record("b"), "f", nan)}}),
       "invalid canonical record value at 'f': non-finite floating-point values are not "
       "canonical"},
  };
  for (const Case& c : cases) {
    // The store takes the raw map as given, and validate reports the first problem it finds. The
    // third case has both a wrong key and a NaN field, and the key error wins. A value error is
    // placed at the field name 'f', not at the record key.
    Status status = RecordStore(CorpusId::create("c").value(), c.records).validate();
    EXPECT_EQ(status ? "" : status.error().display(), c.error) << c.name;
  }
}

// The estimate adds the corpus id length and, for each record, its id, its type, each field name,
// the value bytes (string bytes, 8 for an i64, a list's elements summed) and the content length: 6
// + (2+3+4+5+5) + (2+3+1+8) = 39.
TEST(RecordStoreTest, EstimatesPayloadBytes) {
  RecordStore store(CorpusId::create("corpus").value());  // 6
  EXPECT_EQ(store.estimated_payload_bytes(), 6u);
  Record record = with_field(make_record("r1"), "tags",  // 2 + 3 + (4 + 5)
                             RecordValue::list({RecordValue::string("ab"), RecordValue::string("c"),
                                                RecordValue::string("de")}));
  record.content = "hello";  // 5
  ASSERT_TRUE(store.upsert(std::move(record)));
  ASSERT_TRUE(store.upsert(with_field(make_record("r2"), "n", RecordValue::i64(3))));  // 2+3+1+8
  EXPECT_EQ(store.estimated_payload_bytes(), 6u + (2 + 3 + 5 + 4 + 5) + (2 + 3 + 1 + 8));
}

}  // namespace
}  // namespace orrimund

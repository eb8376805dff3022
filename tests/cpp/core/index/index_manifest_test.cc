/*
 * These tests cover PersistedManifest: its JSON round trip, defaults for absent optional members,
 * parse errors that name the file, the order of validation rules and how the data directory is
 * resolved. valid_manifest builds a version-4 manifest that passes validate(). Each validation
 * case changes one or a few members of a fresh copy to break exactly the rule it names.
 */
#include "core/index/index_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orrimund {
namespace {

// Sixty-four lowercase hex characters match the digest format that validate() requires.
const std::string kDigest(64, 'a');

PersistedManifest valid_manifest() {
  PersistedManifest manifest;
  // Digits and hyphens only, so the ID counts as safe to use as a path component.
  manifest.snapshot_id = "1700000000000000000-42-0";
  manifest.dimension = 3;
  manifest.vector_count = 2;
  manifest.active_chunk_count = 1;
  manifest.has_bm25 = true;
  manifest.has_records = true;
  manifest.vector_encoding = VectorEncoding::I8ScalarQuantized;
  manifest.vector_bytes = 14;
  manifest.chunk_bytes = 50;
  manifest.chunk_compression = FileCompression::Zstd;
  manifest.records_bytes = 40;
  manifest.records_compression = FileCompression::Zstd;
  manifest.bm25_bytes = 30;
  manifest.bm25_compression = FileCompression::Zstd;
  manifest.tombstone_bytes = 2;
  manifest.checksums = PersistedChecksums{kDigest, kDigest, kDigest, kDigest, kDigest};
  manifest.normalization = "unit_l2";
  return manifest;
}

std::string validation_message(const PersistedManifest& manifest) {
  const Status status = manifest.validate();
  // An empty string stands for a manifest that passes validation.
  return status ? "" : status.error().display();
}

TEST(IndexManifestTest, JsonRoundTripKeepsEveryMember) {
  const PersistedManifest manifest = valid_manifest();
  const std::string json = manifest_to_json(manifest, "m").value();
  // rfind at position 0 checks a prefix: format_version must be written first, then snapshot_id,
  // with two-space indent.
  EXPECT_EQ(
      json.rfind("{\n  \"format_version\": 4,\n  \"snapshot_id\": \"1700000000000000000-42-0\",\n",
                 0),
      0u);
  const PersistedManifest read = manifest_from_json(json, "m").value();
  // Serialising the parsed manifest again must give the same text, so no member is lost or
  // changed.
  EXPECT_EQ(manifest_to_json(read, "m").value(), json);
  EXPECT_EQ(validation_message(read), "");
}

TEST(IndexManifestTest, AbsentOptionalMembersTakeDefaults) {
  // A version-2 manifest without optional members and with an unknown member still parses, and the
  // unknown member is ignored.
  const std::string json = R"({"format_version": 2, "snapshot_id": "s-1", "created_with":
      "orrimund", "dimension": 4, "metric": "DotProduct", "vector_count": 0,
      "active_chunk_count": 0, "has_bm25": false, "vector_encoding": "F16", "vector_bytes": 0,
      "chunk_bytes": 20, "bm25_bytes": 0, "tombstone_bytes": 0, "normalization": "none",
      "some_future_member": [1, 2]})";
  const PersistedManifest manifest = manifest_from_json(json, "m").value();
  EXPECT_EQ(manifest.corpus_id, "default");
  EXPECT_EQ(manifest.generation, 0u);
  EXPECT_EQ(manifest.retrieval_mode, RetrievalMode::Hybrid);
  EXPECT_FALSE(manifest.has_records);
  EXPECT_EQ(manifest.chunk_compression, FileCompression::None);
  EXPECT_EQ(manifest.records_compression, FileCompression::None);
  EXPECT_EQ(manifest.bm25_compression, FileCompression::None);
  EXPECT_EQ(manifest.chunk_uncompressed_bytes, 0u);
  EXPECT_FALSE(manifest.checksums.has_value());
  // Version 2 does not need checksums, so the defaults pass validation.
  EXPECT_EQ(validation_message(manifest), "");
}

TEST(IndexManifestTest, ParseFailuresNameTheFile) {
  const std::string valid = manifest_to_json(valid_manifest(), "m").value();
  struct Case {
    std::string json;
    std::string detail;
  };
  // Only the first occurrence of from is replaced, and from must be present in the text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string json = valid;
    json.replace(json.find(from), from.size(), to);
    return json;
  };
  // The truncated "{" has an empty detail, which matches any message. 4294967296 is 2^32, one past
  // the largest u32.
  const Case cases[] = {
      {"{", ""},
      {replaced("\"dimension\": 3", "\"dimension\": \"3\""), "invalid type"},
      {replaced("\"dimension\": 3,", ""), "missing field `dimension`"},
      {replaced("\"dimension\": 3", "\"dimension\": 3, \"dimension\": 3"),
       "duplicate field `dimension`"},
      {replaced("\"algorithm\": \"sha256\"", "\"algorithm\": \"md5\""), "unknown variant `md5`"},
      {replaced("\"chunk_compression\": \"zstd\"", "\"chunk_compression\": \"lz4\""),
       "unknown variant `lz4`"},
      {replaced("\"format_version\": 4", "\"format_version\": 4294967296"), "expected u32"},
  };
  for (const Case& c : cases) {
    const auto result = manifest_from_json(c.json, "/r/manifest.json");
    ASSERT_FALSE(result.has_value()) << c.json;
    const std::string message = result.error().display();
    // Every parse error starts with the same prefix, which includes the path passed in.
    EXPECT_EQ(message.rfind("invalid index format: could not parse '/r/manifest.json': ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST(IndexManifestTest, ValidationFailsAtTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(PersistedManifest&)> change;
    std::string message;  // after "invalid index format: "
  };
  // Each case starts from a fresh valid manifest, and only the first broken rule is reported.
  // Version 1 fails because snapshot_id is still set.
  const Case cases[] = {
      {"version 0", [](auto& m) { m.format_version = 0; }, "unsupported format version 0"},
      {"version 5", [](auto& m) { m.format_version = 5; }, "unsupported format version 5"},
      {"legacy with snapshot", [](auto& m) { m.format_version = 1; },
       "legacy format must not reference a snapshot generation"},
      {"no snapshot", [](auto& m) { m.snapshot_id.reset(); },
       "format version 4 requires a safe snapshot_id"},
      {"slash", [](auto& m) { m.snapshot_id = "a/b"; },
       "format version 4 requires a safe snapshot_id"},
      {"dot", [](auto& m) { m.snapshot_id = ".."; },
       "format version 4 requires a safe snapshot_id"},
      {"underscore", [](auto& m) { m.snapshot_id = "a_b"; },
       "format version 4 requires a safe snapshot_id"},
      {"creator", [](auto& m) { m.created_with = "someone else"; },
       "unsupported index creator 'someone else'"},
      {"bm25 bytes first",
       [](auto& m) {
         // The bm25 checksum is removed so that the first failure is the nonzero bm25_bytes of 30.
         m.has_bm25 = false;
         m.checksums->bm25.reset();
       },
       "manifest cannot report bm25 bytes when has_bm25 is false"},
      {"bm25 uncompressed",
       [](auto& m) {
         // Each later bm25 case clears one more member, so that the next rule in order is the one
         // that fails.
         m.has_bm25 = false;
         m.bm25_bytes = 0;
         m.bm25_uncompressed_bytes = 7;
       },
       "manifest cannot report bm25 uncompressed bytes when has_bm25 is false"},
      {"bm25 compression",
       [](auto& m) {
         // The bytes are zeroed but the Zstd compression remains, so the compression rule fails.
         m.has_bm25 = false;
         m.bm25_bytes = 0;
       },
       "manifest cannot report bm25 compression when has_bm25 is false"},
      {"records",
       [](auto& m) {
         // Only records_bytes is cleared; the records compression and checksum are still set.
         m.has_records = false;
         m.records_bytes = 0;
       },
       "manifest cannot report record payload data when has_records is false"},
      {"v3 without checksums", [](auto& m) { m.format_version = 3, m.checksums.reset(); },
       "format version 3 requires checksums"},
      {"v2 with checksums", [](auto& m) { m.format_version = 2; },
       "checksums require format version 3 or newer"},
      {"missing records digest", [](auto& m) { m.checksums->records.reset(); },
       "manifest is missing checksum for records.bin"},
      {"uppercase digest", [](auto& m) { m.checksums->chunks = std::string(64, 'A'); },
       "manifest checksum for chunks.bin must be 64 lowercase hex characters"},
      {"short digest", [](auto& m) { m.checksums->tombstones = "abc"; },
       "manifest checksum for tombstones.bin must be 64 lowercase hex characters"},
      {"stray bm25 digest",
       [](auto& m) {
         // Every bm25 member except its checksum is cleared, so the stray checksum is what fails.
         m.has_bm25 = false;
         m.bm25_bytes = 0;
         m.bm25_compression = FileCompression::None;
       },
       "manifest cannot include a bm25 checksum when has_bm25 is false"},
      {"stray records digest",
       [](auto& m) {
         m.has_records = false;
         m.records_bytes = 0;
         m.records_compression = FileCompression::None;
       },
       "manifest cannot include a records checksum when has_records is false"},
  };
  for (const Case& c : cases) {
    PersistedManifest manifest = valid_manifest();
    c.change(manifest);
    EXPECT_EQ(validation_message(manifest), "invalid index format: " + c.message) << c.name;
  }
}

TEST(IndexManifestTest, DataDirectory) {
  PersistedManifest manifest = valid_manifest();
  // A snapshot ID puts the data under the .snapshots directory of the root.
  EXPECT_EQ(manifest.data_directory("/r").value(), "/r/.snapshots/1700000000000000000-42-0");
  manifest.snapshot_id.reset();
  // Without a snapshot ID the root itself holds the data.
  EXPECT_EQ(manifest.data_directory("/r").value(), "/r");
  // A path-traversal ID is rejected instead of being joined to the root.
  manifest.snapshot_id = "../x";
  EXPECT_EQ(manifest.data_directory("/r").error().display(),
            "invalid index format: snapshot_id contains unsafe path characters");
}

}  // namespace
}  // namespace orrimund

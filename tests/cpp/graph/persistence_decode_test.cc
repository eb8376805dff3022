// Damaged manifests, schema.json and corpus.bin meet the loaders: each
// fault is refused with its own message, never a crash. graph.bin faults
// belong to the snapshot decoder's tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus_snapshot.h"
#include "core/temp_dir.h"
#include "graph/blake3_digest.h"
#include "graph/persistence_fixture.h"

namespace orrimund::graph {
namespace {

using namespace persistence_fixture;
using test_support::TempDir;

// Every JSON decoding failure starts with this prefix and the decoder's own detail follows, so
// most cases match only the prefix.
const std::string kDecodeFailure = "invalid graph snapshot: could not decode graph manifest: ";

// Quotes the text without escaping anything, so it suits only text with no quote or backslash in
// it.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text).push_back('"');
  return quoted;
}

// A JSON object as raw members in order, so a case can drop, add or retype
// any of them.
using Members = std::vector<std::pair<std::string, std::string>>;

// The separator is added only once text holds more than the opening brace, so members ("a", "1")
// and ("b", "2") become {"a": 1, "b": 2}.
std::string object_text(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members)
    text.append(text.size() > 1 ? ", " : "").append(json_string(key)).append(": ").append(value);
  return text + "}";
}

// Members come in the order algorithm, corpus, schema, graph, and the corpus checksum appears only
// for graph-only manifests.
Members checksum_members(const GraphManifest& manifest) {
  Members members = {{"algorithm", json_string(manifest.algorithm)}};
  if (manifest.graph_only())
    members.emplace_back("corpus", json_string(manifest.corpus_checksum));
  members.emplace_back("schema", json_string(manifest.schema_checksum));
  members.emplace_back("graph", json_string(manifest.graph_checksum));
  return members;
}

// Everything but "checksums", whose members come separately.
Members manifest_members(const GraphManifest& manifest) {
  // The schema hash becomes a JSON array of decimal byte values; for example, bytes 1 and 255 give
  // [1,255].
  std::string hash = "[";
  for (const uint8_t byte : manifest.schema_hash)
    hash.append(hash.size() > 1 ? "," : "").append(std::to_string(byte));
  Members members = {{"format_version", std::to_string(manifest.format_version)},
                     {"capability", json_string(manifest.capability)},
                     {"snapshot_id", json_string(manifest.snapshot_id)},
                     {"corpus_id", json_string(manifest.corpus_id)},
                     {"generation", std::to_string(manifest.generation)},
                     {"schema_hash", hash + "]"}};
  // Only graph-only manifests carry the corpus size.
  if (manifest.graph_only())
    members.emplace_back("corpus_bytes", std::to_string(manifest.corpus_bytes));
  members.emplace_back("schema_bytes", std::to_string(manifest.schema_bytes));
  members.emplace_back("graph_bytes", std::to_string(manifest.graph_bytes));
  return members;
}

std::string manifest_text(const Members& members, const Members& checksums) {
  Members all = members;
  all.emplace_back("checksums", object_text(checksums));
  return object_text(all);
}

// Changes every member named key and does nothing when none is, which the wrong-type test relies
// on for checksums.
void set_member(Members& members, std::string_view key, std::string value) {
  for (auto& [name, old] : members) {
    if (name == key)
      old = std::move(value);
  }
}

void drop_member(Members& members, std::string_view key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
}

// Fixture shared by both database kinds: gtest builds it anew for each test, so every test starts
// from a fresh save of Kind::make(3).
template <typename Kind>
class GraphPersistenceDecodeTest : public ::testing::Test {
 protected:
  GraphPersistenceDecodeTest() : root_(dir_.path() / "db") {
    // value() throws if the save fails, ending the test before any case runs.
    Kind::save(root_, Kind::make(3)).value();
    manifest_ = active_manifest(root_, Kind::graph_only);
    // The saved manifest is kept as a struct and as text, so cases can rebuild or restore it after
    // spoiling the file.
    good_text_ = slurp(root_ / "manifest.json");
  }

  // The load's error display after manifest.json became `text`; "" when it
  // loaded (a test failure when `message` is not "").
  std::string load_error(const std::string& text) {
    spill(root_ / "manifest.json", text);
    const auto loaded = Kind::load(root_);
    return loaded ? "" : loaded.error().display();
  }

  // Requires the exact error text, so a case fails both when the manifest loads and when it is
  // refused for another reason.
  void expect_refused(const std::string& text, const std::string& message,
                      const std::string& when) {
    EXPECT_EQ(load_error(text), message) << when << "\n" << text;
  }

  // Replaces a payload file and fixes the manifest's size and checksum for
  // it, so the loader gets past both to decode it.
  void replace_payload(const std::string& label, std::string_view bytes) {
    // Starts from the manifest as first saved, so earlier manifest rewrites are discarded, while
    // payload files written before stay in place.
    GraphManifest manifest = manifest_;
    const fs::path generation = root_ / ".snapshots" / manifest.snapshot_id;
    const std::string checksum = blake3_hex(bytes);
    // Any label other than "corpus" replaces the schema file.
    if (label == "corpus") {
      spill(generation / "corpus" / "corpus.bin", bytes);
      manifest.corpus_bytes = bytes.size();
      manifest.corpus_checksum = checksum;
    } else {
      spill(generation / "graph" / "schema.json", bytes);
      manifest.schema_bytes = bytes.size();
      manifest.schema_checksum = checksum;
    }
    spill(root_ / "manifest.json", encode_graph_manifest(manifest).value());
  }

  std::string generation_file(const std::string& name) const {
    return slurp(root_ / ".snapshots" / manifest_.snapshot_id / name);
  }

  TempDir dir_;
  const fs::path root_;
  GraphManifest manifest_;
  std::string good_text_;
};

using Kinds = ::testing::Types<GraphOnlyKind, GraphRetrievalKind>;
TYPED_TEST_SUITE(GraphPersistenceDecodeTest, Kinds);

TYPED_TEST(GraphPersistenceDecodeTest, ManifestKeysAreAllRequired) {
  // The hand-built members mirror the saved manifest, so the load check below proves each refusal
  // comes from the one change made.
  const Members members = manifest_members(this->manifest_);
  const Members checksums = checksum_members(this->manifest_);
  // The hand-built text loads as it stands.
  EXPECT_EQ(this->load_error(manifest_text(members, checksums)), "");

  // Each pass drops one top-level key and expects the decoder to name exactly that key.
  for (const auto& [key, value] : members) {
    Members without = members;
    drop_member(without, key);
    this->expect_refused(manifest_text(without, checksums),
                         kDecodeFailure + "missing field `" + key + "`", "without " + key);
  }
  // A missing checksums object is reported under its own name.
  this->expect_refused(object_text(members), kDecodeFailure + "missing field `checksums`",
                       "without checksums");
  // Dropping a key inside checksums gives the same message form, with no mention of the enclosing
  // object.
  for (const auto& [key, value] : checksums) {
    Members without = checksums;
    drop_member(without, key);
    this->expect_refused(manifest_text(members, without),
                         kDecodeFailure + "missing field `" + key + "`", "without checksum " + key);
  }
}

TYPED_TEST(GraphPersistenceDecodeTest, ManifestValuesOfTheWrongTypeAreRefused) {
  const Members members = manifest_members(this->manifest_);
  const Members checksums = checksum_members(this->manifest_);
  // Thirty-one byte values, one short of the 32 entries used for a hash below.
  const std::string hash_of_31 = [] {
    std::string bytes = "[1";
    for (int i = 1; i < 31; ++i)
      bytes += ",1";
    return bytes + "]";
  }();
  // The count of 32 is right, but the first value, 256, does not fit in a byte.
  const std::string hash_with_256 = [] {
    std::string bytes = "[256";
    for (int i = 1; i < 32; ++i)
      bytes += ",0";
    return bytes + "]";
  }();
  // Each value has the wrong JSON type or lies out of range, such as a generation of 2^64, one
  // past the largest unsigned 64-bit value.
  const struct {
    const char* key;
    std::string value;
  } cases[] = {
      {"format_version", "\"2\""},
      {"format_version", "-2"},
      {"format_version", "2.5"},
      {"capability", "1"},
      {"capability", "null"},
      {"snapshot_id", "[]"},
      {"corpus_id", "{}"},
      {"generation", "\"3\""},
      {"generation", "-1"},
      {"generation", "18446744073709551616"},
      {"schema_hash", json_string(std::string(64, '0'))},
      {"schema_hash", hash_of_31},
      {"schema_hash", hash_with_256},
      {"schema_hash", "[\"0\"]"},
      {"schema_bytes", "true"},
      {"graph_bytes", "1e3"},
      {"checksums", json_string("blake3")},
      {"checksums", "[]"},
  };
  for (const auto& c : cases) {
    Members spoiled = members;
    // For the checksums cases this call changes nothing, since members has no checksums key; the
    // lambda below appends the bad value in its place.
    set_member(spoiled, c.key, c.value);
    const std::string error =
        this->load_error(c.key == std::string("checksums") ? object_text([&] {
          Members all = spoiled;
          all.emplace_back("checksums", c.value);
          return all;
        }())
                                                           : manifest_text(spoiled, checksums));
    EXPECT_TRUE(error.starts_with(kDecodeFailure)) << c.key << " = " << c.value << ": " << error;
  }
  // Each checksum member, algorithm included, is turned into the number 7.
  for (const auto& [key, value] : checksums) {
    Members spoiled = checksums;
    set_member(spoiled, key, "7");
    const std::string error = this->load_error(manifest_text(members, spoiled));
    EXPECT_TRUE(error.starts_with(kDecodeFailure)) << "checksum " << key << ": " << error;
  }
  // These texts are no manifest at all: empty, cut short, an array, null, and an object with a
  // trailing comma.
  for (const std::string text : {"", "{", "[]", "null", "{\"format_version\": 2,}"}) {
    const std::string error = this->load_error(text);
    EXPECT_TRUE(error.starts_with(kDecodeFailure)) << text << ": " << error;
  }
}

TYPED_TEST(GraphPersistenceDecodeTest, ManifestFormsAreChecked) {
  using Kind = TypeParam;
  const Members members = manifest_members(this->manifest_);
  const Members checksums = checksum_members(this->manifest_);
  const std::string unsafe =
      "invalid graph snapshot: manifest snapshot ID is not a safe path component";
  // IDs refused: empty, 129 characters, a slash, "..", an underscore, a space, a non-ASCII letter,
  // and one starting with ".staging-".
  for (const std::string& id : {std::string(), std::string(129, 'g'), std::string("a/b"),
                                std::string(".."), std::string("g_1"), std::string("g 1"),
                                std::string("g\xc3\xa9"), std::string(".staging-g1")}) {
    Members spoiled = members;
    set_member(spoiled, "snapshot_id", json_string(id));
    this->expect_refused(manifest_text(spoiled, checksums), unsafe, "snapshot ID " + id);
  }
  // The longest safe ID passes the check and names no generation.
  Members longest = members;
  // With 129 characters refused above and 128 accepted here, 128 characters is the length limit
  // for the ID.
  set_member(longest, "snapshot_id", json_string(std::string(128, 'g')));
  EXPECT_TRUE(
      this->load_error(manifest_text(longest, checksums))
          .starts_with("invalid graph snapshot: could not acquire graph generation lease '"));

  // The algorithm must be exactly "blake3": a change of case, a trailing space, another name or
  // empty text is each refused.
  for (const std::string algorithm : {"BLAKE3", "blake3 ", "sha256", ""}) {
    Members spoiled = checksums;
    set_member(spoiled, "algorithm", json_string(algorithm));
    this->expect_refused(manifest_text(members, spoiled),
                         "invalid graph snapshot: manifest checksum algorithm must be blake3",
                         "algorithm " + algorithm);
  }
  for (const auto& [label, value] : checksums) {
    if (label == "algorithm")
      continue;
    // Strips the quotes that json_string added to get the bare digest.
    const std::string digest = value.substr(1, value.size() - 2);
    std::string upper = digest;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(c));
    std::string non_hex = digest;
    non_hex[0] = 'g';
    // Forms refused: uppercase, 63 and 65 characters, a non-hex first letter, a "0x" prefix kept
    // at 64 characters, and empty.
    for (const std::string& form :
         {upper, digest.substr(1), digest + "0", non_hex, "0x" + digest.substr(2), std::string()}) {
      Members spoiled = checksums;
      set_member(spoiled, label, json_string(form));
      this->expect_refused(manifest_text(members, spoiled),
                           "invalid graph snapshot: manifest " + label +
                               " checksum must be 64 lowercase hexadecimal characters",
                           label + " checksum " + form);
    }
  }
  // Checked in the order corpus, schema, graph: the first bad one is named.
  Members both = checksums;
  // Graph is spoiled first but schema is named, showing the check order rather than the order of
  // edits.
  set_member(both, "graph", json_string("G"));
  set_member(both, "schema", json_string("S"));
  this->expect_refused(manifest_text(members, both),
                       "invalid graph snapshot: manifest schema checksum must be 64 lowercase "
                       "hexadecimal characters",
                       "schema and graph checksums");

  // Unknown keys are ignored, and so are the other kind's keys.
  Members extra = members;
  extra.emplace_back("comment", "[1, {\"x\": null}]");
  Members extra_checksums = checksums;
  extra_checksums.emplace_back("sha256", json_string("?"));
  // For the retrieval kind the graph-only keys are extra too, and even invalid values for them are
  // ignored.
  if (!Kind::graph_only) {
    extra.emplace_back("corpus_bytes", "\"not a number\"");
    extra_checksums.emplace_back("corpus", json_string("NOT HEX"));
  }
  EXPECT_EQ(this->load_error(manifest_text(extra, extra_checksums)), "");
}

TYPED_TEST(GraphPersistenceDecodeTest, SchemaFileFaults) {
  using Kind = TypeParam;
  const std::string schema = this->generation_file("graph/schema.json");
  // The same schema with one more queryable field: canonical, but not the
  // schema the graph payload was written for.
  GraphSchema other = schema_from_canonical_bytes(schema).value();
  // Adding "title" to the first record node's queryable fields changes the canonical bytes and so
  // the hash.
  other.record_nodes[0].queryable_fields.push_back({"title"});
  const std::string other_bytes = canonical_bytes(other).value();

  const struct {
    const char* name;
    std::string bytes;
    bool fix_hash;  // the manifest's schema hash follows the new bytes
    std::string message;
  } cases[] = {
      {"leading space", " " + schema, true,
       "invalid graph schema: schema bytes are valid but not canonically encoded"},
      {"trailing newline", schema + "\n", true,
       "invalid graph schema: schema bytes are valid but not canonically encoded"},
      {"not JSON", schema.substr(0, schema.size() / 2), true,
       "invalid graph schema: could not decode canonical schema: "},
      {"empty", "", true, "invalid graph schema: could not decode canonical schema: "},
      {"hash not the manifest's", other_bytes, false,
       "invalid graph snapshot: schema bytes do not match the declared BLAKE3 hash"},
      {"another schema", other_bytes, true,
       "invalid graph snapshot: graph payload schema hash does not match schema bytes"},
  };
  // replace_payload keeps size and checksum in step, so each case reaches the schema checks
  // themselves.
  for (const auto& c : cases) {
    this->replace_payload("schema", c.bytes);
    if (c.fix_hash) {
      // Read back from disk, not from manifest_, to keep the size and checksum that
      // replace_payload just wrote.
      GraphManifest manifest = active_manifest(this->root_, Kind::graph_only);
      // Setting the declared hash to the new bytes separates the last two cases: without it the
      // hash check refuses other_bytes, and with it the load reaches the graph payload written for
      // the old schema.
      manifest.schema_hash = blake3(c.bytes);
      spill(this->root_ / "manifest.json", encode_graph_manifest(manifest).value());
    }
    const auto loaded = Kind::load(this->root_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // Matched by prefix, because decode failures append the parser's detail.
    EXPECT_TRUE(loaded.error().display().starts_with(c.message))
        << c.name << ": " << loaded.error().display();
  }

  // Without the manifest following: the size, then the checksum.
  spill(this->root_ / "manifest.json", this->good_text_);
  const fs::path file = active_generation(this->root_, Kind::graph_only) / "graph" / "schema.json";
  // A trailing space makes the file one byte longer than the manifest declares, for example 501
  // against 500, so the size check reports it.
  spill(file, schema + " ");
  EXPECT_EQ(this->load_error(this->good_text_),
            "invalid graph snapshot: graph schema payload size " +
                std::to_string(schema.size() + 1) + " does not match manifest " +
                std::to_string(schema.size()));
  // Flipping the low bit of a middle byte keeps the size, so only the checksum catches it.
  std::string flipped = schema;
  flipped[flipped.size() / 2] ^= 1;
  spill(file, flipped);
  EXPECT_EQ(this->load_error(this->good_text_),
            "invalid graph snapshot: graph schema checksum mismatch; restore or rebuild the "
            "database");
  // Restoring the original bytes makes the good manifest load again, showing that the earlier
  // refusals came from the file alone.
  spill(file, schema);
  EXPECT_EQ(this->load_error(this->good_text_), "");
}

// Changing the manifest's corpus ID or generation, and nothing else, must fail the identity check
// against the stored corpus with this kind's message.
TYPED_TEST(GraphPersistenceDecodeTest, CorpusIdentityMustBeTheManifests) {
  using Kind = TypeParam;
  const std::string message =
      Kind::graph_only
          ? "invalid graph snapshot: corpus identity or generation does not match the graph "
            "manifest"
          : "invalid graph snapshot: retrieval corpus identity or generation does not match the "
            "graph manifest";
  const Members checksums = checksum_members(this->manifest_);
  const struct {
    const char* key;
    std::string value;
  } cases[] = {{"corpus_id", json_string("d")},
               {"generation", std::to_string(this->manifest_.generation + 1)},
               {"generation", "0"}};
  // Both a later generation and 0 are refused, so the check requires equality rather than an
  // ordering.
  for (const auto& c : cases) {
    Members spoiled = manifest_members(this->manifest_);
    set_member(spoiled, c.key, c.value);
    this->expect_refused(manifest_text(spoiled, checksums), message,
                         std::string(c.key) + " " + c.value);
  }
}

using GraphPersistenceCorpusFileTest = GraphPersistenceDecodeTest<GraphOnlyKind>;

// Every prefix of corpus.bin, with the manifest agreeing on its size and
// checksum, fails in the corpus decoder, whose error passes through.
TEST_F(GraphPersistenceCorpusFileTest, TruncatedCorpusFilesFailWithTheCoresError) {
  // Runs for the graph-only kind alone, whose generation holds corpus.bin, and does one load per
  // prefix length.
  const std::string corpus = generation_file("corpus/corpus.bin");
  ASSERT_GT(corpus.size(), 0u);
  for (size_t length = 0; length < corpus.size(); ++length) {
    const std::string prefix = corpus.substr(0, length);
    // The core decoder must refuse the prefix on its own first, so the loader's failure can be
    // compared with a known error.
    const Result<CorpusIndex> decoded = corpus_from_snapshot_bytes(prefix);
    ASSERT_FALSE(decoded.has_value()) << "a " << length << "-byte prefix decoded";
    replace_payload("corpus", prefix);
    const auto loaded = load_graph_database(root_);
    ASSERT_FALSE(loaded.has_value()) << length;
    // The loader passes the decoder's error through, only wrapping it as a Core graph error.
    EXPECT_EQ(loaded.error(), GraphError(decoded.error())) << length;
    EXPECT_EQ(loaded.error().kind(), GraphErrorKind::Core) << length;
  }
  // Restoring the full corpus must load again, showing the prefixes alone caused the refusals.
  replace_payload("corpus", corpus);
  EXPECT_TRUE(load_graph_database(root_).has_value());

  // A whole corpus of another generation.
  const std::string later = corpus_snapshot_bytes(graph_only_database(4).corpus()).value();
  // A corpus that decodes cleanly but comes from another database fails the identity check rather
  // than the decoder.
  replace_payload("corpus", later);
  EXPECT_EQ(load_graph_database(root_).error().display(),
            "invalid graph snapshot: corpus identity or generation does not match the graph "
            "manifest");
}

}  // namespace
}  // namespace orrimund::graph

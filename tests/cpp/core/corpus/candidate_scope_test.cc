/*
 * Tests CandidateScope and the scope operations of CorpusIndex. The first two tests build scopes
 * straight from sorted IDs to check which representation is kept, iteration and membership. The
 * fixture tests build a small corpus whose upserts leave superseded IDs, then check building
 * scopes from arbitrary ID lists, refusing stale or foreign scopes, filtering members by their
 * metadata rows, and listing members by record and chunk key. raw_scope skips validation, so tests
 * can hand the corpus scopes holding IDs it would never issue itself.
 */
#include "core/corpus/candidate_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"

namespace orrimund {
namespace {

using Representation = CandidateScope::Representation;

CorpusId corpus_id(std::string_view text) {
  // value() assumes the text is a valid corpus ID; every call here passes a short literal.
  return CorpusId::create(text).value();
}

std::vector<uint64_t> members(const CandidateScope& scope) {
  // Collects the scope's iteration order, so a comparison with a sorted vector also checks
  // ascending order.
  std::vector<uint64_t> out;
  for (uint64_t id : scope.ids())
    out.push_back(id);
  return out;
}

std::vector<uint64_t> iota(uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i)
    out.push_back(i * 7 % 640);  // spread, ascending below
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CandidateScopeTest, KeepsTheSmallerRepresentation) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    uint64_t universe;
    Representation representation;
  };
  // A universe of 640 fills 10 words of 64 bits; the bitset is kept once the member count reaches
  // the word count, while an empty scope stays a sorted list even with no universe.
  const Case cases[] = {
      {"no members", {}, 640, Representation::SortedList},
      {"no members, no universe", {}, 0, Representation::SortedList},
      {"9 members of 10 words", iota(9), 640, Representation::SortedList},
      {"10 members of 10 words: a tie", iota(10), 640, Representation::Bitset},
      {"11 members of 10 words", iota(11), 640, Representation::Bitset},
      {"10 members of 11 words", iota(10), 641, Representation::SortedList},
      {"one member, one word", {0}, 1, Representation::Bitset},
      {"top bit of the last word", {63, 127}, 128, Representation::Bitset},
  };
  for (const Case& c : cases) {
    const CandidateScope scope =
        CandidateScope::from_sorted_ids(corpus_id("c"), 3, c.ids, c.universe);
    EXPECT_EQ(scope.representation(), c.representation) << c.name;
    EXPECT_EQ(scope.count(), c.ids.size()) << c.name;
    EXPECT_EQ(members(scope), c.ids) << c.name;
    EXPECT_EQ(scope.corpus_id().as_str(), "c");
    EXPECT_EQ(scope.generation(), 3u);
  }
}

TEST(CandidateScopeTest, IteratesAndTestsMembershipInBothRepresentations) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937_64 random(20261212);
  for (int round = 0; round < 400; ++round) {
    const uint64_t universe = random() % 700;
    // Each ID is kept when random() % 4 < density, so density 0 keeps none and 4 keeps every ID.
    const uint64_t density = random() % 5;  // from no members to most IDs
    std::vector<uint64_t> ids;
    for (uint64_t id = 0; id < universe; ++id) {
      if (random() % 4 < density)
        ids.push_back(id);
    }
    const CandidateScope scope = CandidateScope::from_sorted_ids(corpus_id("c"), 0, ids, universe);
    ASSERT_EQ(members(scope), ids) << "round " << round;
    // Probing past the universe checks that IDs beyond the bitset are never reported as members.
    for (uint64_t id = 0; id < universe + 70; ++id) {
      const bool expected = std::binary_search(ids.begin(), ids.end(), id);
      ASSERT_EQ(scope.contains(id), expected) << "round " << round << " id " << id;
    }
  }
}

// A corpus whose live and superseded rows interleave and whose identity
// order differs from its ID order:
//   ID 0 z/k (lang en)   IDs 1, 2 superseded   ID 3 a/k0 (lang en)
//   ID 4 a/k1 (lang de)  ID 5 a/k2 (n 5)       ID 6 b/k9 (lang en)
class CorpusScopeTest : public ::testing::Test {
 protected:
  // Upserting record b a second time replaces its chunks, which supersedes IDs 1 and 2; four
  // upserts leave generation 4.
  void SetUp() override {
    upsert("z", {{"k", lang("en")}});
    upsert("b", {{"k0", lang("en")}, {"k1", lang("en")}});
    MetadataMap number;
    number.insert_or_assign("n", MetadataValue::integer(5));
    upsert("a", {{"k0", lang("en")}, {"k1", lang("de")}, {"k2", number}});
    upsert("b", {{"k9", lang("en")}});
    ASSERT_EQ(corpus_.generation(), 4u);
  }

  static MetadataMap lang(const char* value) {
    MetadataMap metadata;
    metadata.insert_or_assign("lang", MetadataValue::string(value));
    return metadata;
  }

  void upsert(std::string_view record, std::vector<std::pair<const char*, MetadataMap>> keys) {
    std::vector<CorpusChunkInput> chunks;
    for (auto& [key, metadata] : keys) {
      // The chunk text is the key itself, which later lets a row's text be checked against its
      // key.
      chunks.push_back({ChunkKey::create(key).value(), key, std::move(metadata)});
    }
    Record value{RecordId::create(record).value(), RecordType::create("Doc").value(), {}, {}};
    // A failed ASSERT here returns only from this helper, so SetUp goes on to its generation
    // check.
    ASSERT_TRUE(corpus_.upsert(std::move(value), {}, std::move(chunks)));
  }

  // A scope of the current generation, members unchecked.
  CandidateScope raw_scope(std::vector<uint64_t> ids) const {
    // Skips the liveness checks of candidate_scope, so scopes can hold superseded or unknown IDs.
    return CandidateScope::from_sorted_ids(corpus_.corpus_id(), corpus_.generation(), ids,
                                           corpus_.chunk_id_universe());
  }

  std::string scope_error(std::vector<uint64_t> ids) const {
    auto scope = corpus_.candidate_scope(ids);
    // An empty string means the scope was built.
    return scope ? "" : scope.error().display();
  }

  static std::vector<std::string> texts(const std::vector<ChunkIdentity>& identities) {
    std::vector<std::string> out;
    for (const ChunkIdentity& id : identities) {
      // Renders each identity as record/key for easy comparison.
      out.push_back(id.record_id.as_str() + "/" + id.chunk_key.as_str());
    }
    return out;
  }

  CorpusIndex corpus_{corpus_id("c")};
};

TEST_F(CorpusScopeTest, BuildsFromAnyCollectionOfLiveIds) {
  // Input need not be sorted or unique: 5, 3, 5 gives the scope {3, 5}.
  const std::vector<uint64_t> ids = {5, 3, 5};
  auto scope = corpus_.candidate_scope(ids);
  ASSERT_TRUE(scope.has_value()) << scope.error().display();
  EXPECT_EQ(*scope, raw_scope({3, 5}));
  EXPECT_EQ(scope->generation(), 4u);

  auto empty = corpus_.candidate_scope({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_EQ(empty->representation(), Representation::SortedList);
}

TEST_F(CorpusScopeTest, RefusesTheSmallestIdThatIsNotLive) {
  // IDs beyond the last assigned ID 6 are unavailable, IDs 1 and 2 are superseded, and in {99, 4,
  // 1} the smallest bad ID 1 is reported rather than the first one listed.
  const std::pair<std::vector<uint64_t>, const char*> cases[] = {
      {{99}, "invalid candidate scope chunk ID 99: the ID is unavailable in this generation"},
      {{7}, "invalid candidate scope chunk ID 7: the ID is unavailable in this generation"},
      {{std::numeric_limits<uint64_t>::max()},
       "invalid candidate scope chunk ID 18446744073709551615: the ID is unavailable in this "
       "generation"},
      {{6, 2},
       "invalid candidate scope chunk ID 2: the ID is deleted or superseded in this "
       "generation"},
      {{99, 4, 1},
       "invalid candidate scope chunk ID 1: the ID is deleted or superseded in this generation"},
  };
  for (const auto& [ids, message] : cases)
    EXPECT_EQ(scope_error(ids), message);

  // A live ID yields its row; ID 4 is a/k1.
  auto row = corpus_.validate_candidate_scope_member(4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->text, "k1");
  EXPECT_EQ((*row)->document_id, "a");
}

TEST_F(CorpusScopeTest, EveryUseRefusesAStaleScope) {
  const CandidateScope old = corpus_.candidate_scope(std::vector<uint64_t>{0, 3}).value();
  const CandidateScope foreign = CandidateScope::from_sorted_ids(corpus_id("d"), 4, {}, 0);
  // Record q has no chunks, so only the generation moves, to 5.
  upsert("q", {});  // advances the generation; 0 and 3 stay live
  const Filter everything = filter::And{};

  const std::pair<const CandidateScope*, const char*> cases[] = {
      {&old,
       "stale candidate scope: expected corpus 'c' generation 5, got corpus 'c' generation 4; "
       "rebuild the scope from the active index"},
      {&foreign,
       "stale candidate scope: expected corpus 'c' generation 5, got corpus 'd' generation 4; "
       "rebuild the scope from the active index"},
  };
  // The check, both filter paths and the identity listing all refuse with the same message, naming
  // both corpus and generation.
  for (const auto& [scope, message] : cases) {
    Status status = corpus_.validate_candidate_scope(*scope);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::StaleCandidateScope);
    EXPECT_EQ(status.error().display(), message);
    EXPECT_EQ(corpus_.filter_candidate_scope(*scope, nullptr).error().display(), message);
    EXPECT_EQ(corpus_.filter_candidate_scope(*scope, &everything).error().display(), message);
    EXPECT_EQ(corpus_.candidate_scope_identities(*scope).error().display(), message);
  }
  // A fresh empty scope passes, so the refusal depends on corpus and generation, not on members.
  EXPECT_TRUE(corpus_.validate_candidate_scope(corpus_.candidate_scope({}).value()));
}

TEST_F(CorpusScopeTest, FiltersMembersByTheirRows) {
  const CandidateScope all = corpus_.candidate_scope(std::vector<uint64_t>{0, 3, 4, 5, 6}).value();
  const Filter english = filter::Equals{"lang", MetadataValue::string("en")};
  // An Or with no branches matches nothing, while the And{} above matches every row.
  const Filter nothing = filter::Or{};
  struct Case {
    const char* name;
    CandidateScope scope;
    const Filter* filter;
    CandidateScope expected;
  };
  const Case cases[] = {
      {"matching rows kept", all, &english, raw_scope({0, 3, 6})},
      {"no match gives an empty scope", all, &nothing, raw_scope({})},
      {"empty scope", raw_scope({}), &english, raw_scope({})},
      // Without a filter the members are not looked at, superseded or not.
      {"no filter copies the scope", raw_scope({1, 3}), nullptr, raw_scope({1, 3})},
  };
  for (const Case& c : cases) {
    auto filtered = corpus_.filter_candidate_scope(c.scope, c.filter);
    ASSERT_TRUE(filtered.has_value()) << c.name << ": " << filtered.error().display();
    EXPECT_EQ(*filtered, c.expected) << c.name;
  }
}

TEST_F(CorpusScopeTest, FilterErrorsAbortTheWholeCall) {
  const Filter english = filter::Equals{"lang", MetadataValue::string("en")};
  // Only a numeric value meets the string bound: row 4 has no "n", row 5 does.
  const Filter bad_range = filter::Range{"n", MetadataValue::string("x"), std::nullopt};
  const std::tuple<std::vector<uint64_t>, const Filter*, const char*> cases[] = {
      {{1, 3},
       &english,
       "invalid candidate scope chunk ID 1: the ID is deleted or superseded in this generation"},
      {{3, 9},
       &english,
       "invalid candidate scope chunk ID 9: the ID is unavailable in this generation"},
      {{4, 5}, &bad_range, "invalid range filter for metadata field 'n'"},
  };
  for (const auto& [ids, filter, message] : cases) {
    auto filtered = corpus_.filter_candidate_scope(raw_scope(ids), filter);
    ASSERT_FALSE(filtered.has_value()) << message;
    EXPECT_EQ(filtered.error().display(), message);
  }
}

TEST_F(CorpusScopeTest, ListsIdentitiesInIdentityOrder) {
  auto identities = corpus_.candidate_scope_identities(raw_scope({0, 3, 6}));
  ASSERT_TRUE(identities.has_value()) << identities.error().display();
  // IDs 0, 3 and 6 come out ordered by record then key, not by chunk ID.
  EXPECT_EQ(texts(*identities), (std::vector<std::string>{"a/k0", "b/k9", "z/k"}));

  auto none = corpus_.candidate_scope_identities(raw_scope({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(CorpusScopeTest, RefusesMembersWithoutAConsistentIdentity) {
  struct Case {
    const char* name;
    void (*damage)(CorpusIndex&);
    std::vector<uint64_t> ids;
    const char* error;
  };
  // Each case breaks a different link between a chunk ID, its identity and its record, and expects
  // the matching message.
  const Case cases[] = {
      {"superseded member",
       [](CorpusIndex&) {},
       {2, 3},
       "invalid candidate scope chunk ID 2: the ID is deleted or superseded in this generation"},
      {"identity removed, row live",
       [](CorpusIndex& c) { c.remove_chunk_identities_for_record(RecordId::create("b").value()); },
       {3, 6},
       "invalid candidate scope chunk ID 6: the stable external identity is unavailable"},
      {"record removed, identity kept",
       [](CorpusIndex& c) { c.mutable_record_store().remove(RecordId::create("z").value()); },
       {0, 3},
       "invalid candidate scope chunk ID 0: the stable external identity is inconsistent"},
  };
  for (const Case& c : cases) {
    // A copy per case keeps each case's damage away from the other cases.
    CorpusIndex corpus = corpus_;
    c.damage(corpus);
    // Built directly so the damaged corpus is checked only when identities are listed.
    const CandidateScope scope = CandidateScope::from_sorted_ids(
        corpus.corpus_id(), corpus.generation(), c.ids, corpus.chunk_id_universe());
    auto identities = corpus.candidate_scope_identities(scope);
    ASSERT_FALSE(identities.has_value()) << c.name;
    EXPECT_EQ(identities.error().display(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orrimund

/*
 * Tests Bm25Index, the keyword index. Chunks are added with text and an active flag, can be
 * deactivated or re-added, and are searched with an optional limit and candidate set or within a
 * CandidateScope. Results are compared bit for bit with ReferenceBm25, which recomputes BM25 with
 * k1 = 1.2 and b = 0.75 over ordered maps. Pruned evaluation is also compared with exhaustive
 * evaluation, including on an index rebuilt through to_persisted and from_persisted. Smaller tests
 * pin re-adding, deactivation, degenerate inputs, ties broken by chunk id, and Bm25HitTopK.
 */
#include "core/keyword/bm25_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/keyword/bm25_payload.h"
#include "core/numbered_name.h"

namespace orrimund {
namespace {

// Adds every chunk as active, under a default HybridConfiguration.
Bm25Index index_of(std::initializer_list<std::pair<uint64_t, const char*>> chunks) {
  Bm25Index index{HybridConfiguration{}};
  for (const auto& [id, text] : chunks)
    index.add_chunk(id, text, true);
  return index;
}

// Keeps the hits' order, so comparisons also check ranking.
std::vector<uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<uint64_t> ids;
  for (const Bm25Hit& hit : hits)
    ids.push_back(hit.chunk_id);
  return ids;
}

// The scoring rules written out plainly over ordered maps, for comparison.
struct ReferenceBm25 {
  // Keeps the tokens of every chunk ever added, including deactivated ones; `active` decides which
  // of them count.
  std::map<uint64_t, std::vector<std::string>> texts;  // tokens of every added chunk
  std::set<uint64_t> active;

  // Recomputes every score from scratch. N and the average length come from active chunks; then,
  // for each distinct query term, it computes idf and adds each matching chunk's contribution.
  std::vector<Bm25Hit> search(const std::string& query, std::optional<size_t> limit,
                              const std::set<uint64_t>* candidates) const {
    std::set<std::string> terms;
    for (auto& t : tokenize(query, {}))
      terms.insert(t);
    // An empty query, or one of punctuation only, leaves no terms after tokenizing; with no active
    // chunks there is nothing to score either.
    if (terms.empty() || active.empty())
      return {};
    uint64_t total = 0;
    for (uint64_t id : active)
      total += texts.at(id).size();
    const float n = static_cast<float>(active.size());
    const float avgdl = static_cast<float>(total) / n;
    // When every active chunk is empty, avgdl is 0 and nothing is returned, so no division by zero
    // occurs.
    if (avgdl == 0.0f)
      return {};
    std::map<uint64_t, float> scores;
    std::map<uint64_t, std::vector<std::string>> matched;
    // The std::set yields terms in sorted order. Scores are therefore summed term by term in that
    // order, and each chunk's matched terms come out sorted; bit-exact equality needs the index to
    // add in the same order.
    for (const std::string& term : terms) {
      uint64_t df = 0;
      for (uint64_t id : active) {
        const auto& tokens = texts.at(id);
        df += std::find(tokens.begin(), tokens.end(), term) != tokens.end();
      }
      if (df == 0)
        continue;
      const float fdf = static_cast<float>(df);
      // idf = ln((N - df + 0.5) / (df + 0.5) + 1). The + 1 keeps it positive even when df = N; for
      // N = df = 2 it is ln 1.2 ≈ 0.182.
      const float idf = std::log(((n - fdf) + 0.5f) / (fdf + 0.5f) + 1.0f);
      for (const auto& [id, tokens] : texts) {
        const auto tf_count = std::count(tokens.begin(), tokens.end(), term);
        if (tf_count == 0 || !active.count(id))
          continue;
        // The candidate filter applies only here, so N, avgdl and df still come from all active
        // chunks, not just the candidates.
        if (candidates && !candidates->count(id))
          continue;
        const float tf = static_cast<float>(tf_count);
        const float dl = static_cast<float>(tokens.size());
        // Per-term weight idf * (k1 + 1) * tf / (k1 * (1 - b + b * dl / avgdl) + tf), with k1 =
        // 1.2 and b = 0.75.
        const float c =
            (idf * ((1.2f + 1.0f) * tf)) / (1.2f * ((1.0f - 0.75f) + 0.75f * (dl / avgdl)) + tf);
        scores[id] = c + scores[id];
        matched[id].push_back(term);
      }
    }
    std::vector<Bm25Hit> hits;
    for (const auto& [id, score] : scores)
      hits.push_back({id, score, matched[id]});
    std::sort(hits.begin(), hits.end(), bm25_hit_before);
    if (limit && hits.size() > *limit)
      hits.resize(*limit);
    return hits;
  }
};

TEST(Bm25IndexTest, AgreesBitForBitWithThePlainRules) {
  // "Alpha" tests the case folding of tokenize, and "beta" appears twice, so it is picked twice as
  // often.
  const char* words[] = {"alpha", "beta", "gamma", "delta", "Alpha", "eps", "zeta", "beta"};
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    Bm25Index index{HybridConfiguration{}};
    ReferenceBm25 reference;
    for (int op = 0; op < 60; ++op) {
      // 60 operations over 25 ids, so chunks are often re-added, deactivated, or deactivated
      // without ever being added.
      const uint64_t id = random() % 25;
      std::string text;
      for (int w = random() % 7; w > 0; --w)
        text += std::string(words[random() % 8]) + " ";
      switch (random() % 5) {
        case 0:  // deactivate, by ID alone or with the text
          // Deactivation by text passes the tokens last added, joined again, and must act exactly
          // like deactivation by id alone.
          if (reference.texts.count(id) && random() % 2) {
            std::string joined;
            for (auto& t : reference.texts[id])
              joined += t + " ";
            index.deactivate_chunk(id, joined);
          } else {
            index.deactivate_chunk(id);
          }
          reference.active.erase(id);
          break;
        default: {
          // One add in four is inactive, and it still replaces the chunk's text.
          const bool active = random() % 4 != 0;
          index.add_chunk(id, text, active);
          reference.texts[id] = tokenize(text, {});
          if (active)
            reference.active.insert(id);
          else
            reference.active.erase(id);
        }
      }
    }
    const std::string queries[] = {"alpha", "beta gamma", "alpha alpha zeta", "nothing",
                                   "delta eps beta"};
    std::set<uint64_t> some;
    std::vector<uint64_t> some_ids;
    // Ids 0, 3, ..., 24, nine in all, given to the index as a ChunkIdSet and to the reference as a
    // std::set.
    for (uint64_t id = 0; id < 25; id += 3)
      some.insert(id), some_ids.push_back(id);
    const ChunkIdSet candidates(some_ids);
    for (const std::string& query : queries) {
      for (std::optional<size_t> limit :
           {std::optional<size_t>(), std::optional<size_t>(1), std::optional<size_t>(4)}) {
        // Whole hit vectors are compared: ids, scores and matched terms, in order.
        EXPECT_EQ(index.search_with_limit(query, limit, nullptr),
                  reference.search(query, limit, nullptr))
            << query;
        EXPECT_EQ(index.search_with_limit(query, limit, &candidates),
                  reference.search(query, limit, &some))
            << query;
      }
    }
  }
}

// Many chunks against few hits kept, queries of more than 32 distinct terms,
// repeated texts (equal scores at the cut) and chunk IDs in shuffled order.
TEST(Bm25IndexTest, LargeIndexesAndLongQueriesAgreeWithThePlainRules) {
  std::mt19937 random(5);
  std::vector<std::string> words;
  for (int w = 0; w < 80; ++w)
    words.push_back(test_support::numbered_name("w", w));
  // 300 ids, 0 to 897 in steps of 3, shuffled so chunks arrive out of id order.
  std::vector<uint64_t> ids(300);
  for (uint64_t id = 0; id < ids.size(); ++id)
    ids[id] = id * 3;
  std::shuffle(ids.begin(), ids.end(), random);
  Bm25Index index{HybridConfiguration{}};
  ReferenceBm25 reference;
  std::string previous = "w1 w2";
  for (uint64_t id : ids) {
    std::string text = previous;
    if (random() % 4 != 0) {
      text.clear();
      for (int n = 1 + random() % 12; n > 0; --n) {
        // Low word numbers are common, high ones rare.
        const size_t w = std::min<size_t>(random() % 80, random() % 80);
        text += words[w] + " ";
      }
    }
    index.add_chunk(id, text, true);
    reference.texts[id] = tokenize(text, {});
    reference.active.insert(id);
    previous = text;
  }
  // queries[2] holds all 80 words and queries[3] the 40 odd ones, so both exceed 32 distinct
  // terms.
  std::vector<std::string> queries = {"w0 w1 w2 w3", "w0", "", ""};
  for (int w = 0; w < 80; ++w) {
    queries[2] += words[w] + " ";
    if (w % 2 == 1)
      queries[3] += words[w] + " ";
  }
  for (const std::string& query : queries) {
    for (std::optional<size_t> limit : {std::optional<size_t>(), std::optional<size_t>(1),
                                        std::optional<size_t>(10), std::optional<size_t>(100)}) {
      EXPECT_EQ(index.search_with_limit(query, limit, nullptr),
                reference.search(query, limit, nullptr))
          << query << " limit " << limit.value_or(0);
    }
  }
}

// Pruned evaluation skips chunks by score bounds; whatever it skips, its
// hits must be the full evaluation's: scores, matched terms, ties at the cut,
// under deletes, re-added chunks, candidate sets and scopes, and in an index
// rebuilt from its stored form.
TEST(Bm25IndexTest, PrunedSearchGivesTheFullEvaluationsHits) {
  std::mt19937 random(17);
  std::vector<std::string> words;
  for (int w = 0; w < 60; ++w)
    words.push_back(test_support::numbered_name("w", w));
  const auto random_text = [&] {
    std::string text;
    for (int n = 1 + random() % 14; n > 0; --n) {
      // Skewed: a few words are in most chunks, so their postings span many
      // blocks, while most words are rare.
      const size_t w = std::min<size_t>({random() % 60, random() % 60, random() % 60});
      text += words[w] + " ";
    }
    return text;
  };
  constexpr uint64_t kChunks = 3000;
  Bm25Index index{HybridConfiguration{}};
  std::string previous = random_text();
  for (uint64_t id = 0; id < kChunks; ++id) {
    // Repeated texts score equally, so the cut often falls inside a tie.
    if (random() % 3 != 0)
      previous = random_text();
    // One chunk in ten starts inactive.
    index.add_chunk(id, previous, random() % 10 != 0);
  }
  for (int change = 0; change < 200; ++change) {
    const uint64_t id = random() % kChunks;
    if (random() % 2)
      index.deactivate_chunk(id);
    else
      index.add_chunk(id, random_text(), true);  // postings inserted mid-list
  }
  // Rebuilt from the persisted form; pruned search on it must match exhaustive search on the
  // original.
  const Bm25Index loaded = from_persisted(HybridConfiguration{}, to_persisted(index)).value();

  std::vector<uint64_t> some_ids;
  for (uint64_t id = 0; id < kChunks; ++id) {
    if (random() % 5 == 0)
      some_ids.push_back(id);
  }
  const ChunkIdSet some(some_ids);
  // The scope holds the same sorted ids as `some`, with kChunks as the total.
  const CandidateScope scope =
      CandidateScope::from_sorted_ids(CorpusId::create("c").value(), 0, some_ids, kChunks);

  for (int q = 0; q < 60; ++q) {
    std::string query;
    for (int n = 1 + random() % 5; n > 0; --n)
      query += words[random() % 60] + " ";
    // Limit 0 must give nothing, and 5000 exceeds the chunk count, so nothing is cut.
    for (const size_t limit : {0, 1, 2, 10, 100, 5000}) {
      for (const ChunkIdSet* candidates : {static_cast<const ChunkIdSet*>(nullptr), &some}) {
        const std::vector<Bm25Hit> full =
            index.search_with_limit(query, limit, candidates, Bm25Evaluation::kExhaustive);
        EXPECT_EQ(index.search_with_limit(query, limit, candidates, Bm25Evaluation::kPruned), full)
            << query << " limit " << limit;
        EXPECT_EQ(loaded.search_with_limit(query, limit, candidates, Bm25Evaluation::kPruned), full)
            << query << " limit " << limit << " loaded";
        // The default evaluation must give the same hits too.
        EXPECT_EQ(index.search_with_limit(query, limit, candidates), full);
      }
      EXPECT_EQ(index.search_top_k_in_scope(query, limit, scope, Bm25Evaluation::kPruned),
                index.search_top_k_in_scope(query, limit, scope, Bm25Evaluation::kExhaustive))
          << query << " limit " << limit << " scope";
    }
  }
}

TEST(Bm25IndexTest, RepeatedQueryWordsCountOnceAndMatchedTermsAreSorted) {
  const Bm25Index index = index_of({{0, "cat dog"}, {1, "dog bird cat"}, {2, "fish"}});
  EXPECT_EQ(index.search_with_limit("cat cat", std::nullopt, nullptr),
            index.search_with_limit("cat", std::nullopt, nullptr));
  // Uppercase query words match lowercase text, and matched terms are reported lowercase and
  // sorted.
  const auto hits = index.search_with_limit("Dog CAT cat", std::nullopt, nullptr);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].matched_terms, (std::vector<std::string>{"cat", "dog"}));
}

TEST(Bm25IndexTest, ReaddingReplacesPostingsAndDropsUnusedTerms) {
  Bm25Index index = index_of({{0, "unique shared"}, {1, "shared shared"}});
  // Re-adding chunk 0 replaces its postings. "unique" was only in chunk 0, so the term disappears.
  // Lengths are now 3 + 2 = 5, and "shared" has a df of 2, counted once per chunk although chunk 1
  // holds it twice.
  index.add_chunk(0, "shared words here", true);
  EXPECT_FALSE(index.term("unique").has_value());
  EXPECT_EQ(index.chunk_length(0), 3u);
  EXPECT_EQ(index.active_total_length(), 5u);
  EXPECT_EQ(index.term("shared")->active_document_frequency, 2u);
  EXPECT_TRUE(index.search_with_limit("unique", std::nullopt, nullptr).empty());
}

TEST(Bm25IndexTest, DeactivationKeepsPostingsButStopsScoring) {
  for (bool with_text : {false, true}) {
    Bm25Index index = index_of({{0, "red apple"}, {1, "red car"}});
    // The second pass checks that deactivating again changes nothing.
    for (int twice = 0; twice < 2; ++twice) {
      if (with_text)
        index.deactivate_chunk(0, "red apple");
      else
        index.deactivate_chunk(0);
      EXPECT_EQ(index.active_chunk_count(), 1u);
      EXPECT_EQ(index.active_total_length(), 2u);
      EXPECT_EQ(index.term("red")->active_document_frequency, 1u);
      // The inactive chunk's posting for "apple" stays.
      EXPECT_EQ(index.term("apple")->postings.size(), 1u);
      EXPECT_EQ(ids_of(index.search_with_limit("red apple", std::nullopt, nullptr)),
                std::vector<uint64_t>{1});
    }
  }
}

TEST(Bm25IndexTest, DegenerateCasesGiveNoHits) {
  // "..." and "" both tokenize to nothing, so the total length is 0.
  const Bm25Index empty_texts = index_of({{0, "..."}, {1, ""}});
  EXPECT_TRUE(empty_texts.search_with_limit("anything", std::nullopt, nullptr).empty());
  const Bm25Index index = index_of({{0, "word"}});
  const ChunkIdSet none;
  EXPECT_TRUE(index.search_with_limit("word", std::nullopt, &none).empty());
  EXPECT_TRUE(index.search_with_limit("word", 0, nullptr).empty());
  EXPECT_TRUE(index.search_with_limit("!!", std::nullopt, nullptr).empty());
  Bm25Index inactive{HybridConfiguration{}};
  inactive.add_chunk(0, "word", false);
  EXPECT_TRUE(inactive.search_with_limit("word", std::nullopt, nullptr).empty());
}

TEST(Bm25IndexTest, TiesGoToTheSmallerChunkIdAlsoAtTheCut) {
  // Chunks 3 and 7 score equally. The smaller id comes first and alone survives limit 1, although
  // 7 was added earlier.
  const Bm25Index index = index_of({{7, "same text"}, {3, "same text"}, {5, "other"}});
  EXPECT_EQ(ids_of(index.search_with_limit("same", std::nullopt, nullptr)),
            (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(ids_of(index.search_with_limit("same", 1, nullptr)), std::vector<uint64_t>{3});
  // Among many hits, with the larger ID scored first (through an earlier
  // query term).
  Bm25Index many = index_of({{9, "a"}, {3, "b"}});
  for (uint64_t id = 10; id < 18; ++id)
    many.add_chunk(id, "c", true);
  EXPECT_EQ(ids_of(many.search_with_limit("a b c", 1, nullptr)), std::vector<uint64_t>{3});
}

TEST(Bm25IndexTest, ATermInEveryChunkStillScoresPositive) {
  const Bm25Index index = index_of({{0, "common"}, {1, "common"}});
  const float n = 2.0f;
  // Here df = N = 2, so idf = ln(0.5 / 2.5 + 1) = ln 1.2. With tf = 1 and dl = avgdl = 1 the
  // length factor is 1.
  const float idf = std::log(((n - n) + 0.5f) / (n + 0.5f) + 1.0f);
  const float expected =
      (idf * ((1.2f + 1.0f) * 1.0f)) / (1.2f * ((1.0f - 0.75f) + 0.75f * (1.0f / 1.0f)) + 1.0f);
  const auto hits = index.search_with_limit("common", std::nullopt, nullptr);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_GT(hits[0].score, 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(hits[0].score), std::bit_cast<uint32_t>(expected));
}

TEST(Bm25IndexTest, ScopeSearchKeepsMembersOnly) {
  // Chunk 1 lies outside the scope. Chunk 2 ("x x", tf 2) outranks chunk 0 ("x y", tf 1), both of
  // length 2.
  const Bm25Index index = index_of({{0, "x y"}, {1, "x"}, {2, "x x"}});
  const uint64_t members[] = {0, 2};
  const CandidateScope scope =
      CandidateScope::from_sorted_ids(CorpusId::create("c").value(), 0, members, 3);
  EXPECT_EQ(ids_of(index.search_top_k_in_scope("x", 10, scope)), (std::vector<uint64_t>{2, 0}));
  EXPECT_TRUE(index.search_top_k_in_scope("x", 0, scope).empty());
}

TEST(Bm25IndexTest, TopKKeepsTheBestHits) {
  // Capacity 2: ids 2 and 9 tie at 3.0 and are kept over 2.0 and 1.0. The result is sorted again
  // with bm25_hit_before, so the check does not rely on the order into_sorted_vec returns.
  Bm25HitTopK top(2);
  for (const auto& [id, score] :
       std::vector<std::pair<uint64_t, float>>{{4, 1.0f}, {2, 3.0f}, {9, 3.0f}, {1, 2.0f}}) {
    top.push({id, score, {}});
  }
  std::vector<Bm25Hit> kept = std::move(top).into_sorted_vec();
  std::sort(kept.begin(), kept.end(), bm25_hit_before);
  EXPECT_EQ(ids_of(kept), (std::vector<uint64_t>{2, 9}));
  // A capacity of 0 keeps nothing.
  Bm25HitTopK none(0);
  none.push({1, 1.0f, {}});
  EXPECT_TRUE(std::move(none).into_sorted_vec().empty());
}

}  // namespace
}  // namespace orrimund

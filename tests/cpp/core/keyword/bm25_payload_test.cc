/*
 * Tests how the keyword index moves between its live form (Bm25Index), its persisted form
 * (PersistedBm25Index) and bm25 file bytes. Three helpers supply the inputs: sample_index builds
 * an index with awkward chunks, bm25_file writes payload bytes record by record in any order, and
 * state_of builds a persisted state through the Builder. Each test runs the writer, reader,
 * builder, loader and direct canonical path on the same input and compares their results. The
 * tests cover sorting and last-repeat-wins on read, the exact error message and order for each
 * fault, and identical search results after a reload.
 */
#include "core/keyword/bm25_payload.h"

#include <gtest/gtest.h>

#include <random>

#include "core/payload_bytes.h"

namespace orrimund {
namespace {

using test_support::PayloadBytes;
using Posting = PersistedBm25Index::Posting;
using ChunkLength = PersistedBm25Index::ChunkLength;

// Re-added, inactive, deactivated and token-less chunks, non-ASCII terms.
Bm25Index sample_index() {
  // Chunk IDs reach the index out of order, and each chunk exercises a different edge case that
  // the later tests depend on.
  Bm25Index index{HybridConfiguration{}};
  index.add_chunk(0, "the cat sat on the mat", true);
  index.add_chunk(1, "a dog chased the cat", true);
  index.add_chunk(2, "dogs and cats, cats and dogs", true);
  // "..." yields no tokens, so chunk 3 stays active but is stored with length zero.
  index.add_chunk(3, "...", true);
  // The false argument adds chunk 4 as inactive, so it keeps a posting for "cat" but is left out
  // of the active set.
  index.add_chunk(4, "a hidden cat", false);
  index.add_chunk(5, "old words", true);
  // Re-adding chunk 5 replaces its first text, which is why its stored length is 4, the token
  // count of "the cat came back".
  index.add_chunk(5, "the cat came back", true);
  index.add_chunk(7, "Über straße café", true);
  index.add_chunk(6, "deleted cat mat", true);
  // Chunk 6 keeps its postings and length after deactivation, but it leaves the active set.
  index.deactivate_chunk(6);
  return index;
}

// Frequencies are u64 so that state_of can give the builder values beyond u32, while bm25_file
// narrows them with a cast.
struct TermRecord {
  std::string text;
  std::vector<std::pair<uint64_t, uint64_t>> postings;  // (chunk ID, frequency)
};

// A bm25.bin with the records as given, in the order given.
std::string bm25_file(const std::vector<TermRecord>& terms,
                      const std::vector<std::pair<uint64_t, uint32_t>>& lengths,
                      const std::vector<uint64_t>& active) {
  PayloadBytes bytes;
  // The layout is the magic "OMBM", version 1 and the term count; then, for each term, its string,
  // posting count and (u64 chunk ID, u32 frequency) pairs; then the counted (u64 ID, u32 length)
  // pairs; then the counted u64 active IDs.
  bytes.raw("OMBM").u32(1).u32(static_cast<uint32_t>(terms.size()));
  for (const TermRecord& term : terms) {
    bytes.str(term.text).u32(static_cast<uint32_t>(term.postings.size()));
    for (const auto& [chunk_id, frequency] : term.postings)
      bytes.u64(chunk_id).u32(static_cast<uint32_t>(frequency));
  }
  bytes.u32(static_cast<uint32_t>(lengths.size()));
  for (const auto& [chunk_id, length] : lengths)
    bytes.u64(chunk_id).u32(length);
  bytes.u32(static_cast<uint32_t>(active.size()));
  for (const uint64_t chunk_id : active)
    bytes.u64(chunk_id);
  return bytes.data;
}

// A state built record by record, without reading a file.
PersistedBm25Index state_of(const std::vector<TermRecord>& terms,
                            const std::vector<std::pair<uint64_t, uint64_t>>& lengths,
                            const std::vector<uint64_t>& active) {
  // Records are passed to the builder exactly as given, so the tests can compare what the builder
  // makes of repeats and disorder with what the reader makes of them.
  PersistedBm25Index::Builder builder;
  for (const TermRecord& term : terms) {
    builder.begin_term(term.text);
    for (const auto& [chunk_id, frequency] : term.postings)
      builder.add_posting(chunk_id, frequency);
  }
  for (const auto& [chunk_id, length] : lengths)
    builder.add_chunk_length(chunk_id, length);
  for (const uint64_t chunk_id : active)
    builder.add_active_chunk(chunk_id);
  return std::move(builder).build();
}

// Success turns into "ok", so each case compares one string, whether or not an error is expected.
std::string message_of(const Status& status) {
  return status ? "ok" : status.error().display();
}

// The test checks three levels: the bytes read back to an equal state, the reloaded live index
// persists to that same state, and searches agree for 8 queries, 3 limits and 2 candidate sets,
// which is 48 comparisons.
TEST(Bm25PayloadTest, LoadedIndexScoresExactlyLikeTheSavedOne) {
  const Bm25Index index = sample_index();
  const PersistedBm25Index persisted = to_persisted(index);
  const PersistedBm25Index read = from_payload_bytes(to_payload_bytes(persisted).value()).value();
  EXPECT_EQ(read, persisted);
  const Bm25Index loaded = from_persisted(HybridConfiguration{}, read).value();
  EXPECT_EQ(to_persisted(loaded), persisted);
  EXPECT_EQ(loaded.active_chunk_count(), index.active_chunk_count());
  EXPECT_EQ(loaded.active_total_length(), index.active_total_length());
  for (const char* term : {"cat", "dogs", "straße", "the"}) {
    EXPECT_EQ(loaded.term(term)->postings, index.term(term)->postings) << term;
    EXPECT_EQ(loaded.term(term)->active_document_frequency,
              index.term(term)->active_document_frequency)
        << term;
  }

  // The candidate set mixes live chunks 1 and 2 with the inactive chunk 4 and the deactivated
  // chunk 6.
  const std::vector<uint64_t> some_ids = {1, 2, 4, 6};
  const ChunkIdSet some(some_ids);
  for (const char* query :
       {"cat", "the cat", "dogs", "dog cats", "STRASSE straße", "Café", "mat hidden", "nothing"}) {
    for (const std::optional<size_t> limit :
         {std::optional<size_t>(), std::optional<size_t>(1), std::optional<size_t>(3)}) {
      for (const ChunkIdSet* candidates : {static_cast<const ChunkIdSet*>(nullptr), &some}) {
        EXPECT_EQ(loaded.search_with_limit(query, limit, candidates),
                  index.search_with_limit(query, limit, candidates))
            << query;
      }
    }
  }
}

// Inactive chunks keep their lengths, so all eight IDs 0 to 7 have a length even though only six
// of them are active.
TEST(Bm25PayloadTest, PersistedStateKeepsInactiveChunksAndZeroLengths) {
  const PersistedBm25Index persisted = to_persisted(sample_index());
  EXPECT_EQ(
      std::vector<uint64_t>(persisted.active_chunks().begin(), persisted.active_chunks().end()),
      (std::vector<uint64_t>{0, 1, 2, 3, 5, 7}));
  EXPECT_EQ(persisted.chunk_lengths().size(), 8u);
  EXPECT_EQ(persisted.chunk_length(3), 0u);
  EXPECT_EQ(persisted.chunk_length(5), 4u);
  // A strictly ascending check also proves that no term is stored twice.
  for (size_t i = 1; i < persisted.term_count(); ++i)
    EXPECT_LT(persisted.term(i - 1), persisted.term(i));
  for (size_t i = 0; i < persisted.term_count(); ++i) {
    if (persisted.term(i) != "cat")
      continue;
    // "cat" lists the inactive chunk 4 and the deactivated chunk 6 but not chunk 2, whose text has
    // only "cats".
    const auto postings = persisted.postings(i);
    EXPECT_EQ(std::vector<Posting>(postings.begin(), postings.end()),
              (std::vector<Posting>{{0, 1}, {1, 1}, {4, 1}, {5, 1}, {6, 1}}));
  }
}

TEST(Bm25PayloadTest, EmptyIndexIsTwentyBytes) {
  const PersistedBm25Index empty = to_persisted(Bm25Index{HybridConfiguration{}});
  const std::string bytes = to_payload_bytes(empty).value();
  // The expected bytes are a 4-byte magic plus four u32 fields: the version, then zero counts for
  // terms, lengths and active chunks, 20 bytes in all.
  EXPECT_EQ(bytes, PayloadBytes().raw("OMBM").u32(1).u32(0).u32(0).u32(0).data);
  EXPECT_EQ(from_payload_bytes(bytes).value(), empty);
}

TEST(Bm25PayloadTest, WritesTermsLengthsAndActiveChunksInOrder) {
  // "über" comes after "cat" in byte order, and its posting for chunk 8 follows the two postings
  // of "cat".
  const PersistedBm25Index state =
      state_of({{"cat", {{3, 2}, {8, 1}}}, {"\u00fcber", {{8, 1}}}}, {{3, 5}, {8, 2}}, {8});
  const std::string expected = PayloadBytes()
                                   .raw("OMBM")
                                   .u32(1)
                                   .u32(2)
                                   .str("cat")
                                   .u32(2)
                                   .u64(3)
                                   .u32(2)
                                   .u64(8)
                                   .u32(1)
                                   .str("\u00fcber")
                                   .u32(1)
                                   .u64(8)
                                   .u32(1)
                                   .u32(2)
                                   .u64(3)
                                   .u32(5)
                                   .u64(8)
                                   .u32(2)
                                   .u32(1)
                                   .u64(8)
                                   .data;
  EXPECT_EQ(to_payload_bytes(state).value(), expected);
}

// The file repeats "dog", repeats chunk 9 inside the second "dog" record, repeats length 9 and
// repeats active ID 9. In every case the last occurrence is kept and the result is sorted, so
// "dog" becomes {(2,7),(9,1)} and chunk 9 gets length 5.
TEST(Bm25PayloadTest, ReaderOrdersRecordsAndTheLastRepeatWins) {
  const std::string unordered = bm25_file({{"dog", {{5, 1}, {2, 3}, {5, 4}}},
                                           {"cat", {{4, 1}, {1, 1}}},
                                           {"dog", {{9, 2}, {2, 7}, {9, 1}}}},
                                          {{9, 4}, {1, 2}, {4, 1}, {2, 3}, {9, 5}}, {9, 1, 9});
  const PersistedBm25Index expected =
      state_of({{"cat", {{1, 1}, {4, 1}}}, {"dog", {{2, 7}, {9, 1}}}},
               {{1, 2}, {2, 3}, {4, 1}, {9, 5}}, {1, 9});
  const PersistedBm25Index read = from_payload_bytes(unordered).value();
  EXPECT_EQ(read, expected);
  // After sorting, "dog" sits at index 1 even though the file wrote it first.
  EXPECT_EQ(read.term(1), "dog");
  // Writing the read state out again gives canonical bytes that read back to the same state.
  EXPECT_EQ(from_payload_bytes(to_payload_bytes(read).value()).value(), expected);
  // Only the records kept are validated: a faulty one that a later one
  // replaces does no harm.
  EXPECT_EQ(from_payload_bytes(bm25_file({{"dog", {{5, 0}, {7, 1}}}, {"dog", {{2, 1}}}},
                                         {{2, 3}, {5, 1}, {5, 2}}, {2}))
                .value(),
            state_of({{"dog", {{2, 1}}}}, {{2, 3}, {5, 2}}, {2}));
}

// The expected state shows that postings end up sorted by chunk ID with the last repeat winning:
// term b goes from (3,1),(1,2),(3,5) to (1,2),(3,5).
TEST(Bm25PayloadTest, BuilderTakesPostingListsLikeSinglePostings) {
  // Lists in order, out of order within a list, and out of order across the
  // lists of one term.
  const std::vector<std::vector<std::pair<uint64_t, uint32_t>>> terms[] = {
      {{{1, 1}, {3, 2}}, {}, {{4, 1}}},
      {{{3, 1}, {1, 2}, {3, 5}}},
      {{{5, 1}, {6, 1}}, {{2, 7}, {5, 3}}},
  };
  PersistedBm25Index::Builder singly, listed;
  for (size_t t = 0; t < std::size(terms); ++t) {
    // The three terms are named "a", "b" and "c".
    const std::string text(1, static_cast<char>('a' + t));
    singly.begin_term(text);
    listed.begin_term(text);
    for (const auto& list : terms[t]) {
      std::vector<uint64_t> chunk_ids;
      std::vector<uint32_t> frequencies;
      for (const auto& [chunk_id, frequency] : list) {
        singly.add_posting(chunk_id, frequency);
        chunk_ids.push_back(chunk_id);
        frequencies.push_back(frequency);
      }
      // add_postings takes parallel vectors of chunk IDs and frequencies, including the empty list
      // given for term a.
      listed.add_postings(chunk_ids, frequencies);
    }
  }
  const PersistedBm25Index built = std::move(listed).build();
  EXPECT_EQ(built, std::move(singly).build());
  EXPECT_EQ(built, state_of({{"a", {{1, 1}, {3, 2}, {4, 1}}},
                             {"b", {{1, 2}, {3, 5}}},
                             {"c", {{2, 7}, {5, 3}, {6, 1}}}},
                            {}, {}));
}

// Every case must be refused both by from_payload_bytes, with its message behind "invalid index
// format: ", and by the canonical direct path.
TEST(Bm25PayloadTest, RefusesMalformedFiles) {
  const std::string good = to_payload_bytes(to_persisted(sample_index())).value();
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The validation cases also fix the order of the checks: active chunks are checked before any
  // term (chunk 9 is reported instead of cat's zero frequency), and terms are checked one by one
  // (b's zero frequency comes before c's missing chunk 5).
  const Case cases[] = {
      {"", "bm25 file ended unexpectedly"},
      {"OMB", "bm25 file ended unexpectedly"},
      {"OMBM", "bm25 file ended unexpectedly"},
      {PayloadBytes().raw("OMBX").u32(1).u32(0).u32(0).u32(0).data, "bm25 file has invalid magic"},
      {PayloadBytes().raw("OMBM").u32(2).u32(0).u32(0).u32(0).data,
       "unsupported bm25 file version 2"},
      {PayloadBytes().raw("OMBM").u32(1).u8(0).data, "bm25 file ended unexpectedly"},
      {good + "x", "bm25 file has 1 trailing bytes"},
      // Counts larger than the data hold.
      {PayloadBytes().raw("OMBM").u32(1).u32(UINT32_MAX).data, "bm25 file ended unexpectedly"},
      {PayloadBytes().raw("OMBM").u32(1).u32(1).str("cat").u32(UINT32_MAX).u64(1).u32(1).data,
       "bm25 file ended unexpectedly"},
      {PayloadBytes().raw("OMBM").u32(1).u32(0).u32(UINT32_MAX).u32(0).data,
       "bm25 file ended unexpectedly"},
      {PayloadBytes().raw("OMBM").u32(1).u32(0).u32(0).u32(UINT32_MAX).u64(0).data,
       "bm25 file ended unexpectedly"},
      {PayloadBytes().raw("OMBM").u32(1).u32(1).u32(100).raw("cat").data,
       "bm25 file ended unexpectedly"},
      {bm25_file({{"\xff", {{1, 1}}}}, {{1, 1}}, {}),
       "invalid UTF-8 string in bm25 file: invalid byte sequence at offset 0"},
      // Validation, in its order.
      {bm25_file({{"cat", {{4, 0}}}}, {{4, 2}}, {4}),
       "bm25 term 'cat' has zero frequency for chunk 4"},
      {bm25_file({}, {{1, 1}}, {1, 9}), "bm25 active chunk 9 has no stored chunk length"},
      {bm25_file({{"cat", {{4, 0}}}}, {{4, 2}}, {9}),
       "bm25 active chunk 9 has no stored chunk length"},
      {bm25_file({{"cat", {{4, 1}, {7, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'cat' references missing chunk 7"},
      {bm25_file({{"", {{4, 1}}}}, {{4, 2}}, {}), "bm25 term cannot be empty"},
      {bm25_file({{"a", {{4, 1}}}, {"b", {{4, 0}}}, {"c", {{5, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'b' has zero frequency for chunk 4"},
      // Chunk IDs far above the lengths, and lengths too sparse for a table.
      {bm25_file({{"cat", {{4, 1}, {uint64_t{1} << 40, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'cat' references missing chunk 1099511627776"},
      {bm25_file({{"cat", {{5, 1}}}}, {{uint64_t{1} << 40, 2}}, {}),
       "bm25 term 'cat' references missing chunk 5"},
      {bm25_file({}, {{4, 2}}, {uint64_t{1} << 40}),
       "bm25 active chunk 1099511627776 has no stored chunk length"},
  };
  // Each case is run through both readers.
  for (const Case& c : cases) {
    const auto read = from_payload_bytes(c.bytes);
    EXPECT_EQ(read ? "read" : read.error().display(), "invalid index format: " + c.message);
    EXPECT_FALSE(from_canonical_payload_bytes(HybridConfiguration{}, c.bytes)) << c.message;
  }
}

// The paths that skip the stored form must give exactly what the stored
// form gives, and leave every file they do not expect to it.
TEST(Bm25PayloadTest, DirectPathsMatchTheStoredForm) {
  // The second index is empty, so the direct paths are also checked with no terms, lengths or
  // active chunks.
  for (const Bm25Index& index : {sample_index(), Bm25Index{HybridConfiguration{}}}) {
    const std::string bytes = to_payload_bytes(index).value();
    // Writing a live index directly must give the same bytes as writing it through its persisted
    // state.
    EXPECT_EQ(bytes, to_payload_bytes(to_persisted(index)).value());
    const std::optional<Bm25Index> direct = from_canonical_payload_bytes({}, bytes);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(to_persisted(*direct), to_persisted(index));
    EXPECT_EQ(direct->active_chunk_count(), index.active_chunk_count());
    EXPECT_EQ(direct->active_total_length(), index.active_total_length());
    for (const char* term : {"cat", "dogs", "straße"}) {
      EXPECT_EQ(direct->term(term).has_value(), index.term(term).has_value());
      if (index.term(term)) {
        EXPECT_EQ(direct->term(term)->active_document_frequency,
                  index.term(term)->active_document_frequency);
      }
    }
  }
  // Readable, but not as written: out of order, repeated, or too sparse.
  for (const std::string& bytes :
       {bm25_file({{"dog", {{2, 1}}}, {"cat", {{2, 1}}}}, {{2, 1}}, {2}),
        bm25_file({{"cat", {{4, 1}, {2, 1}}}}, {{2, 1}, {4, 1}}, {}),
        bm25_file({{"cat", {{2, 1}}}}, {{2, 1}, {2, 3}}, {2}), bm25_file({}, {{2, 1}}, {2, 2}),
        bm25_file({{"cat", {{5000, 1}}}}, {{5000, 2}}, {5000})}) {
    // These files are, in order: terms out of order, postings out of order, a repeated length, a
    // repeated active ID, and a lone chunk ID of 5000. The full reader accepts each one while the
    // direct path returns nothing.
    ASSERT_TRUE(from_payload_bytes(bytes).has_value());
    EXPECT_FALSE(from_canonical_payload_bytes({}, bytes));
  }
}

TEST(Bm25PayloadTest, WriterAndLoaderRefuseWhatTheFileCannotHold) {
  struct Case {
    PersistedBm25Index state;
    std::string write_message;  // of to_payload_bytes
    std::string load_message;   // of from_persisted
  };
  // 2^62 is 4611686018427387904, the ID in the expected messages.
  constexpr uint64_t kHugeId = uint64_t{1} << 62;
  // The writer and the loader can differ. A frequency or length of 2^32 cannot be written as u32
  // but loads, and a chunk ID of 2^62 writes but cannot be mapped into the live tables.
  const Case cases[] = {
      {state_of({{"cat", {{4, 0}}}}, {{4, 2}}, {}),
       "bm25 term 'cat' has zero frequency for chunk 4",
       "bm25 term 'cat' has zero frequency for chunk 4"},
      {state_of({}, {}, {3}), "bm25 active chunk 3 has no stored chunk length",
       "bm25 active chunk 3 has no stored chunk length"},
      {state_of({{"cat", {{4, uint64_t{1} << 32}}}}, {{4, 2}}, {4}),
       "bm25 term frequency does not fit in u32", "ok"},
      {state_of({}, {{4, uint64_t{1} << 32}}, {4}), "bm25 chunk length does not fit in u32", "ok"},
      // The live tables are indexed by chunk ID.
      {state_of({{"cat", {{kHugeId, 1}}}}, {{kHugeId, 1}}, {kHugeId}), "ok",
       "bm25 chunk ID 4611686018427387904 is too large to map"},
      // A fault of the state comes before what does not fit or cannot be
      // mapped, wherever it lies.
      {state_of({{"cat", {{4, uint64_t{1} << 32}, {7, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'cat' references missing chunk 7", "bm25 term 'cat' references missing chunk 7"},
      {state_of({{"cat", {{5, 1}}}}, {{kHugeId, 1}}, {}),
       "bm25 term 'cat' references missing chunk 5", "bm25 term 'cat' references missing chunk 5"},
      {state_of({{"cat", {{4, 1}, {kHugeId, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'cat' references missing chunk 4611686018427387904",
       "bm25 term 'cat' references missing chunk 4611686018427387904"},
      {state_of({{"a", {{4, 1}}}, {"", {{4, 1}}}}, {{4, 2}}, {}), "bm25 term cannot be empty",
       "bm25 term cannot be empty"},
      {state_of({{"a", {{4, 0}}}, {"b", {{9, 1}}}}, {{4, 2}}, {}),
       "bm25 term 'a' has zero frequency for chunk 4",
       "bm25 term 'a' has zero frequency for chunk 4"},
  };
  for (const Case& c : cases) {
    const auto written = to_payload_bytes(c.state);
    EXPECT_EQ(written ? "ok" : written.error().display(),
              c.write_message == "ok" ? "ok" : "invalid index format: " + c.write_message);
    const auto loaded = from_persisted(HybridConfiguration{}, c.state);
    EXPECT_EQ(loaded ? "ok" : loaded.error().display(),
              c.load_message == "ok" ? "ok" : "invalid index format: " + c.load_message);
  }
}

// Every case is checked against the chunks in ascending and in shuffled order, and against the
// live index loaded from the state, so the check cannot depend on record order.
TEST(Bm25PayloadTest, StateIsCheckedAgainstTheChunks) {
  // Chunk 1 is deleted; 0 and 2 are live.
  const std::vector<StoredChunk> ascending = {
      {0, "r", "a", {}, false, 1}, {1, "r", "b", {}, true, 1}, {2, "r", "c", {}, false, 1}};
  const std::vector<StoredChunk> shuffled = {ascending[2], ascending[0], ascending[1]};
  struct Case {
    PersistedBm25Index state;
    std::string message;
  };
  const Case cases[] = {
      // A deleted chunk may keep postings and a length; a live one need not be active.
      {state_of({{"b", {{1, 1}}}}, {{0, 1}, {1, 1}, {2, 1}}, {0}), "ok"},
      {state_of({}, {}, {}), "ok"},
      {state_of({}, {{0, 1}, {3, 1}}, {3}), "bm25 active chunk 3 is missing from chunk records"},
      {state_of({}, {{0, 1}, {1, 1}}, {0, 1}), "bm25 active chunk 1 is tombstoned"},
      {state_of({}, {{0, 1}, {5, 1}}, {0}), "bm25 length chunk 5 is missing from chunk records"},
  };
  for (const Case& c : cases) {
    const std::string expected = c.message == "ok" ? "ok" : "invalid index format: " + c.message;
    EXPECT_EQ(message_of(validate_bm25_state_matches_chunks(c.state, ascending)), expected);
    EXPECT_EQ(message_of(validate_bm25_state_matches_chunks(c.state, shuffled)), expected);
    const Bm25Index live = from_persisted(HybridConfiguration{}, c.state).value();
    EXPECT_EQ(message_of(validate_bm25_state_matches_chunks(live, shuffled)), expected);
  }
}

// Chunk 2 has a posting and a length but is not active. It therefore counts toward neither the
// document frequency nor the active total length (2, from chunk 1 alone), and search returns only
// chunk 1.
TEST(Bm25PayloadTest, DeletedChunkKeepsPostingsButIsNeverScored) {
  const std::string bytes = bm25_file({{"cat", {{1, 1}, {2, 1}}}}, {{1, 2}, {2, 2}}, {1});
  const PersistedBm25Index read = from_payload_bytes(bytes).value();
  const Bm25Index loaded = from_persisted(HybridConfiguration{}, read).value();
  const auto hits = loaded.search_with_limit("cat", std::nullopt, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, 1u);
  EXPECT_EQ(loaded.term("cat")->postings.size(), 2u);
  EXPECT_EQ(loaded.term("cat")->active_document_frequency, 1u);
  EXPECT_EQ(loaded.active_total_length(), 2u);
}

TEST(Bm25PayloadTest, TruncatedOrCorruptedFilesFailCleanly) {
  const std::string good = to_payload_bytes(to_persisted(sample_index())).value();
  // Every proper prefix of a valid file, from empty up to one byte short, must be refused.
  for (size_t length = 0; length < good.size(); ++length)
    EXPECT_FALSE(from_payload_bytes(good.substr(0, length)).has_value()) << length;
  // A fixed seed keeps the 3000 rounds of corruption the same on every run.
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Each round overwrites 1 to 3 random bytes with random values; two overwrites may hit the
    // same byte.
    for (int flips = 1 + random() % 3; flips > 0; --flips)
      bytes[random() % bytes.size()] = static_cast<char>(random());
    const auto read = from_payload_bytes(bytes);  // must neither crash nor over-allocate
    // Whenever the direct path accepts corrupted bytes, the full reader must accept them too and
    // produce the same state.
    if (const std::optional<Bm25Index> direct = from_canonical_payload_bytes({}, bytes)) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(to_persisted(*direct), *read);
    }
    if (read) {
      // Whatever reads back is a valid state that writes and reads again.
      EXPECT_TRUE(read->validate().has_value());
      EXPECT_EQ(from_payload_bytes(to_payload_bytes(*read).value()).value(), *read);
    }
  }
}

}  // namespace
}  // namespace orrimund

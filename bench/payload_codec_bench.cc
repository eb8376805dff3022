// Payload codec benchmark: times each step of saving and loading the chunk,
// record and BM25 files of a large synthetic index, without the disk.
//
// Usage: payload_codec_bench [chunks] [runs]   (default 1,000,000 and 3)
//
// Every record has 10 chunks of about 30 words drawn from a 5,000-word
// vocabulary (Zipf-like, so common words have long posting lists), four
// metadata fields per chunk and two record fields. Each step runs `runs`
// times on the same input; the fastest run is reported.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/index/chunk_payload.h"
#include "core/index/record_payload.h"
#include "core/keyword/bm25_index.h"
#include "core/keyword/bm25_payload.h"

namespace {

using namespace orrimund;
using Clock = std::chrono::steady_clock;

// Vocabulary size, mean words per chunk and chunks per record; the record count is chunk_count
// divided by 10, rounded up.
constexpr size_t kVocabulary = 5'000;
constexpr size_t kWordsPerChunk = 30;
constexpr size_t kChunksPerRecord = 10;

// Unwraps a Result or prints its error and exits with status 1, so a failed step ends the run
// instead of timing an error path.
template <typename T>
T must(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().display().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void must(Status status) {
  if (!status) {
    std::fprintf(stderr, "failed: %s\n", status.error().display().c_str());
    std::exit(1);
  }
}

// Lower-case pseudo-words of 3 to 10 letters.
std::vector<std::string> make_vocabulary(std::mt19937_64& random) {
  // Words are drawn independently, so the vocabulary can hold duplicates and fewer than 5,000
  // distinct terms.
  std::vector<std::string> words;
  std::uniform_int_distribution<int> length(3, 10);
  std::uniform_int_distribution<int> letter('a', 'z');
  while (words.size() < kVocabulary) {
    std::string word(static_cast<size_t>(length(random)), ' ');
    for (char& c : word)
      c = static_cast<char>(letter(random));
    words.push_back(std::move(word));
  }
  return words;
}

struct State {
  // Corpus and BM25 index are built side by side and share chunk ids.
  CorpusIndex corpus{CorpusId::unchecked("bench")};
  Bm25Index bm25{HybridConfiguration{}};
};

State make_state(size_t chunk_count) {
  std::mt19937_64 random(42);
  const std::vector<std::string> words = make_vocabulary(random);
  // Zipf-like: rank r drawn with weight 1 / (r + 1).
  std::vector<double> weights(kVocabulary);
  // Rank 0 weighs 1 and rank 999 weighs 0.001, so the first word is drawn about 1,000 times as
  // often as the thousandth.
  for (size_t r = 0; r < kVocabulary; ++r)
    weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  // Chunks get 30 plus -5 to 5 words, so 25 to 35.
  std::uniform_int_distribution<int> extra(-5, 5);
  std::uniform_int_distribution<int64_t> number(0, 100'000);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* const languages[] = {"en", "de", "fr", "es", "it", "ja"};

  State state;
  const MetadataMap no_projection;
  char name[32];
  // Each pass builds one record of up to 10 chunks; the last is short when chunk_count is not a
  // multiple of 10, e.g. 25 gives records of 10, 10 and 5.
  for (size_t first = 0; first < chunk_count; first += kChunksPerRecord) {
    std::snprintf(name, sizeof name, "record-%07zu", first / kChunksPerRecord);
    RecordMap fields;
    fields.insert_or_assign(FieldName::unchecked("pages"), RecordValue::i64(number(random)));
    fields.insert_or_assign(FieldName::unchecked("title"),
                            RecordValue::string(words[word(random)] + " " + words[word(random)]));
    // The record reads name before the chunk loop reuses the same buffer for chunk keys.
    Record record{RecordId::unchecked(name), RecordType::unchecked("document"), std::move(fields),
                  std::string("record content ") + name};
    std::vector<CorpusChunkInput> inputs;
    for (size_t c = 0; c < kChunksPerRecord && first + c < chunk_count; ++c) {
      std::snprintf(name, sizeof name, "chunk-%02zu", c);
      CorpusChunkInput input{ChunkKey::unchecked(name), {}, {}};
      const int count = static_cast<int>(kWordsPerChunk) + extra(random);
      for (int w = 0; w < count; ++w) {
        if (w > 0)
          input.text += ' ';
        input.text += words[word(random)];
      }
      // first steps by 10, so first % 6 cycles 0, 4, 2 and only en, it and fr occur; all chunks of
      // a record share one language.
      input.metadata.insert_or_assign("lang", MetadataValue::string(languages[first % 6]));
      input.metadata.insert_or_assign("page", MetadataValue::integer(number(random)));
      input.metadata.insert_or_assign("score", MetadataValue::floating(unit(random)));
      // Chunks 0, 3, 6 and 9 of each record are marked reviewed.
      input.metadata.insert_or_assign("reviewed", MetadataValue::boolean(c % 3 == 0));
      inputs.push_back(std::move(input));
    }
    // upsert returns the ids given to the new chunks; the stored text under each id is then
    // indexed in BM25 under the same id, which validate_bm25_state_matches_chunks later checks
    // against.
    const std::vector<uint64_t> ids =
        must(state.corpus.upsert(std::move(record), no_projection, std::move(inputs)));
    for (const uint64_t id : ids) {
      const StoredChunk* row = state.corpus.chunk_row(id);
      state.bm25.add_chunk(id, row->text, true);
    }
  }
  return state;
}

// Runs `fn` `runs` times, prints the fastest under `name` and returns the
// last result. Results are freed outside the timed span.
template <typename Fn>
auto time_step(const char* name, int runs, Fn&& fn) {
  double best = INFINITY;
  std::optional<decltype(fn())> result;
  for (int run = 0; run < runs; ++run) {
    // The previous result is destroyed before the clock starts, so freeing it never counts against
    // a run.
    result.reset();
    const Clock::time_point start = Clock::now();
    result.emplace(fn());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("  %-38s %8.3f s\n", name, best);
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t chunk_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  const Clock::time_point built = Clock::now();
  const State state = make_state(chunk_count);
  std::printf("%zu chunks, %zu records, %zu terms (built in %.1f s)\n", chunk_count,
              state.corpus.record_store().size(), state.bm25.term_count(),
              std::chrono::duration<double>(Clock::now() - built).count());

  std::printf("save\n");
  const std::string chunk_bytes =
      time_step("encode_chunks", runs, [&] { return must(encode_chunks(state.corpus.chunks())); });
  const std::string record_bytes = time_step(
      "encode_record_state", runs, [&] { return must(encode_record_state(state.corpus)); });
  // The BM25 save is timed in two steps, to the persisted form and then to bytes, and also in one
  // step from the live index.
  const PersistedBm25Index saved =
      time_step("to_persisted", runs, [&] { return to_persisted(state.bm25); });
  const std::string bm25_bytes =
      time_step("to_payload_bytes", runs, [&] { return must(to_payload_bytes(saved)); });
  const std::string direct_bm25_bytes = time_step(
      "to_payload_bytes (live index)", runs, [&] { return must(to_payload_bytes(state.bm25)); });
  std::printf("  sizes: chunks %zu, records %zu, bm25 %zu bytes\n", chunk_bytes.size(),
              record_bytes.size(), bm25_bytes.size());

  std::printf("load\n");
  const std::vector<StoredChunk> chunks =
      time_step("decode_chunks", runs, [&] { return must(decode_chunks(chunk_bytes)); });
  const PersistedBm25Index persisted =
      time_step("from_payload_bytes", runs, [&] { return must(from_payload_bytes(bm25_bytes)); });
  // The validation returns no value, so the lambda returns 0 to give time_step something to hold.
  time_step("validate_bm25_state_matches_chunks", runs, [&] {
    must(validate_bm25_state_matches_chunks(persisted, chunks));
    return 0;
  });
  const PersistedRecordState records = time_step(
      "decode_record_state", runs, [&] { return must(decode_record_state(record_bytes)); });
  const Bm25Index loaded = time_step("from_persisted", runs, [&] {
    return must(from_persisted(HybridConfiguration{}, persisted));
  });
  // This path yields an optional rather than a Result, so a failure shows up only in the check
  // below.
  const std::optional<Bm25Index> direct = time_step("from_canonical_payload_bytes", runs, [&] {
    return from_canonical_payload_bytes(HybridConfiguration{}, bm25_bytes);
  });

  // A codec that loses or reorders data would time the wrong thing.
  if (chunks != state.corpus.chunks() || !(records.record_store == state.corpus.record_store()) ||
      records.chunk_identities.size() != state.corpus.chunk_identities().size() ||
      !(saved == persisted) || !(to_persisted(loaded) == saved) ||
      direct_bm25_bytes != bm25_bytes || !direct || !(to_persisted(*direct) == saved)) {
    // Reached when any round trip differs; chunk identities are compared by count only.
    std::fprintf(stderr, "round trip changed the state\n");
    return 1;
  }
  return 0;
}

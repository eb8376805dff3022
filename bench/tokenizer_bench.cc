// Throughput of the BM25 tokenizer on one core, in MB/s of input text.
//
//   tokenizer_bench [prose.txt]
//
// Reads English prose from the given file, else from bench/.data/prose.txt
// (written by `python bench/corpus.py prepare`), else generates English-like
// text. Mixed-script text is generated here. Each measurement is the best of
// several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyword/tokenizer.h"

namespace {

using orrimund::StopWordSet;
using orrimund::Tokenizer;

// Binary mode keeps the bytes as stored, so the non-ASCII byte counts and line ends in main match
// the file exactly.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sentences drawn from a fixed vocabulary until at least `bytes` bytes exist; the fixed seed gives
// identical text on every run, so rates stay comparable between runs of the benchmark.
std::string generated_english(size_t bytes) {
  const char* const words[] = {
      "the",     "of",      "and",     "to",       "in",        "is",        "that",   "for",
      "it",      "as",      "with",    "be",       "on",        "not",       "this",   "are",
      "by",      "an",      "or",      "function", "returns",   "value",     "Python", "object",
      "module",  "can't",   "list",    "string",   "argument",  "default",   "class",  "file",
      "example", "3.14",    "used",    "called",   "attribute", "exception", "data",   "e.g.",
      "Unicode", "version", "section", "method",   "instance",  "iterator",  "key",    "1,024"};
  std::mt19937 random(1);
  std::string text;
  while (text.size() < bytes) {
    // Each sentence has 6 + (0..13) words, so 6 to 19 words.
    const size_t sentence = 6 + random() % 14;
    for (size_t i = 0; i < sentence; ++i) {
      std::string word = words[random() % std::size(words)];
      if (i == 0)
        word[0] = static_cast<char>(std::toupper(word[0]));
      text += word;
      // The last word of a sentence ends with ". "; otherwise about one gap in nine is ", "
      // instead of a space.
      text += i + 1 == sentence ? ". " : (random() % 9 == 0 ? ", " : " ");
    }
    // About one sentence in five is followed by a blank line, which gives chunks_of line ends to
    // cut at.
    if (random() % 5 == 0)
      text += "\n\n";
  }
  return text;
}

// Whole sentences in several scripts are appended until the size reaches `bytes`, so the text
// overshoots by at most one sentence and a newline; seed 2 fixes the sequence.
std::string generated_mixed_script(size_t bytes) {
  const char* const sentences[] = {
      "Η ΓΡΗΓΟΡΗ καφέ αλεπού πηδάει πάνω από τον τεμπέλη σκύλο. ",
      "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
      "Falsches Üben von Xylophonmusik quält jeden größeren Zwerg. ",
      "Pijamalı hasta yağız şoföre çabucak güvendi; İSTANBUL'da. ",
      "Voix ambiguë d'un cœur qui au zéphyr préfère les jattes de kiwis. ",
      "日本語の文章は辞書なしでは一文字ずつ分かれます。 ",
      "한국어 문장은 띄어쓰기로 나뉩니다. ",
      "ԵՐԵՎԱՆ Երևան ᏣᎳᎩ ᲯᲐᲠᲘ 2024 ½ ٣٤ café naïve résumé. ",
      "The quick brown fox jumps over the lazy dog, 3.14 times. ",
  };
  std::mt19937 random(2);
  std::string text;
  while (text.size() < bytes) {
    text += sentences[random() % std::size(sentences)];
    // About one sentence in four ends a line; without any '\n', chunks_of would return the whole
    // text as one chunk.
    if (random() % 4 == 0)
      text += '\n';
  }
  return text;
}

// Cuts text into pieces of about `size` bytes at line ends, like chunk texts.
std::vector<std::string_view> chunks_of(std::string_view text, size_t size) {
  std::vector<std::string_view> chunks;
  size_t start = 0;
  while (start < text.size()) {
    // Example with size 1000 on 2500 bytes and newlines at 1200 and 2300: end 1000 moves to 1201,
    // giving [0,1201); then [1201,2301); then end min(2500,3301) finds no newline, giving
    // [2301,2500). Every chunk except the last is at least `size` bytes and keeps its trailing
    // newline.
    size_t end = std::min(text.size(), start + size);
    const size_t newline = text.find('\n', end);
    end = newline == std::string_view::npos ? text.size() : newline + 1;
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  return chunks;
}

// CPU time of the calling thread only, from the POSIX per-thread clock, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `body` (which returns a checksum) several times; prints the best rates
// by wall-clock time and by this thread's CPU time (which other processes on
// a busy machine disturb less).
void measure(const char* name, size_t bytes, const std::function<size_t()>& body) {
  // Huge starting values, so the first run always replaces them.
  double best_wall = 1e300;
  double best_cpu = 1e300;
  // Only the last run's count is printed; printing it keeps every body's result in use.
  size_t checksum = 0;
  // Five runs, keeping the fastest, so that one-off costs such as first-touch page faults do not
  // lower the reported rate.
  for (int run = 0; run < 5; ++run) {
    const double cpu_start = thread_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    checksum = body();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    best_cpu = std::min(best_cpu, thread_cpu_seconds() - cpu_start);
    best_wall = std::min(best_wall, wall.count());
  }
  // Decimal megabytes: for example, 10,000,000 bytes with a best time of 0.5 s prints 20.0 MB/s.
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("%-52s %7.1f MB/s wall %7.1f MB/s cpu  (%zu tokens)\n", name, megabytes / best_wall,
              megabytes / best_cpu, checksum);
}

void run_suite(const char* label, const std::string& text) {
  // One default-constructed stop-word set is passed to all four variants, so they differ only in
  // how they call the tokenizer.
  const StopWordSet none;
  std::printf("%s: %.1f MB\n", label, static_cast<double>(text.size()) / 1e6);
  // One label buffer shared by every measurement; snprintf truncates a label at 127 characters.
  char name[128];

  std::snprintf(name, sizeof name, "  whole text, tokenize()");
  measure(name, text.size(), [&] { return orrimund::tokenize(text, none).size(); });

  // The chunks are cut once, before any timing, so the cost of cutting them is not measured.
  const std::vector<std::string_view> chunks = chunks_of(text, 1000);
  std::snprintf(name, sizeof name, "  %zu chunks of ~1 KB, tokenize() each", chunks.size());
  measure(name, text.size(), [&] {
    size_t tokens = 0;
    for (std::string_view chunk : chunks)
      tokens += orrimund::tokenize(chunk, none).size();
    return tokens;
  });

  std::snprintf(name, sizeof name, "  same chunks, one Tokenizer, one reused vector");
  measure(name, text.size(), [&] {
    // The Tokenizer is built inside the body, so its construction is timed once per pass over all
    // chunks.
    Tokenizer tokenizer;
    std::vector<std::string> out;
    size_t tokens = 0;
    for (std::string_view chunk : chunks) {
      // clear() keeps the vector's capacity, so later chunks reuse its storage.
      out.clear();
      tokenizer.tokenize(chunk, none, out);
      tokens += out.size();
    }
    return tokens;
  });

  std::snprintf(name, sizeof name, "  same chunks, one Tokenizer, for_each_token");
  measure(name, text.size(), [&] {
    Tokenizer tokenizer;
    size_t tokens = 0;
    for (std::string_view chunk : chunks) {
      // The callback only counts the views, so no token is stored.
      tokenizer.for_each_token(chunk, none, [&](std::string_view) { ++tokens; });
    }
    return tokens;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the default path is resolved from __FILE__, which is the source path the
  // compiler saw, not the working directory.
  std::filesystem::path prose_path =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(__FILE__).parent_path() / ".data" / "prose.txt";
  std::string prose;
  if (std::filesystem::is_regular_file(prose_path)) {
    prose = read_file(prose_path);
    std::printf("prose: %s\n", prose_path.c_str());
  } else {
    prose = generated_english(10'000'000);
    std::printf("prose: generated (no %s)\n", prose_path.c_str());
  }
  std::string ascii = prose;
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80)
      c = '?';
  }
  // This counts bytes, not characters: every lead and continuation byte of UTF-8 has bit 0x80 set.
  const size_t non_ascii = static_cast<size_t>(
      std::count_if(prose.begin(), prose.end(), [](char c) { return c & 0x80; }));

  run_suite("English prose, non-ASCII bytes replaced by '?' (ASCII fast path only)", ascii);
  std::printf("\n");
  char label[128];
  std::snprintf(label, sizeof label, "English prose as is (%zu non-ASCII bytes)", non_ascii);
  run_suite(label, prose);
  std::printf("\n");
  run_suite("Mixed-script text (Greek, Cyrillic, German, Turkish, CJK, ...; ICU path)",
            generated_mixed_script(4'000'000));
  return 0;
}

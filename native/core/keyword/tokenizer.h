// The BM25 tokenizer, used for both chunk texts and queries: Unicode word
// segmentation (the default UAX #29 word-boundary rules, without dictionary
// segmentation or locale tailoring), then the full Unicode lowercase mapping.
//
// Algorithm, per text:
//   1. Split into words by the UAX #29 word-boundary rules. Keep a segment only
//      if it holds at least one character that is Alphabetic or of general
//      category Nd, Nl or No; whitespace and punctuation segments are dropped.
//   2. Lowercase each kept segment with the full, locale-independent mapping,
//      including Final_Sigma: a capital sigma at the end of the segment becomes
//      the final small sigma. The segment is the context, not the whole text.
//   3. Drop empty results and members of the stop-word set; keep the rest in
//      text order, repetitions included.
//
// Examples: "Can't STOP" -> {"can't", "stop"}; "3.14" -> {"3.14"};
// "e-mail" -> {"e", "mail"}; "a:b" -> {"a:b"}; "x@y" -> {"x", "y"}.
// CJK and South-East Asian scripts are not segmented by dictionary: each Han
// ideograph, Hiragana or Thai character is a token of its own.
//
// Runs of ASCII text take a fast path without ICU that gives exactly the same
// tokens; text around non-ASCII characters is segmented with ICU, in pieces of
// at most 16 MiB cut after ASCII whitespace, where a cut cannot change the
// result. Only a stretch of more than 16 MiB without any ASCII whitespace is
// cut elsewhere (at a character boundary), splitting the word there.
//
// Input that is not valid UTF-8 never causes a crash or an out-of-bounds read:
// each maximal ill-formed subsequence is read as U+FFFD, which is neither a
// letter nor a digit, so it separates words like punctuation does. Every
// token is valid UTF-8.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orrimund {

namespace detail {
class UnicodeTokenizerState;
}  // namespace detail

// Lowercased tokens that the tokenizer drops. Ordered, and searchable by
// std::string_view so a token is looked up without building a string.
using StopWordSet = std::set<std::string, std::less<>>;

class TokenSink;

// Anything that can be called with a token, other than a TokenSink itself
// (which is copied, not referred to).
template <typename F>
concept TokenCallback =
    !std::is_same_v<std::remove_cvref_t<F>, TokenSink> && std::is_invocable_v<F&, std::string_view>;

// A non-owning reference to a callable that takes each token as a
// std::string_view. It refers to the callable it was made from, which must
// outlive the call it is passed to (a lambda written in the call's argument
// list does).
class TokenSink {
 public:
  template <TokenCallback F>
  TokenSink(F&& callable)  // NOLINT: implicit by design, like std::function_ref
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* c, std::string_view token) {
          (*static_cast<std::remove_reference_t<F>*>(c))(token);
        }) {}

  void operator()(std::string_view token) const { call_(callable_, token); }

 private:
  void* callable_;
  void (*call_)(void*, std::string_view);
};

// Reusable tokenizer state: the ICU word-break iterator and the scratch
// buffers. Reusing one Tokenizer for many texts avoids setting up the
// iterator and growing the buffers for every text.
//
// Thread safety: a Tokenizer is used by one thread at a time (its operations
// mutate the scratch state, and it has no locks). Distinct Tokenizer objects
// may be used concurrently: they share only the compiled word-break rules,
// which are built once on first use (a thread-safe static) and never modified
// afterwards; each Tokenizer clones its own iterator from them, which ICU
// documents as safe from several threads at once.
//
// ICU failures that cannot happen with valid built-in rules and ICU's own
// data (rule compilation, iterator setup) abort the process; tokenizing never
// fails otherwise. Running out of memory is fatal, as everywhere in the core.
class Tokenizer {
 public:
  // Cheap: ICU state is set up on the first text that holds a non-ASCII byte.
  Tokenizer();
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Appends the tokens of text to out, in text order.
  void tokenize(std::string_view text, const StopWordSet& stop_words,
                std::vector<std::string>& out);

  // Calls sink(token) for each token of text, in text order. The view is valid
  // only during that call; it points into text or into this Tokenizer's
  // scratch space. REQUIRES: sink does not use this Tokenizer.
  void for_each_token(std::string_view text, const StopWordSet& stop_words, TokenSink sink);

 private:
  std::unique_ptr<detail::UnicodeTokenizerState> unicode_;  // made on first use
  std::string scratch_;                                     // lowercased ASCII words
};

// The tokens of text, in text order. A convenience over a temporary
// Tokenizer; safe to call from several threads at once.
std::vector<std::string> tokenize(std::string_view text, const StopWordSet& stop_words);

// The byte offsets of every UAX #29 word boundary of text, ascending, from 0
// to text.size() inclusive (only {0} for empty text). The same segmentation
// that tokenize uses, without the ASCII fast path. For diagnostics and tests.
std::vector<size_t> word_boundaries(std::string_view text);

namespace detail {

// Exposed for tests. Tokenizes with ICU only, never taking the ASCII fast
// path, cutting the text into pieces of at most max_piece_bytes (at least 4)
// at positions that are word boundaries whatever surrounds them where the
// text has such positions, else at a character boundary.
void tokenize_without_fast_path(std::string_view text, const StopWordSet& stop_words,
                                size_t max_piece_bytes, std::vector<std::string>& out);

}  // namespace detail

}  // namespace orrimund

// Benchmark extension: exposes the core BM25 index and tokenizer to the Python
// benchmarks, which time them against their peers in one process. Thin on
// purpose: arguments are converted, the interpreter lock is released around
// core work and results are converted back; nothing else happens here.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/keyword/bm25_index.h"
#include "core/keyword/tokenizer.h"

namespace nb = nanobind;

namespace {

// The UTF-8 form of a str, without copying: CPython keeps it in the string
// object, so the view lives as long as the object does.
std::string_view utf8_view(PyObject* object) {
  if (!PyUnicode_Check(object))
    throw nb::type_error("expected str");
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &length);
  if (data == nullptr)
    throw nb::python_error();
  return {data, static_cast<size_t>(length)};
}

// Views of a sequence of str. The views point into the items, which `owner`
// (a tuple of the same items) keeps alive even if the caller's list changes
// while the interpreter lock is released.
struct TextViews {
  nb::object owner;
  std::vector<std::string_view> views;
};

TextViews text_views(nb::handle texts) {
  TextViews result{nb::steal(PySequence_Tuple(texts.ptr())), {}};
  if (!result.owner.is_valid())
    throw nb::python_error();
  const Py_ssize_t count = PyTuple_GET_SIZE(result.owner.ptr());
  result.views.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i)
    result.views.push_back(utf8_view(PyTuple_GET_ITEM(result.owner.ptr(), i)));
  return result;
}

// A BM25 index with the configuration every index of the system gets (no
// stop words, k1 = 1.2, b = 0.75).
class BenchIndex {
 public:
  // Indexes texts[i] as active chunk i.
  explicit BenchIndex(nb::handle texts) {
    const TextViews input = text_views(texts);
    nb::gil_scoped_release release;
    for (size_t i = 0; i < input.views.size(); ++i)
      index_.add_chunk(i, input.views[i], true);
  }

  void add_chunk(uint64_t chunk_id, nb::handle text) {
    const std::string_view view = utf8_view(text.ptr());
    nb::gil_scoped_release release;
    index_.add_chunk(chunk_id, view, true);
  }

  // The best k hits as (chunk ID, score), best first.
  std::vector<std::pair<uint64_t, float>> search(nb::handle query, size_t k) const {
    const std::string_view view = utf8_view(query.ptr());
    std::vector<orrimund::Bm25Hit> hits;
    {
      nb::gil_scoped_release release;
      hits = index_.search_with_limit(view, k, nullptr);
    }
    std::vector<std::pair<uint64_t, float>> result;
    result.reserve(hits.size());
    for (const orrimund::Bm25Hit& hit : hits)
      result.emplace_back(hit.chunk_id, hit.score);
    return result;
  }

  uint64_t chunk_count() const { return index_.active_chunk_count(); }
  size_t term_count() const { return index_.term_count(); }

 private:
  orrimund::Bm25Index index_{orrimund::HybridConfiguration{}};
};

std::vector<std::string> tokenize(nb::handle text) {
  const std::string_view view = utf8_view(text.ptr());
  std::vector<std::string> tokens;
  nb::gil_scoped_release release;
  orrimund::Tokenizer tokenizer;
  tokenizer.tokenize(view, {}, tokens);
  return tokens;
}

// The tokens of each text, as lists that share one str object per distinct
// token, so that the tokens of a large corpus fit in memory when they are
// handed to a peer.
nb::list tokenize_many(nb::handle texts) {
  const TextViews input = text_views(texts);
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::vector<std::string_view> terms;  // by term number; keys of `vocabulary`
  std::vector<uint32_t> numbers;        // the term numbers of all texts in turn
  std::vector<size_t> ends;             // where each text's numbers end
  {
    nb::gil_scoped_release release;
    orrimund::Tokenizer tokenizer;
    ends.reserve(input.views.size());
    for (const std::string_view text : input.views) {
      tokenizer.for_each_token(text, {}, [&](std::string_view token) {
        const auto [at, added] =
            vocabulary.try_emplace(std::string(token), static_cast<uint32_t>(terms.size()));
        if (added)
          terms.push_back(at->first);
        numbers.push_back(at->second);
      });
      ends.push_back(numbers.size());
    }
  }
  std::vector<nb::str> strings;
  strings.reserve(terms.size());
  for (const std::string_view term : terms)
    strings.emplace_back(term.data(), term.size());
  nb::list result;
  size_t start = 0;
  for (const size_t end : ends) {
    nb::list tokens = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(end - start)));
    if (!tokens.is_valid())
      throw nb::python_error();
    for (size_t i = start; i < end; ++i) {
      // PyList_SET_ITEM steals the reference that inc_ref adds.
      PyList_SET_ITEM(tokens.ptr(), static_cast<Py_ssize_t>(i - start),
                      strings[numbers[i]].inc_ref().ptr());
    }
    result.append(tokens);
    start = end;
  }
  return result;
}

// The number of tokens of text: the tokenizer's own speed, without making
// Python objects for the tokens.
size_t count_tokens(nb::handle text) {
  const std::string_view view = utf8_view(text.ptr());
  nb::gil_scoped_release release;
  orrimund::Tokenizer tokenizer;
  size_t count = 0;
  tokenizer.for_each_token(view, {}, [&](std::string_view) { ++count; });
  return count;
}

}  // namespace

NB_MODULE(orrimund_bench_ext, m) {
  nb::class_<BenchIndex>(m, "Bm25Index")
      .def(nb::init<nb::handle>(), nb::arg("texts"),
           "Indexes texts[i] as chunk i (no stop words, k1 = 1.2, b = 0.75).")
      .def("add_chunk", &BenchIndex::add_chunk, nb::arg("chunk_id"), nb::arg("text"))
      .def("search", &BenchIndex::search, nb::arg("query"), nb::arg("k"),
           "The best k hits as (chunk_id, score), best first.")
      .def_prop_ro("chunk_count", &BenchIndex::chunk_count)
      .def_prop_ro("term_count", &BenchIndex::term_count);
  m.def("tokenize", &tokenize, nb::arg("text"));
  m.def("tokenize_many", &tokenize_many, nb::arg("texts"));
  m.def("count_tokens", &count_tokens, nb::arg("text"));
}

// Test extension: exposes the binding layer's error mapping, borrow flags and
// conversions to pytest. It uses the exception classes registered by
// orrimund_graph._native.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>

#include "core/base/error.h"
#include "python/borrow.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/to_python.h"

namespace nb = nanobind;
using namespace orrimund;

namespace {

// One sample error per kind, keyed by the kind's name.
OrrimundError sample_error(const std::string& kind) {
  // Each branch builds one error of the named kind with fixed field values, so a test can check
  // how that kind is mapped without producing the failure in core code.
  if (kind == "InvalidIdentity")
    return error::InvalidIdentity{"record ID", "", "must not be empty"};
  if (kind == "InvalidCanonicalRecordValue")
    return error::InvalidCanonicalRecordValue{"$.a", "non-finite float"};
  if (kind == "InvalidCandidateScopeChunkId")
    return error::InvalidCandidateScopeChunkId{7, "unknown chunk"};
  if (kind == "StaleCandidateScope")
    return error::StaleCandidateScope{"a", 1, "b", 2};
  if (kind == "DimensionMismatch")
    return error::DimensionMismatch{384, 3};
  if (kind == "MissingEmbedding")
    return error::MissingEmbedding{"chunk 'c'"};
  if (kind == "InvalidRangeFilter")
    return error::InvalidRangeFilter{"year"};
  if (kind == "UnsupportedEncoding")
    return error::UnsupportedEncoding{"BinaryQuantized"};
  if (kind == "RetrievalCapabilityUnavailable")
    return error::RetrievalCapabilityUnavailable{"hybrid"};
  if (kind == "Persistence")
    return error::Persistence{"load", "/x", "not found"};
  if (kind == "InvalidQueryParameter")
    return error::InvalidQueryParameter{"alpha", "bad"};
  if (kind == "InvalidFormat")
    return error::InvalidFormat{"bad manifest"};
  if (kind == "CorruptIndex")
    return error::CorruptIndex{"chunks.bin", "checksum mismatch"};
  // A name that matches no branch raises a Python ValueError through nanobind, so a misspelt kind
  // in a test fails loudly.
  throw nb::value_error("unknown error kind");
}

// Pairs a borrow flag with a `held` marker that Python can read. The marker is true only inside
// the section that runs without the interpreter lock. A second Python thread can poll it to know
// the borrow is active before it tries a conflicting borrow. It is atomic because the worker
// writes it without the interpreter lock while Python threads read it.
struct Guarded {
  python::BorrowFlag flag;
  std::atomic<bool> held{false};

  // Holds the flag exclusively (or shared) for `seconds` without the
  // interpreter lock, as the module's own methods do around core work.
  template <typename Borrow>
  void hold(double seconds) {
    // The borrow is taken while the interpreter lock is still held and lives until `hold` returns.
    // A conflicting borrow attempted during the sleep therefore meets an active flag.
    Borrow borrow(flag);
    // The lambda's 0 is only a return value and is discarded here. The call gives back whatever
    // the lambda returns, as the summing binding below relies on.
    python::without_interpreter_lock([&] {
      held = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      held = false;
      return 0;
    });
  }
  // Holds the flag and calls back into Python while holding it.
  template <typename Borrow>
  void call_while_held(nb::callable callback) {
    // The callback runs with the borrow held and the interpreter lock taken. Python code in it
    // that borrows the same flag again shows how a reentrant borrow behaves.
    Borrow borrow(flag);
    callback();
  }
};

// Readable forms of metadata and filter trees, for comparing in tests.
std::string value_repr(const MetadataValue& value) {
  switch (value.kind()) {
    case MetadataKind::String:
      return "String('" + value.as_string() + "')";
    case MetadataKind::Integer:
      return "Integer(" + std::to_string(value.as_int64()) + ")";
    case MetadataKind::Float: {
      char text[64];
      // `to_chars` with no format gives the shortest text that reads back to the same value. For
      // example 0.1 prints as "0.1" rather than the fixed six decimals of `std::to_string`, so
      // reprs compare exactly.
      const auto end = std::to_chars(text, text + sizeof text, value.as_float()).ptr;
      return "Float(" + std::string(text, end) + ")";
    }
    case MetadataKind::Boolean:
      return value.as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case MetadataKind::TimestampMillis:
      return "TimestampMillis(" + std::to_string(value.as_int64()) + ")";
  }
  // Reached only when the kind is none of the enumerated cases.
  return "?";
}

std::string metadata_repr(const MetadataMap& metadata) {
  std::string text = "{";
  for (const auto& [key, value] : metadata) {
    // More than one character means an entry already follows the "{", so the separator goes only
    // between entries. An empty map yields "{}".
    if (text.size() > 1)
      text += ", ";
    text += "'" + key + "': " + value_repr(value);
  }
  return text + "}";
}

// Declared ahead because `filters_repr` and `filter_repr` call each other for nested And/Or trees.
std::string filter_repr(const Filter& filter);

std::string filters_repr(const std::vector<Filter>& filters) {
  std::string text;
  for (const Filter& child : filters) {
    if (!text.empty())
      text += ", ";
    text += filter_repr(child);
  }
  return text;
}

std::string filter_repr(const Filter& filter) {
  // An open range bound prints as None, e.g. Range('year', Integer(2000), None).
  const auto optional_repr = [](const std::optional<MetadataValue>& value) {
    return value.has_value() ? value_repr(*value) : std::string("None");
  };
  // Any node alternative not matched by an earlier branch reaches the last branch, which prints it
  // as Or and reads its `children`.
  return std::visit(
      [&](const auto& node) -> std::string {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, filter::Equals>) {
          return "Equals('" + node.field + "', " + value_repr(node.value) + ")";
        } else if constexpr (std::is_same_v<Node, filter::NotEquals>) {
          return "NotEquals('" + node.field + "', " + value_repr(node.value) + ")";
        } else if constexpr (std::is_same_v<Node, filter::In>) {
          std::string values;
          for (const MetadataValue& value : node.values)
            values += (values.empty() ? "" : ", ") + value_repr(value);
          return "In('" + node.field + "', [" + values + "])";
        } else if constexpr (std::is_same_v<Node, filter::Range>) {
          return "Range('" + node.field + "', " + optional_repr(node.lower) + ", " +
                 optional_repr(node.upper) + ")";
        } else if constexpr (std::is_same_v<Node, filter::Exists>) {
          return "Exists('" + node.field + "')";
        } else if constexpr (std::is_same_v<Node, filter::And>) {
          return "And(" + filters_repr(node.children) + ")";
        } else {
          return "Or(" + filters_repr(node.children) + ")";
        }
      },
      filter.node());
}

// A stored chunk from (text, metadata dict), or none for None.
std::optional<StoredChunk> chunk_from(nb::handle chunk) {
  // None means the hit carries no chunk, and `pointer` then passes nullptr to the converter.
  if (chunk.is_none())
    return std::nullopt;
  StoredChunk stored;
  // The argument is indexed as a sequence: item 0 is the text and item 1 the metadata. `nb::cast`
  // raises if item 0 is not a string.
  stored.text = nb::cast<std::string>(chunk[0]);
  stored.metadata = python::parse_metadata(nb::object(chunk[1]).ptr());
  return stored;
}

// The pointer refers into the optional itself. It is valid only while the caller's `stored` local
// is alive, which is why each hit binding keeps that local across the conversion call.
const StoredChunk* pointer(const std::optional<StoredChunk>& chunk) {
  return chunk.has_value() ? &*chunk : nullptr;
}

// The dict check runs before the raw object pointer reaches the binding helpers, so a non-dict
// argument gives a TypeError here.
void require_dict(nb::handle object) {
  if (!PyDict_Check(object.ptr()))
    throw nb::type_error("expected a dict");
}

}  // namespace

NB_MODULE(orrimund_test_ext, m) {
  // Importing the main native module and adopting its exception classes makes errors raised by
  // this extension the same Python classes the main module raises. It runs at import, before any
  // binding can raise.
  python::adopt_exception_classes(nb::module_::import_("orrimund_graph._native"));

  // `core_error` returns the mapped exception object without raising it, for checking its type and
  // fields. `raise_core_error` raises it.
  m.def("core_error", [](const std::string& kind) { return python::py_error(sample_error(kind)); });
  m.def("raise_core_error",
        [](const std::string& kind) { python::raise_core_error(sample_error(kind)); });
  // The graph error of kind number `kind` whose one field is `detail`.
  m.def("graph_error", [](int kind, const std::string& detail) {
    // The integer is cast straight to the kind enum, so tests pass the enumerator's numeric value.
    return python::py_graph_error(
        graph::GraphError(static_cast<graph::GraphErrorKind>(kind), detail));
  });

  // `read` and `write` take the shared or exclusive borrow for the given seconds with the
  // interpreter lock released. The `_calling` forms invoke a Python callable while the borrow is
  // held.
  nb::class_<Guarded>(m, "Guarded")
      .def(nb::init<>())
      .def_prop_ro("held", [](Guarded& g) { return g.held.load(); })
      .def("read", [](Guarded& g, double seconds) { g.hold<python::SharedBorrow>(seconds); })
      .def("write", [](Guarded& g, double seconds) { g.hold<python::ExclusiveBorrow>(seconds); })
      .def("read_calling",
           [](Guarded& g, nb::callable f) { g.call_while_held<python::SharedBorrow>(f); })
      .def("write_calling",
           [](Guarded& g, nb::callable f) { g.call_while_held<python::ExclusiveBorrow>(f); });

  // Conversions.
  m.def("parse_metric", [](nb::handle name) {
    // The argument is read as UTF-8 text under the name "metric", parsed, and turned back into the
    // metric's name string. Tests compare which metric a spelling parsed to, or the error it
    // raised.
    return std::string(
        vector_metric_name(python::parse_metric(python::utf8_argument(name.ptr(), "metric"))));
  });
  m.def("parse_encoding", [](nb::handle name) {
    return std::string(vector_encoding_name(
        python::parse_encoding(python::utf8_argument(name.ptr(), "encoding"))));
  });
  m.def("required_item", [](nb::handle dict, const std::string& key) {
    require_dict(dict);
    return python::required_item(dict.ptr(), key);
  });
  m.def("optional_metadata_repr", [](nb::handle dict) {
    require_dict(dict);
    return metadata_repr(python::optional_metadata(dict.ptr()));
  });
  // `.none()` lets None through to the parser instead of nanobind rejecting it, so tests see the
  // parser's own handling of None.
  m.def(
      "parse_metadata_repr",
      [](nb::handle object) { return metadata_repr(python::parse_metadata(object.ptr())); },
      nb::arg("object").none());
  m.def(
      "parse_metadata_value_repr",
      [](nb::handle object) { return value_repr(python::parse_metadata_value(object.ptr())); },
      nb::arg("object").none());
  m.def(
      "metadata_roundtrip",
      [](nb::handle object) {
        return python::metadata_to_py(python::parse_metadata(object.ptr()));
      },
      nb::arg("object").none());
  m.def(
      "parse_filter_repr",
      [](nb::handle object) { return filter_repr(python::parse_filter(object.ptr())); },
      nb::arg("object").none());
  m.def(
      "parse_filter_list_repr",
      [](nb::handle object, const std::string& op) {
        return "[" + filters_repr(python::parse_filter_list(object.ptr(), op)) + "]";
      },
      nb::arg("object").none(), nb::arg("op"));
  // With no argument, the `where` argument was omitted.
  m.def("parse_optional_filter_repr", [](nb::args args) -> std::optional<std::string> {
    // An empty argument list passes nullptr, which keeps an omitted `where` distinct from an
    // explicit None.
    const auto filter = python::parse_optional_filter(args.size() == 0 ? nullptr : args[0].ptr());
    if (!filter.has_value())
      return std::nullopt;
    return filter_repr(*filter);
  });

  // (values, whether they are read in place from the argument's buffer).
  m.def(
      "embedding",
      [](nb::handle object, const std::string& field) {
        // The values are copied into a new vector before returning. `borrows_buffer` reports
        // whether the argument's values were viewed in place rather than converted.
        python::EmbeddingArgument embedding(object.ptr(), field);
        const auto values = embedding.values();
        return nb::make_tuple(std::vector<float>(values.begin(), values.end()),
                              embedding.borrows_buffer());
      },
      nb::arg("object").none(), nb::arg("field") = "embedding");
  // (rows, whether they are read in place from the argument's buffer).
  m.def("embedding_rows", [](nb::handle object) {
    // Each row is copied into its own vector, so the returned list does not depend on the
    // argument's buffer after the call.
    python::EmbeddingRows rows(object.ptr());
    std::vector<std::vector<float>> values;
    for (size_t i = 0; i < rows.row_count(); ++i)
      values.emplace_back(rows.row(i).begin(), rows.row(i).end());
    return nb::make_tuple(values, rows.borrows_buffer());
  });
  m.def(
      "embedding_take",
      [](nb::handle object) {
        python::EmbeddingArgument embedding(object.ptr(), "embedding");
        // Taking the vector from the moved-to object checks that a move carries the values along.
        python::EmbeddingArgument moved = std::move(embedding);
        return moved.take_vector();
      },
      nb::arg("object").none());
  // Sums the values without the interpreter lock, then calls `callback` while
  // the argument is still held.
  m.def(
      "embedding_sum_released",
      [](nb::handle object, nb::callable callback) {
        python::EmbeddingArgument embedding(object.ptr(), "embedding");
        // The sum runs without the interpreter lock while `embedding` is still in scope. Because
        // the argument is still held when `callback` runs, a callback that tries to change the
        // underlying buffer exercises that hold.
        const double sum = python::without_interpreter_lock([&] {
          double total = 0;
          for (const float value : embedding.values())
            total += value;
          return total;
        });
        callback();
        return sum;
      },
      nb::arg("object").none(), nb::arg("callback"));

  m.def(
      "search_hit",
      [](std::string document_id, uint64_t chunk_id, float score, float vector_score,
         nb::handle chunk) {
        // `stored` must outlive the conversion call because `pointer(stored)` points into it.
        const auto stored = chunk_from(chunk);
        return python::search_hit_to_py(
            SearchHit{std::move(document_id), chunk_id, score, vector_score}, pointer(stored));
      },
      nb::arg("document_id"), nb::arg("chunk_id"), nb::arg("score"), nb::arg("vector_score"),
      nb::arg("chunk").none());
  m.def(
      "keyword_hit",
      [](std::string document_id, uint64_t chunk_id, float score,
         std::vector<std::string> matched_terms, nb::handle chunk) {
        const auto stored = chunk_from(chunk);
        return python::keyword_hit_to_py(
            KeywordHit{std::move(document_id), chunk_id, score, std::move(matched_terms)},
            pointer(stored));
      },
      nb::arg("document_id"), nb::arg("chunk_id"), nb::arg("score"), nb::arg("matched_terms"),
      nb::arg("chunk").none());
  m.def(
      "hybrid_hit",
      [](std::string document_id, uint64_t chunk_id, float score, std::optional<float> vector_score,
         std::optional<float> keyword_score, std::optional<uint64_t> vector_rank,
         std::optional<uint64_t> keyword_rank, std::optional<float> normalized_vector_score,
         std::optional<float> normalized_keyword_score, std::vector<std::string> matched_terms,
         nb::handle chunk, double alpha) {
        const auto stored = chunk_from(chunk);
        // The aggregate is filled by position, so this argument order must follow HybridHit's
        // field order.
        HybridHit hit{std::move(document_id),
                      chunk_id,
                      score,
                      vector_score,
                      keyword_score,
                      vector_rank,
                      keyword_rank,
                      normalized_vector_score,
                      normalized_keyword_score,
                      std::move(matched_terms)};
        // `alpha` is passed to the converter separately from the hit.
        return python::hybrid_hit_to_py(hit, pointer(stored), alpha);
      },
      nb::arg("document_id"), nb::arg("chunk_id"), nb::arg("score"), nb::arg("vector_score").none(),
      nb::arg("keyword_score").none(), nb::arg("vector_rank").none(),
      nb::arg("keyword_rank").none(), nb::arg("normalized_vector_score").none(),
      nb::arg("normalized_keyword_score").none(), nb::arg("matched_terms"), nb::arg("chunk").none(),
      nb::arg("alpha"));
  m.def("file_size_report", [](uint64_t manifest, uint64_t vectors, uint64_t chunks,
                               uint64_t records, uint64_t bm25, uint64_t tombstones) {
    // The six sizes fill the report by position, in manifest, vectors, chunks, records, bm25,
    // tombstones order.
    return python::file_size_report_to_py(
        IndexFileSizeReport{manifest, vectors, chunks, records, bm25, tombstones});
  });
  m.def("compaction_report",
        [](uint64_t before, uint64_t after, uint64_t removed, uint64_t bytes_before,
           uint64_t bytes_after, uint64_t bytes_reclaimed) {
          // The braced list initializes the report parameter by position, in the order of the six
          // arguments.
          return python::compaction_report_to_py(
              {before, after, removed, bytes_before, bytes_after, bytes_reclaimed});
        });
}

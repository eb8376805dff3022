#include "python/chunk_text.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ingest/chunker.h"
#include "python/callables.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

using ingest::ChunkingStrategy;

ChunkingStrategy parse_strategy(PyObject* object) {
  const std::string_view given = utf8_argument(object, "strategy");
  const std::string lowered = ascii_lower(given);
  if (lowered == "sentence")
    return ChunkingStrategy::Sentence;
  if (lowered == "fixed")
    return ChunkingStrategy::Fixed;
  raise_error(PyExc_ValueError, "unsupported chunking strategy '" + std::string(given) +
                                    "'; expected 'fixed' or 'sentence'");
}

// Raises the UnicodeEncodeError that encoding `text` as UTF-8 gives, which is
// what str.encode() raises for lone surrogates; returns if `text` encodes.
// The encoded copy is temporary: nothing stays cached in `text`.
void raise_if_unencodable(PyObject* text) {
  PyObject* encoded = PyUnicode_AsUTF8String(text);
  if (encoded == nullptr)
    throw nb::python_error();
  Py_DECREF(encoded);
}

// Releases the interpreter lock for the core's run and takes it back while
// each batch of results is turned into Python objects. The lock is held again
// once this object is gone, however the run ended.
class LockReleasedRun {
 public:
  LockReleasedRun() : thread_(PyEval_SaveThread()) {}
  ~LockReleasedRun() { acquire(); }
  LockReleasedRun(const LockReleasedRun&) = delete;
  LockReleasedRun& operator=(const LockReleasedRun&) = delete;

  void acquire() {
    if (thread_ != nullptr)
      PyEval_RestoreThread(std::exchange(thread_, nullptr));
  }
  void release() { thread_ = PyEval_SaveThread(); }

 private:
  PyThreadState* thread_;
};

// The list of chunk dicts, built batch by batch while the core runs. Chunk
// texts are copied straight from the str's own storage (`Unit` is its
// width), narrowed to the width each chunk needs, as CPython requires of
// every str. Requires the interpreter lock, including on destruction.
template <typename Unit>
class ChunkList {
 public:
  explicit ChunkList(PyObject* text) : units_(static_cast<const Unit*>(PyUnicode_DATA(text))) {}
  ~ChunkList() {
    for (PyObject* item : items_)
      Py_DECREF(item);
  }
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;

  // Appends the dicts of a batch of spans. Returns false with a Python
  // exception set if that fails.
  template <typename Span>
  bool add_batch(std::span<const Span> batch) {
    try {
      reserve_more(batch.size());
      for (const Span& span : batch) {
        bool added;
        if constexpr (std::is_same_v<Span, ingest::ChunkSpan>) {
          added = add(span, 0x7F);  // from an ASCII str
        } else {
          added = add(span.span, span.max_code_point);
        }
        if (!added)
          return false;
      }
      return true;
    } catch (nb::python_error& error) {
      error.restore();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
    return false;
  }

  // The list, taking over the dicts.
  nb::object release() {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(items_.size())));
    if (!list.is_valid())
      throw nb::python_error();
    for (size_t i = 0; i < items_.size(); ++i)
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items_[i]);
    items_.clear();
    return list;
  }

 private:
  // Appends one chunk's dict. Returns false with a Python exception set if
  // that fails.
  bool add(const ingest::ChunkSpan& span, uint32_t max_code_point) {
    static PyObject* const kText = interned("text");
    static PyObject* const kStartByte = interned("start_byte");
    static PyObject* const kEndByte = interned("end_byte");
    PyObject* item = PyDict_New();
    if (item == nullptr)
      return false;
    items_.push_back(item);  // room was made by add_batch
    return put(item, kText, new_str(span, max_code_point)) &&
           put(item, kStartByte, PyLong_FromUnsignedLongLong(span.start_byte)) &&
           put(item, kEndByte, PyLong_FromUnsignedLongLong(span.end_byte));
  }

  // Makes room for `count` more chunks. Throws std::bad_alloc.
  void reserve_more(size_t count) {
    if (items_.capacity() - items_.size() < count)
      items_.reserve(std::max(2 * items_.capacity(), items_.size() + count));
  }

  // Stores a new reference in `dict`; false if `value` is null or storing fails.
  static bool put(PyObject* dict, PyObject* key, PyObject* value) {
    if (value == nullptr)
      return false;
    const int status = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return status == 0;
  }

  PyObject* new_str(const ingest::ChunkSpan& span, uint32_t max_code_point) const {
    const Unit* units = units_ + span.start_character;
    const size_t length = span.end_character - span.start_character;
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), max_code_point);
    if (str == nullptr)
      return nullptr;
    void* data = PyUnicode_DATA(str);
    const std::span<const Unit> from(units, length);
    switch (PyUnicode_KIND(str)) {
      case PyUnicode_1BYTE_KIND:
        if constexpr (sizeof(Unit) == 1) {
          std::memcpy(data, units, length);
        } else {
          ingest::narrow_code_points(from, static_cast<uint8_t*>(data));
        }
        break;
      case PyUnicode_2BYTE_KIND:
        if constexpr (sizeof(Unit) == 2) {
          std::memcpy(data, units, length * 2);
        } else if constexpr (sizeof(Unit) == 4) {
          ingest::narrow_code_points(from, static_cast<uint16_t*>(data));
        }
        break;
      default:
        if constexpr (sizeof(Unit) == 4)
          std::memcpy(data, units, length * 4);
        break;
    }
    return str;
  }

  const Unit* units_;
  std::vector<PyObject*> items_;
};

// Runs `chunk(sink)`, the core chunker, without the interpreter lock. Each
// batch of spans it delivers is turned into dicts at once, with the lock taken
// back for the purpose, while the batch's text is still in the cache. When
// taking the lock back is slow because other threads hold it, the remaining
// spans are kept and converted at the end instead, so that a busy program
// does not wait for the lock once per batch. Returns what `chunk` returned,
// and whether every span was converted (if not, a Python exception is set).
template <typename Unit, typename Span, typename Chunk>
auto run_chunker(ChunkList<Unit>& chunks, Chunk&& chunk) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kContended = std::chrono::microseconds(200);
  bool converted = true;
  bool deferred = false;
  std::vector<Span> pending;
  LockReleasedRun run;
  const std::function<bool(std::span<const Span>)> sink = [&](std::span<const Span> batch) {
    if (deferred) {
      pending.insert(pending.end(), batch.begin(), batch.end());
      return true;
    }
    const Clock::time_point asked = Clock::now();
    run.acquire();
    deferred = Clock::now() - asked > kContended;
    converted = chunks.add_batch(batch);
    run.release();
    return converted;
  };
  auto result = chunk(sink);
  run.acquire();
  if (converted)
    converted = chunks.add_batch(std::span<const Span>(pending));
  return std::pair{std::move(result), converted};
}

// An ASCII str is its own UTF-8 encoding.
nb::object chunk_ascii(PyObject* text, const ingest::ChunkingOptions& options) {
  const std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(text)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
  ChunkList<uint8_t> chunks(text);
  const auto [done, converted] =
      run_chunker<uint8_t, ingest::ChunkSpan>(chunks, [&](const ingest::ChunkSpanSink& sink) {
        ingest::chunk_ascii_spans(bytes, options, sink);
        return true;
      });
  if (!converted)
    throw nb::python_error();
  return chunks.release();
}

// Any other str is chunked in its fixed-width storage, one code point per
// element, without encoding it.
template <typename Unit>
nb::object chunk_code_points(PyObject* text, const ingest::ChunkingOptions& options) {
  const std::span<const Unit> units(static_cast<const Unit*>(PyUnicode_DATA(text)),
                                    static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
  ChunkList<Unit> chunks(text);
  const auto [done, converted] = run_chunker<Unit, ingest::CodePointChunkSpan>(
      chunks, [&](const ingest::CodePointChunkSpanSink& sink) {
        return ingest::chunk_code_point_spans(units, options, sink);
      });
  if (!converted)
    throw nb::python_error();
  if (!done) {
    raise_if_unencodable(text);
    raise_error(PyExc_SystemError, done.error().message());
  }
  return chunks.release();
}

ingest::ChunkingOptions read_options(PyObject* const* values) {
  ingest::ChunkingOptions options;
  options.max_characters = unsigned_argument(values[1], "max_characters");
  if (values[2] != nullptr) {
    options.overlap_characters = unsigned_argument(values[2], "overlap_characters");
  }
  if (values[3] != nullptr)
    options.strategy = parse_strategy(values[3]);
  if (auto valid = ingest::validate_chunking_options(options); !valid) {
    raise_error(PyExc_ValueError, valid.error().message());
  }
  return options;
}

PyObject* chunk_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return translate_exceptions([&]() -> PyObject* {
    static constexpr Parameter kParameters[] = {
        {"text"},
        {"max_characters", /*keyword_only=*/true},
        {"overlap_characters", /*keyword_only=*/true, /*required=*/false},
        {"strategy", /*keyword_only=*/true, /*required=*/false},
    };
    PyObject* values[std::size(kParameters)];
    bind_arguments("chunk_text", kParameters, args, nargs, kwnames, values);

    PyObject* text = str_argument(values[0], "text");
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0)
      throw nb::python_error();
#endif
    ingest::ChunkingOptions options;
    try {
      options = read_options(values);
    } catch (const nb::python_error&) {
      // A text that cannot be encoded is reported before any other argument.
      if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND)
        raise_if_unencodable(text);
      throw;
    }

    if (PyUnicode_IS_ASCII(text))
      return chunk_ascii(text, options).release().ptr();
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        return chunk_code_points<uint8_t>(text, options).release().ptr();
      case PyUnicode_2BYTE_KIND:
        return chunk_code_points<uint16_t>(text, options).release().ptr();
      default:
        return chunk_code_points<uint32_t>(text, options).release().ptr();
    }
  });
}

PyMethodDef chunk_text_definition = method(
    "chunk_text", &chunk_text,
    "chunk_text($module, /, text, *, max_characters, overlap_characters=0, strategy='sentence')\n"
    "--\n"
    "\n"
    "Split text into chunks of at most max_characters characters, preferably at\n"
    "sentence ends ('sentence') or at fixed positions ('fixed'), with consecutive\n"
    "chunks overlapping by up to overlap_characters. Returns a list of dicts with\n"
    "the keys 'text', 'start_byte' and 'end_byte' (UTF-8 byte offsets).");

}  // namespace

void add_chunk_text(nb::module_& module) {
  add_function(module, &chunk_text_definition);
}

}  // namespace orrimund::python

/*
 * Defines the module function chunk_text. It binds the arguments, reads the text as UTF-8 and the
 * options into ChunkingOptions, runs the core chunker without the interpreter lock, and then
 * builds a list of dicts. Each dict holds a chunk's text, sliced from the original str, and its
 * UTF-8 byte offsets.
 */
#include "python/chunking.h"

#include <string>

#include "ingest/chunker.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/errors.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

using ingest::ChunkingStrategy;

ChunkingStrategy parse_strategy(PyObject* object) {
  const std::string_view given = utf8_argument(object, "strategy");
  // Only ASCII letters are lowered, so 'Fixed' and 'SENTENCE' are accepted. The error quotes the
  // strategy as the caller wrote it.
  std::string lowered(given);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "sentence") return ChunkingStrategy::Sentence;
  if (lowered == "fixed") return ChunkingStrategy::Fixed;
  raise_error(PyExc_ValueError, "unsupported chunking strategy '" + std::string(given) +
                                    "'; expected 'fixed' or 'sentence'");
}

// Returns a new reference; the callers keep it in a static, so it lives for the rest of the
// process.
PyObject* interned(const char* text) {
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr) throw nb::python_error();
  return object;
}

// Chunk texts are sliced from the original str by character position, which
// copies its storage directly instead of decoding UTF-8 again.
nb::object chunks_to_py(PyObject* text, const std::vector<ingest::ChunkSpan>& spans) {
  // These statics are set on the first call. If interning throws, the initialisation is tried
  // again on the next call.
  static PyObject* const kText = interned("text");
  static PyObject* const kStartByte = interned("start_byte");
  static PyObject* const kEndByte = interned("end_byte");

  // Slots not yet filled stay NULL. If the loop throws, the list is freed, and CPython's list
  // deallocation skips NULL items.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < spans.size(); ++i) {
    const ingest::ChunkSpan& span = spans[i];
    // Positions are code points with the end excluded, which is why spans carry character offsets
    // as well as byte offsets.
    nb::object chunk = nb::steal(PyUnicode_Substring(
        text, static_cast<Py_ssize_t>(span.start_character),
        static_cast<Py_ssize_t>(span.end_character)));
    nb::object start = nb::steal(PyLong_FromUnsignedLongLong(span.start_byte));
    nb::object end = nb::steal(PyLong_FromUnsignedLongLong(span.end_byte));
    nb::object item = nb::steal(PyDict_New());
    // A failed creation or a failed PyDict_SetItem leaves a Python exception set, and that
    // exception is rethrown here. The nb::object holders drop their references.
    if (!chunk.is_valid() || !start.is_valid() || !end.is_valid() || !item.is_valid() ||
        PyDict_SetItem(item.ptr(), kText, chunk.ptr()) < 0 ||
        PyDict_SetItem(item.ptr(), kStartByte, start.ptr()) < 0 ||
        PyDict_SetItem(item.ptr(), kEndByte, end.ptr()) < 0) {
      throw nb::python_error();
    }
    // PyList_SET_ITEM steals the reference, so the dict is released from its holder.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return list;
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

    const std::string_view text = utf8_argument(values[0], "text");
    ingest::ChunkingOptions options;
    options.max_characters = unsigned_argument(values[1], "max_characters");
    // Omitted optional arguments keep the ChunkingOptions defaults.
    if (values[2] != nullptr) {
      options.overlap_characters = unsigned_argument(values[2], "overlap_characters");
    }
    if (values[3] != nullptr) options.strategy = parse_strategy(values[3]);
    // Validation runs only after every field is set, so rules that combine fields see their final
    // values.
    if (auto valid = ingest::validate_chunking_options(options); !valid) {
      raise_error(PyExc_ValueError, valid.error().message());
    }

    // The string_view points into the str's cached UTF-8 data. That str is borrowed from the
    // call's arguments, so it stays alive while the lock is released.
    const std::vector<ingest::ChunkSpan> spans =
        without_interpreter_lock([&] { return ingest::chunk_spans(text, options); });
    return chunks_to_py(values[0], spans).release().ptr();
  });
}

PyMethodDef chunk_text_definition = {
    "chunk_text",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&chunk_text)),
    METH_FASTCALL | METH_KEYWORDS,
    "chunk_text($module, /, text, *, max_characters, overlap_characters=0, strategy='sentence')\n"
    "--\n"
    "\n"
    "Split text into chunks of at most max_characters characters, preferably at\n"
    "sentence ends ('sentence') or at fixed positions ('fixed'), with consecutive\n"
    "chunks overlapping by up to overlap_characters. Returns a list of dicts with\n"
    "the keys 'text', 'start_byte' and 'end_byte' (UTF-8 byte offsets).",
};

}  // namespace

void add_chunk_text(nb::module_& module) { add_function(module, &chunk_text_definition); }

}  // namespace orrimund::python

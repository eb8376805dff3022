/*
 * Creates the module's exception classes on first use from a fixed table and keeps one reference
 * to each for the interpreter's life. Each table entry names its base by index, so a class's base
 * is built before the class itself. Core and graph errors are mapped onto these classes, or onto
 * ValueError, and built with their display text as the single argument. The raise functions set
 * that object as the pending Python exception and throw nb::python_error for translate_exceptions
 * to restore. adopt_exception_classes swaps the cache for another module's classes, so two copies
 * of this layer raise the same types.
 */
#include "python/errors.h"

#include <array>

namespace nb = nanobind;

namespace orrimund::python {
namespace {

struct ExceptionClass {
  const char* qualified_name;
  int base;  // index of the base class, or -1 for Exception
};

// Indexed by the PyExceptionClass value, so the order must match the enum. Every base index points
// to an earlier entry (0 or 8), so the recursion in exception_class always ends at Exception.
constexpr std::array<ExceptionClass, kPyExceptionClassCount> kExceptionClasses = {{
    {"_native.OrrimundError", -1},
    {"_native.DimensionMismatchError", 0},
    {"_native.PersistenceError", 0},
    {"_native.FilterError", 0},
    {"_native.UnsupportedFormatError", 0},
    {"_native.CorruptIndexError", 0},
    {"_native.InvalidIdentityError", 0},
    {"_native.RetrievalCapabilityUnavailableError", 0},
    {"_native.GraphError", 0},
    {"_native.InvalidGraphSchemaError", 8},
    {"_native.GraphQueryError", 8},
    {"_native.GraphCancelledError", 8},
    {"_native.GraphTimeoutError", 8},
    {"_native.StaleGraphSelectionError", 8},
}};

// Owned references, living as long as the interpreter.
std::array<PyObject*, kPyExceptionClassCount> g_classes{};

const char* bare_name(const char* qualified_name) {
  // sizeof counts the terminating NUL, hence the -1: "_native.GraphError" yields "GraphError".
  // Every name in the table must start with this prefix.
  return qualified_name + sizeof("_native.") - 1;
}

// Message texts may quote bytes read from files; a stray invalid sequence
// must not turn one error into another.
nb::object message_object(std::string_view text) {
  // With the "replace" handler, invalid bytes become U+FFFD instead of raising UnicodeDecodeError.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), text.size(), "replace");
  if (message == nullptr)
    throw nb::python_error();
  return nb::steal(message);
}

// InvalidQueryParameter becomes the built-in ValueError rather than a module class. The four kinds
// that break out of the switch, like any other kind, fall back to the root OrrimundError.
PyObject* mapped_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidIdentity:
      return exception_class(PyExceptionClass::InvalidIdentityError);
    case ErrorKind::DimensionMismatch:
      return exception_class(PyExceptionClass::DimensionMismatchError);
    case ErrorKind::InvalidRangeFilter:
      return exception_class(PyExceptionClass::FilterError);
    case ErrorKind::UnsupportedEncoding:
    case ErrorKind::InvalidFormat:
      return exception_class(PyExceptionClass::UnsupportedFormatError);
    case ErrorKind::RetrievalCapabilityUnavailable:
      return exception_class(PyExceptionClass::RetrievalCapabilityUnavailableError);
    case ErrorKind::Persistence:
      return exception_class(PyExceptionClass::PersistenceError);
    case ErrorKind::CorruptIndex:
      return exception_class(PyExceptionClass::CorruptIndexError);
    case ErrorKind::InvalidQueryParameter:
      return PyExc_ValueError;
    case ErrorKind::InvalidCanonicalRecordValue:
    case ErrorKind::InvalidCandidateScopeChunkId:
    case ErrorKind::StaleCandidateScope:
    case ErrorKind::MissingEmbedding:
      break;
  }
  return exception_class(PyExceptionClass::OrrimundError);
}

}  // namespace

// Returns a borrowed pointer, since g_classes holds the reference. For example, a first call for
// GraphTimeoutError (12) creates GraphError (8), which creates OrrimundError (0) on Exception. If
// creation fails, the slot stays null and a later call tries again.
PyObject* exception_class(PyExceptionClass which) {
  const int index = static_cast<int>(which);
  if (g_classes[index] == nullptr) {
    const ExceptionClass& definition = kExceptionClasses[index];
    PyObject* base = definition.base < 0
                         ? PyExc_Exception
                         : exception_class(static_cast<PyExceptionClass>(definition.base));
    // The text before the last dot of the dotted name becomes the class's __module__.
    PyObject* cls = PyErr_NewException(definition.qualified_name, base, nullptr);
    if (cls == nullptr)
      throw nb::python_error();
    g_classes[index] = cls;
  }
  return g_classes[index];
}

void add_exception_classes(nb::module_& module) {
  for (int i = 0; i < kPyExceptionClassCount; ++i) {
    PyObject* cls = exception_class(static_cast<PyExceptionClass>(i));
    module.attr(bare_name(kExceptionClasses[i].qualified_name)) = nb::handle(cls);
  }
}

void adopt_exception_classes(nb::handle module) {
  for (int i = 0; i < kPyExceptionClassCount; ++i) {
    nb::object cls = module.attr(bare_name(kExceptionClasses[i].qualified_name));
    // Drops any class this copy created earlier. release() moves the attribute's new reference
    // into the cache.
    Py_XDECREF(g_classes[i]);
    g_classes[i] = cls.release().ptr();
  }
}

nb::object py_error(OrrimundError error) {
  PyObject* cls = mapped_class(error.kind());
  nb::object message = message_object(error.display());
  PyObject* exception = PyObject_CallOneArg(cls, message.ptr());
  if (exception == nullptr)
    throw nb::python_error();
  return nb::steal(exception);
}

void raise_core_error(OrrimundError error) {
  nb::object exception = py_error(std::move(error));
  // Passing the instance together with its own type sets it as the exception unchanged.
  // nb::python_error then captures it as the pending error.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}

namespace {

// GraphErrorKind::Core carries no finer kind here, so the display text is searched. A message
// containing "invalid vector dimension" becomes DimensionMismatchError. Any other Core message,
// and any unlisted kind, becomes GraphError.
PyObject* mapped_graph_class(const graph::GraphError& error, const std::string& text) {
  using graph::GraphErrorKind;
  switch (error.kind()) {
    case GraphErrorKind::InvalidSchema:
      return exception_class(PyExceptionClass::InvalidGraphSchemaError);
    case GraphErrorKind::InvalidQuery:
    case GraphErrorKind::LimitExceeded:
      return exception_class(PyExceptionClass::GraphQueryError);
    case GraphErrorKind::StaleGeneration:
      return exception_class(PyExceptionClass::StaleGraphSelectionError);
    case GraphErrorKind::Cancelled:
      return exception_class(PyExceptionClass::GraphCancelledError);
    case GraphErrorKind::Timeout:
      return exception_class(PyExceptionClass::GraphTimeoutError);
    case GraphErrorKind::Core:
      if (text.find("invalid vector dimension") != std::string::npos)
        return exception_class(PyExceptionClass::DimensionMismatchError);
      if (text.find("retrieval is unavailable") != std::string::npos)
        return exception_class(PyExceptionClass::RetrievalCapabilityUnavailableError);
      break;
    default:
      break;
  }
  return exception_class(PyExceptionClass::GraphError);
}

}  // namespace

nb::object py_graph_error(const graph::GraphError& error) {
  // The text is computed once and used both to choose the class and as the message.
  const std::string text = error.display();
  nb::object message = message_object(text);
  PyObject* exception = PyObject_CallOneArg(mapped_graph_class(error, text), message.ptr());
  if (exception == nullptr)
    throw nb::python_error();
  return nb::steal(exception);
}

void raise_graph_error(const graph::GraphError& error) {
  nb::object exception = py_graph_error(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}

void raise_error(PyObject* cls, std::string_view message) {
  // The class and the decoded message are set as the pending error, which Python instantiates as
  // cls(message).
  PyErr_SetObject(cls, message_object(message).ptr());
  throw nb::python_error();
}

}  // namespace orrimund::python

/*
 * Converts Python arguments into core values: strings, unsigned ints, bools, paths, metric and
 * encoding names, metadata, `where` filters, embeddings and the search argument bundles. Every
 * failure is raised as a Python exception, through raise_error or a thrown nb::python_error, so
 * callers must run inside translate_exceptions. Filter dictionaries are parsed recursively: each
 * key yields one filter, and several keys are combined with And; the $and/$or depth is capped. A
 * single embedding comes from a buffer or from a list/tuple, while embedding rows come only from a
 * 2-D buffer. Aligned native float32 buffers are used in place, and every other real-number layout
 * is converted into owned storage.
 */
#include "python/from_python.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "python/callables.h"
#include "python/errors.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {
namespace {

// ---- Small helpers ---------------------------------------------------------

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_error(PyExc_TypeError, message);
}

// Shape errors in filters use the module's FilterError, while wrong key or operator types stay
// TypeError.
[[noreturn]] void raise_filter_error(const std::string& message) {
  raise_error(exception_class(PyExceptionClass::FilterError), message);
}

// ---- Metadata values -------------------------------------------------------

int64_t int64_of(PyObject* integer, const char* what) {
  int overflow = 0;
  // When out of range, this returns -1 with overflow set to ±1 and sets no exception, so the
  // overflow test must come first. For example, 2**63 yields an OverflowError naming `what`.
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow != 0)
    raise_error(PyExc_OverflowError,
                std::string(what) + " does not fit in a signed 64-bit integer");
  // -1 is a legitimate value; it is a failure only when an exception is pending.
  if (value == -1 && PyErr_Occurred())
    throw nb::python_error();
  return value;
}

// Looks up the timestamp marker attribute. Only AttributeError means "absent";
// any other failure of the lookup propagates.
std::optional<int64_t> timestamp_millis(PyObject* object) {
  // The interned name is created once and kept for the process.
  static PyObject* const kMarker = interned("__orrimund_timestamp_millis__");
  PyObject* attribute = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  // Both lookups return -1 on error, 0 when the attribute is absent (AttributeError suppressed)
  // and 1 with a new reference in `attribute`. Newer interpreters use the public call, older ones
  // the private equivalent.
  const int found = PyObject_GetOptionalAttr(object, kMarker, &attribute);
#else
  const int found = _PyObject_LookupAttr(object, kMarker, &attribute);
#endif
  if (found < 0)
    throw nb::python_error();
  if (found == 0)
    return std::nullopt;
  const nb::object value = nb::steal(attribute);
  if (PyLong_Check(value.ptr()))
    return int64_of(value.ptr(), "__orrimund_timestamp_millis__");
  // Besides ints, any object with __index__ is accepted as the marker's value.
  if (!PyIndex_Check(value.ptr())) {
    raise_type_error(std::string("__orrimund_timestamp_millis__ must be an int, got ") +
                     Py_TYPE(value.ptr())->tp_name);
  }
  const nb::object integer = checked(PyNumber_Index(value.ptr()));
  return int64_of(integer.ptr(), "__orrimund_timestamp_millis__");
}

// ---- Filters ---------------------------------------------------------------

Filter single_or_and(std::vector<Filter> filters) {
  // A single filter is returned bare rather than wrapped in an And of one.
  if (filters.size() == 1)
    return std::move(filters.front());
  return filter::And{std::move(filters)};
}

// Declared ahead because list parsing and dictionary parsing call each other.
Filter parse_filter_at(PyObject* object, int depth);

// `depth` counts the $and/$or lists enclosing the elements, this one included.
std::vector<Filter> parse_filter_list_at(PyObject* object, std::string_view op, int depth) {
  if (!PyList_Check(object))
    raise_filter_error(std::string(op) + " value must be a list");
  // The list check comes before the depth check. For `{"$and": [{"$or": [...]}]}`, the $or list is
  // checked at depth 2. A plain field dictionary inside a list adds no level.
  if (depth > kMaxFilterNesting) {
    raise_filter_error("$and/$or nesting deeper than " + std::to_string(kMaxFilterNesting) +
                       " levels is not supported");
  }
  std::vector<Filter> children;
  for_each_list_item(object,
                     [&](PyObject* item) { children.push_back(parse_filter_at(item, depth)); });
  return children;
}

// Appends the filter of one field's condition.
void parse_field_condition(std::string_view field, PyObject* condition, std::vector<Filter>& out) {
  if (!PyDict_Check(condition)) {
    // A non-dict condition is shorthand for equality: {"year": 2020} becomes Equals(year, 2020).
    out.push_back(filter::Equals{std::string(field), parse_metadata_value(condition)});
    return;
  }
  if (PyDict_GET_SIZE(condition) == 0)
    raise_filter_error("field filter cannot be empty");

  std::vector<Filter> conditions;
  std::optional<MetadataValue> lower;
  std::optional<MetadataValue> upper;
  // Several operators on one field are ANDed in dict order, and any range goes last. {"$ne": 3,
  // "$gte": 1, "$lte": 5} becomes And[NotEquals 3, Range(1, 5)].
  for_each_dict_item(condition, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key))
      raise_type_error("filter operators must be strings");
    const std::string_view op = utf8_view(key);
    if (op == "$eq") {
      conditions.push_back(filter::Equals{std::string(field), parse_metadata_value(value)});
    } else if (op == "$ne") {
      conditions.push_back(filter::NotEquals{std::string(field), parse_metadata_value(value)});
    } else if (op == "$in") {
      if (!PyList_Check(value))
        raise_filter_error("$in value must be a list");
      std::vector<MetadataValue> values;
      for_each_list_item(value,
                         [&](PyObject* item) { values.push_back(parse_metadata_value(item)); });
      conditions.push_back(filter::In{std::string(field), std::move(values)});
    } else if (op == "$gte") {
      // $gte and $lte are collected into one Range after the loop. Giving only one of them leaves
      // the other bound empty, which makes the range half-open.
      lower = parse_metadata_value(value);
    } else if (op == "$lte") {
      upper = parse_metadata_value(value);
    } else if (op == "$exists") {
      if (!PyBool_Check(value))
        raise_filter_error("$exists value must be a boolean");
      // Only the exact True is accepted; any other bool is refused.
      if (value == Py_False)
        raise_filter_error("$exists: false is not supported by Orrimund V1 filters");
      conditions.push_back(filter::Exists{std::string(field)});
    } else {
      raise_filter_error("unsupported filter operator '" + std::string(op) + "'");
    }
  });
  if (lower.has_value() || upper.has_value()) {
    conditions.push_back(filter::Range{std::string(field), std::move(lower), std::move(upper)});
  }
  // The field's filter is appended to the caller's list, beside the filters of sibling keys.
  out.push_back(single_or_and(std::move(conditions)));
}

// Each key adds one filter, and several keys become an And. {"a": 1, "$or": [...]} becomes
// And[Equals a, Or[...]].
Filter parse_filter_at(PyObject* object, int depth) {
  if (!PyDict_Check(object))
    raise_type_error("where must be a dictionary");
  if (PyDict_GET_SIZE(object) == 0)
    raise_filter_error("where filter cannot be empty");

  std::vector<Filter> filters;
  for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key))
      raise_type_error("filter keys must be strings");
    const std::string_view name = utf8_view(key);
    if (name == "$and") {
      filters.push_back(filter::And{parse_filter_list_at(value, name, depth + 1)});
    } else if (name == "$or") {
      filters.push_back(filter::Or{parse_filter_list_at(value, name, depth + 1)});
    } else {
      parse_field_condition(name, value, filters);
    }
  });
  return single_or_and(std::move(filters));
}

// ---- Embeddings ------------------------------------------------------------

// An element layout that a buffer may use for an embedding.
enum class ElementKind { Float, Signed, Unsigned };

struct ElementFormat {
  ElementKind kind;
  bool swap_bytes;  // stored in the other byte order than the host's
};

// Parses a struct-module format string of one real-number element, with an
// optional byte-order prefix; the element's width is the buffer's itemsize.
std::optional<ElementFormat> element_format(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr)
    format = "B";  // the buffer protocol's meaning of an absent format
  bool swap_bytes = false;
  // '@' and '=' mean host order, '<' means little-endian, and '>' and '!' mean big-endian. Bytes
  // are swapped only when the stated order differs from the host's.
  switch (*format) {
    case '@':
    case '=':
      ++format;
      break;
    case '<':
      swap_bytes = std::endian::native != std::endian::little;
      ++format;
      break;
    case '>':
    case '!':
      swap_bytes = std::endian::native != std::endian::big;
      ++format;
      break;
    default:
      break;
  }
  // Exactly one code character must follow the prefix, so "<f" passes while "ff" or "2f" do not.
  if (format[0] == '\0' || format[1] != '\0')
    return std::nullopt;
  const char code = format[0];
  // For floats, the code must agree with the width: 'e' needs 2 bytes, 'f' 4 and 'd' 8. Integer
  // codes take their width from itemsize, since the sizes of 'l' and 'n' vary by platform. For
  // example, 'l' with itemsize 8 is read as int64.
  if ((code == 'e' && itemsize == 2) || (code == 'f' && itemsize == 4) ||
      (code == 'd' && itemsize == 8)) {
    return ElementFormat{ElementKind::Float, swap_bytes};
  }
  const bool integer_width = itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
  if (integer_width && std::strchr("bhilqn", code) != nullptr)
    return ElementFormat{ElementKind::Signed, swap_bytes};
  if (integer_width && std::strchr("BHILQN", code) != nullptr)
    return ElementFormat{ElementKind::Unsigned, swap_bytes};
  return std::nullopt;
}

// Converts IEEE binary16 to binary32. The exponent is rebiased by 127 - 15 = 112 and the 10
// mantissa bits are shifted up 13. For example, 0x3C00 has exponent 15 and mantissa 0, which gives
// exponent field 127, i.e. 1.0f. Subnormals are mantissa × 2^-24, so 0x0001 gives 2^-24.
float half_to_float(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // zero or subnormal
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 0x1F)
    return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));  // inf or NaN
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

template <typename Bits>
Bits load_bits(const unsigned char* at, bool swap_bytes) {
  Bits bits;
  // memcpy avoids an unaligned load, because the buffer's bytes need not be aligned for Bits.
  std::memcpy(&bits, at, sizeof bits);
  return swap_bytes ? std::byteswap(bits) : bits;
}

template <typename Bits, typename Convert>
void convert_elements(const unsigned char* data, size_t count, bool swap_bytes, float* out,
                      Convert&& convert) {
  // Elements are packed at sizeof(Bits), which each caller picks to equal itemsize.
  for (size_t i = 0; i < count; ++i)
    out[i] = convert(load_bits<Bits>(data + i * sizeof(Bits), swap_bytes));
}

// Converts `count` elements of `itemsize` bytes each to float.
void convert_buffer(const unsigned char* data, size_t count, Py_ssize_t itemsize,
                    ElementFormat format, float* out) {
  const bool swap = format.swap_bytes;
  switch (format.kind) {
    case ElementKind::Float:
      // element_format lets only widths 2, 4 and 8 reach the Float case, so the else branch is the
      // 8-byte double. It is narrowed to float by rounding.
      if (itemsize == 2) {
        convert_elements<uint16_t>(data, count, swap, out, half_to_float);
      } else if (itemsize == 4) {
        convert_elements<uint32_t>(data, count, swap, out,
                                   [](uint32_t bits) { return std::bit_cast<float>(bits); });
      } else {
        convert_elements<uint64_t>(data, count, swap, out, [](uint64_t bits) {
          return static_cast<float>(std::bit_cast<double>(bits));
        });
      }
      return;
    case ElementKind::Signed:
      switch (itemsize) {
        case 1:
          convert_elements<uint8_t>(data, count, swap, out,
                                    [](uint8_t b) { return static_cast<float>(int8_t(b)); });
          return;
        case 2:
          convert_elements<uint16_t>(data, count, swap, out,
                                     [](uint16_t b) { return static_cast<float>(int16_t(b)); });
          return;
        case 4:
          convert_elements<uint32_t>(data, count, swap, out,
                                     [](uint32_t b) { return static_cast<float>(int32_t(b)); });
          return;
        default:
          convert_elements<uint64_t>(data, count, swap, out,
                                     [](uint64_t b) { return static_cast<float>(int64_t(b)); });
          return;
      }
    case ElementKind::Unsigned:
      switch (itemsize) {
        case 1:
          convert_elements<uint8_t>(data, count, swap, out,
                                    [](uint8_t b) { return static_cast<float>(b); });
          return;
        case 2:
          convert_elements<uint16_t>(data, count, swap, out,
                                     [](uint16_t b) { return static_cast<float>(b); });
          return;
        case 4:
          convert_elements<uint32_t>(data, count, swap, out,
                                     [](uint32_t b) { return static_cast<float>(b); });
          return;
        default:
          convert_elements<uint64_t>(data, count, swap, out,
                                     [](uint64_t b) { return static_cast<float>(b); });
          return;
      }
  }
}

// One element that is not exactly a float, converted as float() would.
double element_to_double(PyObject* item, std::string_view field) {
  const nb::object held = nb::borrow(item);  // __float__ may drop it from the list
  // PyFloat_AsDouble calls __float__, or __index__ when that is absent, so ints and numeric scalar
  // types are accepted.
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) {
    // Only TypeError and OverflowError, such as a str element or int 10**400, are reworded to name
    // the field. Other exceptions propagate as raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      std::string message = "'";  // appended: GCC 12 warns falsely on "'" + std::string
      message += field;
      message += "' must be a sequence of floats";
      raise_type_error(message);
    }
    throw nb::python_error();
  }
  return value;
}

// The elements of a list or tuple (the result of PySequence_Fast).
std::vector<float> convert_sequence(PyObject* sequence, std::string_view field) {
  std::vector<float> values;
  // The reservation uses the starting length. If the list grows later, push_back simply
  // reallocates.
  values.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(sequence)));
  Py_ssize_t i = 0;
  for (;;) {
    // Converting an element that is not exactly a float may run Python code
    // that changes a list, so its storage and length are re-read after each.
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    // Exact floats take the fast path. For [1.0, 2.0, 3], the loop copies two floats, converts 3
    // through element_to_double, then re-reads the list and returns. If the list shrinks
    // meanwhile, the re-read length stops the loop at the new end.
    for (; i < size && PyFloat_CheckExact(items[i]); ++i)
      values.push_back(static_cast<float>(PyFloat_AS_DOUBLE(items[i])));
    if (i >= size)
      return values;
    values.push_back(static_cast<float>(element_to_double(items[i], field)));
    ++i;
  }
}

}  // namespace

// ---- Strings -----------------------------------------------------------------

std::string_view utf8_view(PyObject* str) {
  Py_ssize_t length = 0;
  // The view points into UTF-8 data cached by the str object, so it is valid only while that
  // object lives. Strings with lone surrogates fail here and raise.
  const char* data = PyUnicode_AsUTF8AndSize(str, &length);
  if (data == nullptr)
    throw nb::python_error();
  return {data, static_cast<size_t>(length)};
}

// Only ASCII letters are folded, so names with other characters stay unchanged and match no
// keyword.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// ---- Arguments -----------------------------------------------------------------

PyObject* str_argument(PyObject* object, const char* name) {
  // str subclasses are accepted unchanged.
  if (!PyUnicode_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected str, got " +
                     Py_TYPE(object)->tp_name);
  }
  return object;
}

std::string_view utf8_argument(PyObject* object, const char* name) {
  return utf8_view(str_argument(object, name));
}

uint64_t unsigned_argument(PyObject* object, const char* name) {
  // bool is rejected although it is an int subclass, so limit=True is a TypeError. Any other
  // object with __index__ is accepted.
  if (PyBool_Check(object) || !PyIndex_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected int, got " +
                     Py_TYPE(object)->tp_name);
  }
  const nb::object integer = checked(PyNumber_Index(object));
  // The sign is tested in Python first, so a negative value gets its own message before
  // conversion.
  const int sign = PyObject_RichCompareBool(integer.ptr(), nb::int_(0).ptr(), Py_LT);
  if (sign < 0)
    throw nb::python_error();
  if (sign == 1) {
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': can't convert negative int to unsigned");
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.ptr());
  // The all-ones result is also a real value (2^64 - 1), so it is an error only when an exception
  // is pending. The library's error is replaced by one that names the argument.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_OverflowError,
                std::string("argument '") + name + "': int too big to convert");
  }
  return value;
}

bool bool_argument(PyObject* object, const char* name) {
  // Only True and False pass; 0 and 1 are refused.
  if (!PyBool_Check(object)) {
    raise_type_error(std::string("argument '") + name + "': expected bool, got " +
                     Py_TYPE(object)->tp_name);
  }
  return object == Py_True;
}

std::filesystem::path path_argument(PyObject* object, const char* name) {
  // PyOS_FSPath may return bytes, and bytes paths are refused along with failures. When the call
  // succeeded, PyErr_Clear has nothing to clear.
  nb::object text = nb::steal(PyOS_FSPath(object));
  if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': expected str or os.PathLike, got " +
                     Py_TYPE(object)->tp_name);
  }
  // The name is encoded with the filesystem encoding and its error handler.
  const nb::object encoded = checked(PyUnicode_EncodeFSDefault(text.ptr()));
  const std::string_view bytes(PyBytes_AS_STRING(encoded.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  // The system calls take NUL-terminated names and would silently use only
  // the part before the NUL, so such a name is refused as open() refuses it.
  if (bytes.find('\0') != std::string_view::npos)
    raise_error(PyExc_ValueError, "embedded null byte");
  return std::filesystem::path(std::string(bytes));
}

// ---- Names to core enumerations ----------------------------------------

VectorMetric parse_metric(std::string_view name) {
  // Matching ignores ASCII case, so "COSINE" and "Dot-Product" are both accepted. raise_error does
  // not return, so no return follows it.
  const std::string lowered = ascii_lower(name);
  if (lowered == "cosine")
    return VectorMetric::Cosine;
  if (lowered == "dot_product" || lowered == "dot-product" || lowered == "dotproduct")
    return VectorMetric::DotProduct;
  raise_error(PyExc_ValueError,
              "unsupported metric '" + std::string(name) + "'; expected 'cosine' or 'dot_product'");
}

VectorEncoding parse_encoding(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  if (lowered == "f32")
    return VectorEncoding::F32;
  if (lowered == "f16")
    return VectorEncoding::F16;
  if (lowered == "bf16")
    return VectorEncoding::BF16;
  // Each quantized encoding accepts a short name, a joined name and an underscored name.
  if (lowered == "i8" || lowered == "i8scalarquantized" || lowered == "i8_scalar_quantized")
    return VectorEncoding::I8ScalarQuantized;
  if (lowered == "binary" || lowered == "binaryquantized" || lowered == "binary_quantized")
    return VectorEncoding::BinaryQuantized;
  raise_error(PyExc_ValueError, "unsupported encoding '" + std::string(name) +
                                    "'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'");
}

// ---- Dictionary items ----------------------------------------------------

nb::object required_item(PyObject* dict, std::string_view key) {
  const nb::object key_object =
      checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  // Returns a borrowed reference. A null result without a pending error means the key is missing.
  PyObject* value = PyDict_GetItemWithError(dict, key_object.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred())
      throw nb::python_error();
    raise_error(PyExc_KeyError, "missing required key '" + std::string(key) + "'");
  }
  return nb::borrow(value);
}

MetadataMap optional_metadata(PyObject* dict) {
  static PyObject* const kMetadata = interned("metadata");
  PyObject* value = PyDict_GetItemWithError(dict, kMetadata);
  // A missing key gives an empty map, but metadata=None reaches parse_metadata and is a TypeError.
  if (value == nullptr) {
    if (PyErr_Occurred())
      throw nb::python_error();
    return {};
  }
  // Holds a reference because parsing may run Python code, such as an attribute lookup, that could
  // remove the value from the dict.
  const nb::object held = nb::borrow(value);
  return parse_metadata(held.ptr());
}

// ---- Metadata ------------------------------------------------------------

MetadataMap parse_metadata(PyObject* object) {
  if (!PyDict_Check(object))
    raise_type_error("metadata must be a dictionary");
  MetadataMap metadata;
  for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key))
      raise_type_error("metadata keys must be strings");
    metadata.insert_or_assign(std::string(utf8_view(key)), parse_metadata_value(value));
  });
  return metadata;
}

MetadataValue parse_metadata_value(PyObject* object) {
  // Instances of the exact built-in types cannot carry the timestamp marker
  // (neither they nor their types accept new attributes), so the common
  // cases skip the attribute lookup without changing the outcome.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyBool_Type)
    return MetadataValue::boolean(object == Py_True);
  if (type == &PyUnicode_Type)
    return MetadataValue::string(std::string(utf8_view(object)));
  if (type == &PyLong_Type)
    return MetadataValue::integer(int64_of(object, "metadata int"));
  if (type == &PyFloat_Type)
    return MetadataValue::floating(PyFloat_AS_DOUBLE(object));

  // The marker is checked before the subclass tests, so an int subclass that carries it becomes a
  // timestamp rather than an integer.
  if (const std::optional<int64_t> millis = timestamp_millis(object))
    return MetadataValue::timestamp_millis(*millis);
  if (PyUnicode_Check(object))
    return MetadataValue::string(std::string(utf8_view(object)));
  if (PyLong_Check(object))
    return MetadataValue::integer(int64_of(object, "metadata int"));
  if (PyFloat_Check(object))
    return MetadataValue::floating(PyFloat_AS_DOUBLE(object));
  // None, lists, dicts and every other type end here.
  raise_type_error("metadata values must be str, int, float, bool, or TimestampMillis");
}

// ---- Filters ---------------------------------------------------------------

Filter parse_filter(PyObject* object) {
  // Parsing starts at depth 0, while parse_filter_list starts at 1 because the list itself is one
  // level.
  return parse_filter_at(object, 0);
}

std::vector<Filter> parse_filter_list(PyObject* object, std::string_view op) {
  return parse_filter_list_at(object, op, 1);
}

std::optional<Filter> parse_optional_filter(PyObject* object) {
  // nullptr means the argument was omitted; None means an explicit "no filter".
  if (object == nullptr || object == Py_None)
    return std::nullopt;
  return parse_filter(object);
}

// ---- Embeddings ------------------------------------------------------------

void EmbeddingArgument::BufferRelease::operator()(Py_buffer* view) const {
  // The view lives on the heap, so the pointer held in buffer_ stays fixed while values_ points
  // into the exporter's memory that the view pins.
  PyBuffer_Release(view);
  delete view;
}

EmbeddingArgument::EmbeddingArgument(PyObject* object, std::string_view field) {
  const std::string name(field);
  // A str supports the sequence protocol, so it is refused before it can reach the sequence path.
  if (PyUnicode_Check(object))
    raise_type_error("Can't extract `str` to `Vec`");

  if (PyObject_CheckBuffer(object)) {
    auto unfilled = std::make_unique<Py_buffer>();
    // Until the fill succeeds, a plain unique_ptr owns the memory, because only a filled view may
    // be released. PyBUF_RECORDS_RO asks for strides and format and accepts read-only exporters.
    if (PyObject_GetBuffer(object, unfilled.get(), PyBUF_RECORDS_RO) != 0)
      throw nb::python_error();
    std::unique_ptr<Py_buffer, BufferRelease> view(unfilled.release());
    if (view->ndim != 1) {
      raise_type_error("'" + name + "' must be a one-dimensional array, got " +
                       std::to_string(view->ndim) + " dimensions");
    }
    // convert_buffer reads packed elements, so a strided 1-D view is refused rather than walked.
    if (!PyBuffer_IsContiguous(view.get(), 'C'))
      raise_type_error("'" + name + "' must be a contiguous array");
    const std::optional<ElementFormat> format = element_format(view->format, view->itemsize);
    if (!format.has_value()) {
      raise_type_error("'" + name + "' must be an array of real numbers, got buffer format '" +
                       (view->format == nullptr ? "B" : view->format) + "'");
    }
    const auto count = static_cast<size_t>(view->shape[0]);
    const auto* data = static_cast<const unsigned char*>(view->buf);
    // A copy is skipped only for aligned float32 in host order. In that case values_ spans the
    // exporter's memory and buffer_ keeps it pinned. Otherwise the data is converted into owned_
    // and the view is released at scope exit.
    const bool in_place = format->kind == ElementKind::Float && view->itemsize == 4 &&
                          !format->swap_bytes &&
                          reinterpret_cast<uintptr_t>(data) % alignof(float) == 0;
    if (in_place) {
      values_ = {reinterpret_cast<const float*>(data), count};
      buffer_ = std::move(view);
    } else {
      owned_.resize(count);
      convert_buffer(data, count, view->itemsize, *format, owned_.data());
      values_ = owned_;
    }
    return;
  }

  const std::string message = "'" + name + "' must be a sequence of floats";
  if (!PySequence_Check(object))
    raise_type_error(message);
  // PySequence_Fast gives a list or tuple, copying other iterables into a list. The message
  // becomes the TypeError for non-iterables.
  const nb::object sequence = checked(PySequence_Fast(object, message.c_str()));
  owned_ = convert_sequence(sequence.ptr(), field);
  values_ = owned_;
}

std::vector<float> EmbeddingArgument::take_vector() {
  // In the in-place case the data is copied out before the view is released. Otherwise owned_ is
  // moved. Afterwards the object is empty, so a second call returns an empty vector.
  std::vector<float> values =
      buffer_ != nullptr ? std::vector<float>(values_.begin(), values_.end()) : std::move(owned_);
  buffer_.reset();
  owned_.clear();
  values_ = {};
  return values;
}

void EmbeddingRows::BufferRelease::operator()(Py_buffer* view) const {
  PyBuffer_Release(view);
  delete view;
}

EmbeddingRows::EmbeddingRows(PyObject* object) {
  // There is no sequence fallback here: rows must come from a buffer.
  if (!PyObject_CheckBuffer(object)) {
    raise_type_error(std::string("embeddings must be a 2-D array of real numbers, got ") +
                     Py_TYPE(object)->tp_name);
  }
  auto unfilled = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, unfilled.get(), PyBUF_RECORDS_RO) != 0)
    throw nb::python_error();
  std::unique_ptr<Py_buffer, BufferRelease> view(unfilled.release());
  // A wrong dimension count is a ValueError here, whereas EmbeddingArgument raises a TypeError.
  if (view->ndim != 2) {
    raise_error(PyExc_ValueError, "embeddings must be a 2-D array; received " +
                                      std::to_string(view->ndim) + " dimensions");
  }
  const std::optional<ElementFormat> format = element_format(view->format, view->itemsize);
  if (!format.has_value()) {
    raise_type_error(
        std::string("embeddings must be an array of real numbers, got buffer format '") +
        (view->format == nullptr ? "B" : view->format) + "'");
  }
  rows_ = static_cast<size_t>(view->shape[0]);
  columns_ = static_cast<size_t>(view->shape[1]);
  const auto* data = static_cast<const unsigned char*>(view->buf);
  // Contiguity is part of the zero-copy condition rather than an error, because strided views are
  // converted below.
  const bool in_place = format->kind == ElementKind::Float && view->itemsize == 4 &&
                        !format->swap_bytes && PyBuffer_IsContiguous(view.get(), 'C') &&
                        reinterpret_cast<uintptr_t>(data) % alignof(float) == 0;
  if (in_place) {
    data_ = reinterpret_cast<const float*>(data);
    buffer_ = std::move(view);
    return;
  }
  // Strides may be negative or zero (broadcast views), so the shape alone
  // need not describe memory that exists: its product is checked before it
  // sizes the copy. Each row is walked by the strides, and a row whose
  // elements are adjacent converts in one step.
  if (columns_ != 0 && rows_ > owned_.max_size() / columns_)
    raise_error(PyExc_MemoryError, "embeddings has too many elements to convert");
  owned_.resize(rows_ * columns_);
  const Py_ssize_t row_stride = view->strides[0];
  const Py_ssize_t column_stride = view->strides[1];
  // For example, the transpose of a C-order 2×3 float64 array is 3×2 with strides (8, 24). Since
  // 24 differs from the itemsize of 8, each element is converted alone, and row r starts 8·r bytes
  // in.
  for (size_t r = 0; r < rows_; ++r) {
    const unsigned char* row = data + static_cast<Py_ssize_t>(r) * row_stride;
    float* out = owned_.data() + r * columns_;
    // A column stride equal to the itemsize means the row's elements are adjacent. A zero stride
    // (broadcast) goes the per-element way, reading one address repeatedly.
    if (column_stride == view->itemsize) {
      convert_buffer(row, columns_, view->itemsize, *format, out);
      continue;
    }
    for (size_t c = 0; c < columns_; ++c)
      convert_buffer(row + static_cast<Py_ssize_t>(c) * column_stride, 1, view->itemsize, *format,
                     out + c);
  }
  data_ = owned_.data();
}

// ---- Search arguments --------------------------------------------------------

uint64_t limit_argument(PyObject* object) {
  // The limit defaults to 10 only when omitted: limit=None reaches unsigned_argument and is a
  // TypeError.
  return object == nullptr ? 10 : unsigned_argument(object, "limit");
}

// Arguments convert in the order embedding, limit, where, so an error in an earlier one is
// reported first.
SearchQuery search_arguments(PyObject* embedding, PyObject* limit, PyObject* where) {
  SearchQuery query;
  query.embedding = EmbeddingArgument(embedding, "embedding").take_vector();
  query.limit = limit_argument(limit);
  query.filter = parse_optional_filter(where);
  return query;
}

HybridArguments hybrid_search_arguments(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static constexpr Parameter kParameters[] = {
      {"text"},
      {"embedding"},
      {"limit", true, false},
      {"where", true, false},
      {"vector_candidates", true, false},
      {"keyword_candidates", true, false},
      {"alpha", true, false},
  };
  PyObject* values[7];
  bind_arguments("hybrid_search", kParameters, args, nargs, kwnames, values);
  // Values are passed in the table's order, and hybrid_arguments treats a null entry as an omitted
  // argument.
  return hybrid_arguments(values[0], values[1], values[2], values[3], values[4], values[5],
                          values[6]);
}

HybridArguments hybrid_arguments(PyObject* text, PyObject* embedding, PyObject* limit,
                                 PyObject* where, PyObject* vector_candidates,
                                 PyObject* keyword_candidates, PyObject* alpha) {
  auto candidates = [](PyObject* object, const char* name) -> uint64_t {
    // Candidate counts default to 50 when omitted or None, unlike limit, where None is refused.
    return object == nullptr || object == Py_None ? 50 : unsigned_argument(object, name);
  };
  HybridArguments arguments;
  HybridQuery& query = arguments.query;
  query.text = std::string(utf8_argument(text, "text"));
  query.embedding = EmbeddingArgument(embedding, "embedding").take_vector();
  query.limit = limit_argument(limit);
  query.filter = parse_optional_filter(where);
  query.vector_candidates = candidates(vector_candidates, "vector_candidates");
  query.keyword_candidates = candidates(keyword_candidates, "keyword_candidates");
  if (alpha != nullptr) {
    // bool passes PyLong_Check, so alpha=True becomes 1.0. Ints too large for a double raise
    // OverflowError at the conversion below.
    if (!PyFloat_Check(alpha) && !PyLong_Check(alpha)) {
      raise_type_error(std::string("argument 'alpha': expected float, got ") +
                       Py_TYPE(alpha)->tp_name);
    }
    arguments.alpha = PyFloat_AsDouble(alpha);
    if (arguments.alpha == -1.0 && PyErr_Occurred())
      throw nb::python_error();
  }
  query.fusion = {0.6f, 0.4f};
  // try_with_alpha consumes the query and returns a core Result. Its error is raised through the
  // core mapping, and alpha is narrowed to float on the way in.
  query = value_or_raise(std::move(query).try_with_alpha(static_cast<float>(arguments.alpha)));
  return arguments;
}

}  // namespace orrimund::python

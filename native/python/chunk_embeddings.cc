/*
 * Builds the result of chunk_embeddings(chunk_ids): chunk_ids_argument turns a Python sequence
 * into unsigned IDs, and chunk_embeddings_to_py decodes those IDs' vectors from the index into one
 * new float buffer, which it hands to numpy without copying.
 */
#include "python/chunk_embeddings.h"

#include <nanobind/ndarray.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "python/borrow.h"
#include "python/errors.h"
#include "python/from_python.h"
#include "python/objects.h"

namespace nb = nanobind;

namespace orrimund::python {

std::vector<uint64_t> chunk_ids_argument(PyObject* object) {
  // str, bytes and bytearray pass PySequence_Check, so they are refused here explicitly rather
  // than read item by item.
  if (!PySequence_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object) ||
      PyByteArray_Check(object)) {
    raise_error(PyExc_TypeError,
                std::string("argument 'chunk_ids': expected a sequence of ints, got ") +
                    Py_TYPE(object)->tp_name);
  }
  // A tuple copy, so that converting an item cannot change what is walked.
  const nb::object items = checked(PySequence_Tuple(object));
  const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
  std::vector<uint64_t> ids;
  ids.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i)
    ids.push_back(unsigned_argument(PyTuple_GET_ITEM(items.ptr(), i), "chunk_ids"));
  return ids;
}

nb::object chunk_embeddings_to_py(const ExactVectorIndex& index,
                                  std::span<const uint64_t> chunk_ids) {
  const uint64_t dimension = index.dimension();
  size_t count;
  // The product of ID count and dimension must fit in size_t and stay within PTRDIFF_MAX bytes of
  // floats. For example, 3 IDs of dimension 4 give 12 floats; an overflowing size throws
  // std::bad_alloc before anything is allocated.
  if (__builtin_mul_overflow(chunk_ids.size(), dimension, &count) ||
      count > PTRDIFF_MAX / sizeof(float)) {
    throw std::bad_alloc();
  }
  // Left uninitialised: every element is written by the decode below.
  std::unique_ptr<float[]> buffer(new float[count]);
  const std::optional<size_t> missing = without_interpreter_lock([&] {
    return index.decode_chunk_embeddings(chunk_ids, std::span<float>(buffer.get(), count));
  });
  // `missing` is the position of the first unknown or deleted ID, so the message quotes that ID.
  if (missing) {
    raise_error(PyExc_KeyError,
                "chunk id " + std::to_string(chunk_ids[*missing]) + " is unknown or deleted");
  }
  float* data = buffer.get();
  // The capsule is made before release(), so if making it throws, the unique_ptr still frees the
  // buffer.
  nb::capsule owner(data, [](void* values) noexcept { delete[] static_cast<float*>(values); });
  buffer.release();  // the capsule frees it from here on
  nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig> array(
      data, {chunk_ids.size(), static_cast<size_t>(dimension)}, owner);
  return array.cast();
}

}  // namespace orrimund::python

/*
 * Helpers the persistence templates share: turning file sizes into a dict and reading the single
 * path argument.
 */
#include "python/graph_persistence_methods.h"

namespace nb = nanobind;

namespace orrimund::python {

nb::dict graph_file_sizes_to_py(const graph::GraphDatabaseFileSizes& sizes) {
  nb::dict report;
  report["corpus_bytes"] = nb::int_(sizes.corpus_bytes);
  report["schema_bytes"] = nb::int_(sizes.schema_bytes);
  report["graph_bytes"] = nb::int_(sizes.graph_bytes);
  return report;
}

// The function name is used when binding reports an argument error; path_argument converts the
// value.
std::filesystem::path graph_path_argument(const char* function, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameter kParameters[] = {{"path"}};
  PyObject* values[1];
  bind_arguments(function, kParameters, args, nargs, kwnames, values);
  return path_argument(values[0], "path");
}

}  // namespace orrimund::python

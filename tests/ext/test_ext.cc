// Test extension: exposes the binding layer's error mapping and borrow flags
// to pytest. It uses the exception classes registered by orrimund_graph._native.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/error.h"
#include "python/borrow.h"
#include "python/errors.h"

namespace nb = nanobind;
using namespace orrimund;

namespace {

// One sample error per kind, keyed by the kind's name.
OrrimundError sample_error(const std::string& kind) {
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
  throw nb::value_error("unknown error kind");
}

struct Guarded {
  python::BorrowFlag flag;
  std::atomic<bool> held{false};

  // Holds the flag exclusively (or shared) for `seconds` without the
  // interpreter lock, as the module's own methods do around core work.
  template <typename Borrow>
  void hold(double seconds) {
    Borrow borrow(flag);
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
    Borrow borrow(flag);
    callback();
  }
};

}  // namespace

NB_MODULE(orrimund_test_ext, m) {
  python::adopt_exception_classes(nb::module_::import_("orrimund_graph._native"));

  m.def("core_error", [](const std::string& kind) { return python::py_error(sample_error(kind)); });
  m.def("raise_core_error",
        [](const std::string& kind) { python::raise_core_error(sample_error(kind)); });

  nb::class_<Guarded>(m, "Guarded")
      .def(nb::init<>())
      .def_prop_ro("held", [](Guarded& g) { return g.held.load(); })
      .def("read", [](Guarded& g, double seconds) { g.hold<python::SharedBorrow>(seconds); })
      .def("write", [](Guarded& g, double seconds) { g.hold<python::ExclusiveBorrow>(seconds); })
      .def("read_calling",
           [](Guarded& g, nb::callable f) { g.call_while_held<python::SharedBorrow>(f); })
      .def("write_calling",
           [](Guarded& g, nb::callable f) { g.call_while_held<python::ExclusiveBorrow>(f); });
}

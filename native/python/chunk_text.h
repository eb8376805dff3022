// The module function chunk_text.
#pragma once

#include <nanobind/nanobind.h>

namespace orrimund::python {

void add_chunk_text(nanobind::module_& module);

}  // namespace orrimund::python

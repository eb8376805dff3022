// Advice to the kernel about how large buffers will be used.
#pragma once

#include <cstddef>

namespace orrimund {

// The size of a transparent huge page on the platforms the core targets.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks for transparent huge pages over the whole huge pages inside
// [data, data + size). For large buffers filled once from start to end (a
// file, its decoded records, stored vector rows): with 4 KiB pages,
// faulting them in costs as much as filling them. Call before the first
// write. Buffers under `min_size` are left alone, as they hold too few
// whole huge pages to repay the system call. Only advice, so a system
// without huge pages works the same.
void advise_huge_pages(const void* data, size_t size, size_t min_size = 4 * kHugePageBytes);

}  // namespace orrimund

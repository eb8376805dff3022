/*
 * Rounds a buffer inward to whole 2 MiB-aligned pages and asks the kernel for transparent huge
 * pages there, ignoring madvise's result; it does nothing without MADV_HUGEPAGE.
 */
#include "core/base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace orrimund {

void advise_huge_pages(const void* data, size_t size, size_t min_size) {
#ifdef MADV_HUGEPAGE
  if (size < min_size)
    return;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePageBytes - 1);
  if (begin < end)
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)size, (void)min_size;
#endif
}

}  // namespace orrimund

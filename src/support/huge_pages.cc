/*
 * Rounds a block's bounds to 2 MiB boundaries and passes the whole huge pages inside to madvise,
 * to ask for huge pages or to give back an unwritten tail; elsewhere than Linux both do nothing.
 */
#include "support/huge_pages.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarn {
namespace {
constexpr uintptr_t kHuge = uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < 3 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // The start rounds up, the end down: 8 MiB at 0x1FF000 gives 0x200000 to 0x800000.
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void release_unwritten(const void* data, size_t written, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < 3 * kHuge || written >= bytes) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // Spans from the first small page past the written bytes to the end of their huge page, never
  // past the block's last whole small page.
  const uintptr_t from = (begin + written + page - 1) & ~(page - 1);
  const uintptr_t huge_end = (begin + written + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = std::min(huge_end, (begin + bytes) & ~(page - 1));
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)data;
  (void)written;
  (void)bytes;
#endif
}

}  // namespace tarn

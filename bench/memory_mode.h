// How the allocator treats the large blocks a run frees (token lists, trees), so that every
// size of a benchmark runs under the same conditions.
#pragma once

#include <malloc.h>

namespace tarn::bench {

// Cold: every large block is mapped fresh and handed back when freed, as in one `tarn parse`
// of a file, so each run pays the kernel for its fresh pages. Without this the allocator
// keeps a block below its (adapting) limit of some tens of MB in its heap, so smaller sizes
// would reuse warm pages while larger ones pay for fresh ones.
inline void fresh_memory_per_run() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

// Warm: freed memory stays with the allocator, as in a process that parses again and again
// (the language server), and later runs land in pages that are already mapped.
inline void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace tarn::bench

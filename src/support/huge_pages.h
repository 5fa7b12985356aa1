// Advice for large blocks that are written once from start to end into memory the allocator
// has just mapped (token lists, tree arenas): faulting such a block in page by page costs a
// good part of the work done in it.
#pragma once

#include <cstddef>

namespace tarn {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge pages,
// which cuts the faults 512-fold. Only a hint: blocks too small to hold two whole huge pages
// are left alone, and a refusal changes nothing.
void prefer_huge_pages(const void* data, size_t bytes);

// For such a block of which only the first `written` bytes hold data: gives back the rest of
// the last huge page written, which the kernel backed whole. What lay past `written` is lost;
// the whole block stays the caller's to write again.
void release_unwritten(const void* data, size_t written, size_t bytes);

}  // namespace tarn

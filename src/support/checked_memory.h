// Allocations that ask first whether they fit. In a memory-limited control group the kernel ends
// a process that passes the limit instead of failing its allocation; within a MemoryChecked
// scope, every block of kLeastCheckedBytes or more that this thread allocates (and the fresh
// stacks its deep recursions take) is first weighed against the memory left, and one that would
// not fit throws std::bad_alloc, as it would under a limit on the address space.
//
//   {
//     const MemoryChecked checked;
//     try { work(); } catch (const std::bad_alloc&) { ... "not enough memory" ... }
//   }
#pragma once

#include <cstddef>

namespace tarn {

// What a checked block must leave beside itself: the small blocks allocated between two checked
// ones, which are not weighed one by one. Small, as the block itself is weighed whole, though
// much of a reservation is never touched: a larger margin would refuse texts that fit a limit
// set a tenth above what they take.
inline constexpr size_t kCheckedMargin = size_t{2} << 20;

class MemoryChecked {
 public:
  MemoryChecked();
  ~MemoryChecked();
  MemoryChecked(const MemoryChecked&) = delete;
  MemoryChecked& operator=(const MemoryChecked&) = delete;

 private:
  bool before_;
};

// Whether this thread's allocations are checked now (for a thread that carries on its work, as
// a fresh stack's does).
bool memory_checked();
void set_memory_checked(bool checked);

// Where checks are on: whether a block of `bytes` fits, with the margin, in the memory left
// (fits_in_memory_left); true where they are off.
bool checked_block_fits(size_t bytes);

}  // namespace tarn

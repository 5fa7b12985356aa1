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
#include <optional>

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

// What one item's work may take beside other work, for a step that a pipeline let in at an
// estimate made before the work: while the scope lasts, the blocks of kLeastAllowedBytes or more
// that this thread allocates, less those it frees, and the fresh stacks its deep recursions take,
// are counted against `bytes`, and a block that would take the count past it throws
// std::bad_alloc. A text whose cost its estimate did not see is stopped before it takes the room
// that the work beside it was given, and can be tried again alone.
//
// Blocks are counted whole, as reserved, where an estimate holds what is touched: an array that
// grows holds its old block beside one twice as large, half of it untouched. The allowance for an
// estimate is allowance_for(estimate).
//
//   {
//     const MemoryAllowance allowance(allowance_for(estimate.peak));
//     try { work(); } catch (const std::bad_alloc&) { ... try it again alone ... }
//   }
inline constexpr size_t kLeastAllowedBytes = size_t{64} << 10;

inline constexpr size_t allowance_for(size_t estimated_peak) { return 2 * estimated_peak; }

struct AllowanceCount {
  size_t bytes;
  size_t taken = 0;
};

class MemoryAllowance {
 public:
  explicit MemoryAllowance(size_t bytes);
  ~MemoryAllowance();
  MemoryAllowance(const MemoryAllowance&) = delete;
  MemoryAllowance& operator=(const MemoryAllowance&) = delete;

 private:
  AllowanceCount count_;
  AllowanceCount* before_;
};

// The allowance this thread's allocations are counted against now, or nullptr (for a thread that
// carries on its work, as a fresh stack's does).
AllowanceCount* memory_allowance();
void set_memory_allowance(AllowanceCount* allowance);

// Where an allowance is set: takes `bytes` from it, or returns false where they would pass it.
// Always true where none is set.
bool take_from_allowance(size_t bytes);
void give_to_allowance(size_t bytes);

// How a step of a pipeline is held to its memory: alone, each large block is weighed against the
// memory left (MemoryChecked); beside other work, the blocks are counted against the allowance of
// the estimate it was let in at (MemoryAllowance). Either way a block that does not fit throws
// std::bad_alloc.
class StepMemory {
 public:
  StepMemory(bool alone, size_t estimated_peak) {
    if (alone) {
      checked_.emplace();
    } else {
      allowance_.emplace(allowance_for(estimated_peak));
    }
  }

 private:
  std::optional<MemoryChecked> checked_;
  std::optional<MemoryAllowance> allowance_;
};

// Whether this thread's allocations are checked now (for a thread that carries on its work, as
// a fresh stack's does).
bool memory_checked();
void set_memory_checked(bool checked);

// Where checks are on: whether a block of `bytes` fits, with the margin, in the memory left
// (fits_in_memory_left); true where they are off.
bool checked_block_fits(size_t bytes);

}  // namespace tarn

#include "support/checked_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "support/fresh_stack.h"
#include "support/machine.h"
#include "support/worker_threads.h"

namespace tarn {
namespace {

thread_local bool checked_now = false;
thread_local AllowanceCount* allowance_now = nullptr;

}  // namespace

MemoryChecked::MemoryChecked() : before_(checked_now) { checked_now = true; }
MemoryChecked::~MemoryChecked() { checked_now = before_; }

MemoryAllowance::MemoryAllowance(size_t bytes) : count_{bytes}, before_(allowance_now) { allowance_now = &count_; }
MemoryAllowance::~MemoryAllowance() { allowance_now = before_; }

AllowanceCount* memory_allowance() { return allowance_now; }
void set_memory_allowance(AllowanceCount* allowance) { allowance_now = allowance; }

bool take_from_allowance(size_t bytes) {
  AllowanceCount* allowance = allowance_now;
  if (allowance == nullptr) return true;
  if (bytes > allowance->bytes - std::min(allowance->bytes, allowance->taken)) return false;
  allowance->taken += bytes;
  return true;
}

void give_to_allowance(size_t bytes) {
  if (AllowanceCount* allowance = allowance_now) allowance->taken -= std::min(allowance->taken, bytes);
}

bool memory_checked() { return checked_now; }
void set_memory_checked(bool checked) { checked_now = checked; }

bool checked_block_fits(size_t bytes) {
  if (!checked_now || bytes < kLeastCheckedBytes) return true;
  // Reading the memory left allocates nothing of this size; off meanwhile all the same.
  checked_now = false;
  bool fits = fits_in_memory_left(bytes + kCheckedMargin);
  if (!fits) {
    // What the heaps and the kept stacks hold free is room the process can give back: given
    // back before the block is refused, so that what other threads' work freed (each heap keeps
    // its own) and the pages of recursions past does not refuse a block that would fit without it.
    give_back_freed_memory();
    give_back_kept_stacks();
    fits = fits_in_memory_left(bytes + kCheckedMargin);
  }
  checked_now = true;
  return fits;
}

}  // namespace tarn

// The program's allocations: as the standard library's, but for a checked block that does not
// fit and a block past the allowance; and their release, with free to match malloc (which a
// sanitizer checks).
namespace {

void* allocate(std::size_t bytes) {
  if (bytes >= tarn::kLeastAllowedBytes) {
    if (bytes >= tarn::kLeastCheckedBytes && !tarn::checked_block_fits(bytes)) throw std::bad_alloc();
    if (!tarn::take_from_allowance(bytes)) throw std::bad_alloc();
  }
  for (;;) {
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (bytes >= tarn::kLeastAllowedBytes) tarn::give_to_allowance(bytes);
      throw std::bad_alloc();
    }
    handler();
  }
}

// A block of `bytes` (as allocated) freed.
void release(void* block, std::size_t bytes) noexcept {
  if (bytes >= tarn::kLeastAllowedBytes) tarn::give_to_allowance(bytes);
  std::free(block);
}

// A block of unknown size freed: where an allowance counts, what the allocator holds for it.
void release(void* block) noexcept {
  if (block != nullptr && tarn::memory_allowance() != nullptr) {
    release(block, ::malloc_usable_size(block));
    return;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& nothrow) noexcept { return operator new(bytes, nothrow); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t bytes) noexcept { release(block, bytes); }
void operator delete[](void* block, std::size_t bytes) noexcept { release(block, bytes); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

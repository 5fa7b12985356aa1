#include "support/checked_memory.h"

#include <cstdlib>
#include <new>

#include "support/machine.h"

namespace tarn {
namespace {

thread_local bool checked_now = false;

}  // namespace

MemoryChecked::MemoryChecked() : before_(checked_now) { checked_now = true; }
MemoryChecked::~MemoryChecked() { checked_now = before_; }

bool memory_checked() { return checked_now; }
void set_memory_checked(bool checked) { checked_now = checked; }

bool checked_block_fits(size_t bytes) {
  if (!checked_now || bytes < kLeastCheckedBytes) return true;
  // Reading the memory left allocates nothing of this size; off meanwhile all the same.
  checked_now = false;
  const bool fits = fits_in_memory_left(bytes + kCheckedMargin);
  checked_now = true;
  return fits;
}

}  // namespace tarn

// The program's allocations: as the standard library's, but for a checked block that does not
// fit; and their release, with free to match malloc (which a sanitizer checks).
namespace {

void* allocate(std::size_t bytes) {
  if (bytes >= tarn::kLeastCheckedBytes && !tarn::checked_block_fits(bytes)) throw std::bad_alloc();
  for (;;) {
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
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
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

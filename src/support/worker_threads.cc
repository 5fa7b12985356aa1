#include "support/worker_threads.h"

#include <malloc.h>
#include <sys/mman.h>

#include <utility>

#include "support/machine.h"

namespace tarn {
namespace {

// The work's deep recursions move to fresh stacks of their own (support/fresh_stack.h), so a
// worker needs far less than the usual 8 MiB.
constexpr size_t kStackSize = size_t{2} << 20;
constexpr size_t kStackGuard = 64 * 1024;  // unmapped below each stack: an overflow faults

}  // namespace

// The allocator gives each thread that allocates an arena of its own, each reserving 64 MiB of
// address space that it keeps however little it holds; the threads then share one instead. By
// default the allocator also raises its mapping threshold after each large free, so that the
// large blocks of later work come from the heap, whose holes keep address space that the work
// may need: after one 30 MB file, a second one just as large needed about 6 MiB more than alone.
// A fixed threshold maps them apart and returns them when freed.
//
// Without such a limit the arenas stay apart, but the raised thresholds (up to 32 MiB for a
// mapping, twice that kept free at a heap's top) let each worker's arena keep the large blocks
// of the items it worked on: 30 MB files formatted one at a time on 8 workers held 850 MB at
// their peak, where one worker held 510 MB. Fixed thresholds keep an arena to what its small
// blocks need; blocks of a megabyte and more are mapped apart, which costs nothing measurable
// beside their work.
void keep_allocator_within_one_thread_peak() {
  if (address_space_limit()) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return;
  }
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

void give_back_freed_memory() { ::malloc_trim(0); }

size_t WorkerThreads::start(size_t count, std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return threads_.size();
  threads_.reserve(threads_.size() + count);
  for (size_t t = 0; t < count; ++t) {
    void* mapping = ::mmap(nullptr, kStackGuard + kStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) break;
    void* stack = static_cast<char*>(mapping) + kStackGuard;
    pthread_t handle;
    const auto entry = [](void* self) -> void* {
      static_cast<WorkerThreads*>(self)->body_();
      return nullptr;
    };
    if (::mprotect(mapping, kStackGuard, PROT_NONE) != 0 ||
        ::pthread_attr_setstack(&attributes, stack, kStackSize) != 0 ||
        ::pthread_create(&handle, &attributes, entry, this) != 0) {
      ::munmap(mapping, kStackGuard + kStackSize);
      break;
    }
    threads_.push_back(Thread{handle, mapping});
  }
  ::pthread_attr_destroy(&attributes);
  return threads_.size();
}

void WorkerThreads::join() {
  for (const Thread& thread : threads_) {
    ::pthread_join(thread.handle, nullptr);
    ::munmap(thread.mapping, kStackGuard + kStackSize);
  }
  threads_.clear();
}

}  // namespace tarn

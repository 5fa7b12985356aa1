#include "support/worker_threads.h"

#include <sys/mman.h>

#include <utility>

#include "support/memory_ledger.h"

namespace tarn {
namespace {

// The work's deep recursions move to fresh stacks of their own (support/fresh_stack.h), so a
// worker needs far less than the usual 8 MiB.
constexpr size_t kStackSize = size_t{2} << 20;
constexpr size_t kStackGuard = 64 * 1024;  // unmapped below each stack: an overflow faults

}  // namespace

size_t WorkerThreads::start(size_t count, std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return threads_.size();
  threads_.reserve(threads_.size() + count);
  for (size_t t = 0; t < count; ++t) {
    // A thread is worth its base only where the room holds the work it takes up as well: three
    // times its base beside it.
    if (memory_ledger::room() < 4 * kWorkerBase || !memory_ledger::try_draw(kWorkerBase)) break;
    void* mapping = ::mmap(nullptr, kStackGuard + kStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
      memory_ledger::give_back(kWorkerBase);
      break;
    }
    void* stack = static_cast<char*>(mapping) + kStackGuard;
    pthread_t handle;
    const auto entry = [](void* self) -> void* {
      static_cast<WorkerThreads*>(self)->body_();
      memory_ledger::end_thread();
      return nullptr;
    };
    if (::mprotect(mapping, kStackGuard, PROT_NONE) != 0 ||
        ::pthread_attr_setstack(&attributes, stack, kStackSize) != 0 ||
        ::pthread_create(&handle, &attributes, entry, this) != 0) {
      ::munmap(mapping, kStackGuard + kStackSize);
      memory_ledger::give_back(kWorkerBase);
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
    memory_ledger::give_back(kWorkerBase);
  }
  threads_.clear();
}

}  // namespace tarn

#include "support/fresh_stack.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "support/memory_ledger.h"

namespace tarn {
namespace {

constexpr size_t kFreshStackSize = 1024 * 1024;

// The lowest usable address of this thread's stack, or 0 when it cannot be known.
struct StackBounds {
  bool looked_up = false;
  uintptr_t low = 0;
};
thread_local StackBounds this_thread_stack;

}  // namespace

uintptr_t stack_low() {
  if (!this_thread_stack.looked_up) {
    this_thread_stack.looked_up = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        this_thread_stack.low = reinterpret_cast<uintptr_t>(addr) + guard;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return this_thread_stack.low;
}

namespace {

struct FreshStackCall {
  void (*fn)(void*);
  void* arg;
  bool refusable;  // the caller's draws may be refused: the call's may too
  // What the call threw: an exception must not leave the thread it was thrown on, so it is
  // carried back and thrown again on the caller's.
  std::exception_ptr failure;
};

void* fresh_stack_entry(void* raw) {
  auto* call = static_cast<FreshStackCall*>(raw);
  set_draws_refusable(call->refusable);
  try {
    call->fn(call->arg);
  } catch (...) {
    call->failure = std::current_exception();
  }
  memory_ledger::end_thread();
  return nullptr;
}

// Below each fresh stack: unmapped room, so that an overflow faults instead of writing over
// other memory.
constexpr size_t kStackGuard = 64 * 1024;
// Stacks kept for later deep recursions as they are, their pages drawn from the account; up to
// kKeptStacks more are kept mapped with their pages given back (see give_back), but for under an
// address-space limit, and further ones are unmapped.
constexpr size_t kHotStacks = 16;
constexpr size_t kKeptStacks = 1024;

// The fresh stacks, mapped here and kept once their thread has finished. A thread stack of
// the C library's own is handed back to the kernel page by page when its thread ends, so the
// next deep parse had its pages faulted in and cleared again: each level of nesting past the
// thread's own stack cost several times what a level within it costs.
class StackPool {
 public:
  // Room for every stack kept, so that keeping one allocates nothing: the account may ask the
  // pool to give its stacks back from within an allocation.
  StackPool() {
    hot_.reserve(kHotStacks);
    cold_.reserve(kKeptStacks);
  }

  // A stack of kFreshStackSize bytes (its lowest address), drawn from the account. Throws
  // std::bad_alloc where the draw is refused or no stack can be mapped.
  void* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!hot_.empty()) {
        void* stack = hot_.back();
        hot_.pop_back();
        return stack;
      }
    }
    memory_ledger::draw(kFreshStackSize);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!cold_.empty()) {
        void* stack = cold_.back();
        cold_.pop_back();
        return stack;
      }
    }
    // Where the address space is full, once more after what is kept elsewhere is given back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) memory_ledger::give_back_freed_memory();
      void* block = mmap(nullptr, kStackGuard + kFreshStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (block != MAP_FAILED && mprotect(block, kStackGuard, PROT_NONE) == 0) {
        return static_cast<char*>(block) + kStackGuard;
      }
      if (block != MAP_FAILED) munmap(block, kStackGuard + kFreshStackSize);
    }
    memory_ledger::give_back(kFreshStackSize);
    throw std::bad_alloc();
  }

  // Beyond the first few, a kept stack's pages are given back at once and the mapping is kept
  // for the next thread. Pages only marked free (MADV_FREE) stay charged to a control group
  // until the kernel takes them, which in a memory-limited group it may not do before it ends
  // the process.
  void give_back(void* stack) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hot_.size() < kHotStacks) {
        hot_.push_back(stack);
        return;
      }
    }
    madvise(stack, kFreshStackSize, MADV_DONTNEED);
    memory_ledger::give_back(kFreshStackSize);
    std::lock_guard<std::mutex> lock(mutex_);
    if (cold_.size() < kKeptStacks && !memory_ledger::address_space_limited()) {
      cold_.push_back(stack);
      return;
    }
    munmap(static_cast<char*>(stack) - kStackGuard, kStackGuard + kFreshStackSize);
  }

  // Every kept stack, hot or not, unmapped: none is in use, and under a limit on the address
  // space a mapping counts whether its pages are there or not.
  void give_back_all() {
    size_t hot = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hot = hot_.size();
      for (std::vector<void*>* kept : {&hot_, &cold_}) {
        for (void* stack : *kept) munmap(static_cast<char*>(stack) - kStackGuard, kStackGuard + kFreshStackSize);
        kept->clear();
      }
    }
    memory_ledger::give_back(hot * kFreshStackSize);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> hot_;   // pages kept, drawn
  std::vector<void*> cold_;  // pages given back
};

// Never destroyed: a deep recursion may still run on another thread while the process exits.
StackPool& stack_pool() {
  static StackPool* pool = [] {
    auto* made = new StackPool;
    memory_ledger::on_short([] { stack_pool().give_back_all(); });
    return made;
  }();
  return *pool;
}

// Starts `thread` running the call on `stack` (kFreshStackSize bytes).
bool start_thread(pthread_t& thread, void* stack, FreshStackCall& call) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstack(&attr, stack, kFreshStackSize) == 0;
  const bool started = sized && pthread_create(&thread, &attr, fresh_stack_entry, &call) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

// The fresh stack belongs to a thread of its own that runs the call while this one waits:
// the simplest switch that sanitizers, debuggers and thread-local state all understand. A stack
// that cannot be had, drawn or started on is a failed allocation, never a run on what is left of
// this one.
void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  FreshStackCall call{fn, arg, draws_refusable(), nullptr};
  // What this thread has drawn is settled before it waits, so that of a deep recursion's many
  // threads only the one at work holds draws not yet settled (which the account's reserve holds).
  memory_ledger::settle_thread();
  memory_ledger::draw(kThreadKernelBytes);
  void* stack = nullptr;
  try {
    stack = stack_pool().take();
  } catch (const std::bad_alloc&) {
    memory_ledger::give_back(kThreadKernelBytes);
    throw;
  }
  pthread_t thread;
  const bool started = start_thread(thread, stack, call);
  if (started) pthread_join(thread, nullptr);
  stack_pool().give_back(stack);
  memory_ledger::give_back(kThreadKernelBytes);
  if (!started) throw std::bad_alloc();
  if (call.failure) std::rethrow_exception(call.failure);
}

void give_back_kept_stacks() { stack_pool().give_back_all(); }

}  // namespace tarn

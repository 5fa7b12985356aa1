#include "support/fresh_stack.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "support/checked_memory.h"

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
  bool checked;  // the caller's allocations are checked: the call's are too
  AllowanceCount* allowance;  // and counted against the caller's allowance, the stack too
  // What the call threw: an exception must not leave the thread it was thrown on, so it is
  // carried back and thrown again on the caller's.
  std::exception_ptr failure;
};

void* fresh_stack_entry(void* raw) {
  auto* call = static_cast<FreshStackCall*>(raw);
  set_memory_checked(call->checked);
  set_memory_allowance(call->allowance);
  try {
    // A stack is a block like any other where allocations are checked and counted: weighed
    // here, on the new stack, as the caller's has little room left.
    if (!checked_block_fits(kFreshStackSize) || !take_from_allowance(kFreshStackSize)) throw std::bad_alloc();
    try {
      call->fn(call->arg);
    } catch (...) {
      give_to_allowance(kFreshStackSize);
      throw;
    }
    give_to_allowance(kFreshStackSize);
  } catch (...) {
    call->failure = std::current_exception();
  }
  return nullptr;
}

// Below each fresh stack: unmapped room, so that an overflow faults instead of writing over
// other memory.
constexpr size_t kStackGuard = 64 * 1024;
// Stacks kept for later deep recursions as they are; up to kKeptStacks more are kept mapped with
// their pages given back (see give_back), and further ones are unmapped.
constexpr size_t kHotStacks = 16;
constexpr size_t kKeptStacks = 1024;

// The fresh stacks, mapped here and kept once their thread has finished. A thread stack of
// the C library's own is handed back to the kernel page by page when its thread ends, so the
// next deep parse had its pages faulted in and cleared again: each level of nesting past the
// thread's own stack cost several times what a level within it costs.
class StackPool {
 public:
  // A stack of kFreshStackSize bytes (its lowest address), or nullptr when none can be mapped.
  void* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        void* stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    void* block = mmap(nullptr, kStackGuard + kFreshStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (mprotect(block, kStackGuard, PROT_NONE) != 0) {
      munmap(block, kStackGuard + kFreshStackSize);
      return nullptr;
    }
    return static_cast<char*>(block) + kStackGuard;
  }

  // Beyond the first few, a kept stack's pages are given back at once and the mapping is kept
  // for the next thread. Pages only marked free (MADV_FREE) stay charged to a control group
  // until the kernel takes them, which in a memory-limited group it may not do before it ends
  // the process.
  void give_back(void* stack) {
    size_t kept = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept = free_.size();
      if (kept < kHotStacks) {
        free_.push_back(stack);
        return;
      }
    }
    if (kept < kKeptStacks) {
      madvise(stack, kFreshStackSize, MADV_DONTNEED);
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(stack);
      return;
    }
    munmap(static_cast<char*>(stack) - kStackGuard, kStackGuard + kFreshStackSize);
  }

  // Every kept stack, hot or not, unmapped: none is in use, and under a limit on the address
  // space a mapping counts whether its pages are there or not.
  void give_back_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (void* stack : free_) munmap(static_cast<char*>(stack) - kStackGuard, kStackGuard + kFreshStackSize);
    free_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

// Never destroyed: a deep recursion may still run on another thread while the process exits.
StackPool& stack_pool() {
  static StackPool* pool = new StackPool;
  return *pool;
}

// Starts `thread` running the call on `stack` (kFreshStackSize bytes), or, when `stack` is
// nullptr, on a stack the C library makes.
bool start_thread(pthread_t& thread, void* stack, FreshStackCall& call) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = stack != nullptr ? pthread_attr_setstack(&attr, stack, kFreshStackSize) == 0
                                      : pthread_attr_setstacksize(&attr, kFreshStackSize) == 0;
  const bool started = sized && pthread_create(&thread, &attr, fresh_stack_entry, &call) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

// The fresh stack belongs to a thread of its own that runs the call while this one waits:
// the simplest switch that sanitizers, debuggers and thread-local state all understand.
void run_on_fresh_stack(void (*fn)(void*), void* arg) {
  FreshStackCall call{fn, arg, memory_checked(), memory_allowance(), nullptr};
  void* stack = stack_pool().take();
  pthread_t thread;
  bool started = start_thread(thread, stack, call);
  if (!started && stack != nullptr) {
    stack_pool().give_back(stack);
    stack = nullptr;
    started = start_thread(thread, nullptr, call);
  }
  if (!started) {
    // No thread to be had: carry on here rather than fail the caller.
    fn(arg);
    return;
  }
  pthread_join(thread, nullptr);
  if (stack != nullptr) stack_pool().give_back(stack);
  if (call.failure) std::rethrow_exception(call.failure);
}

void give_back_kept_stacks() { stack_pool().give_back_all(); }

}  // namespace tarn

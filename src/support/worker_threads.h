// Threads for work that must also fit where a run on one thread fits: under a limit on the
// address space, what the threads themselves reserve is room the work may need.
//
//   keep_allocator_within_one_thread_peak();
//   WorkerThreads workers;
//   workers.start(8, [&] { serve_tasks(); });
//   ...
//   workers.join();  // every body has returned, every stack is given back
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace tarn {

// Sets the allocator up so that work on several threads holds what it would on one. Under a
// limit on the address space, has the allocator share one arena among all threads and
// map every large block apart, so that several threads together reserve no more than one
// would, and work done after other work has the room it has alone. Without such a limit, fixes
// the allocator's thresholds so that each thread's arena gives back the large blocks its work
// freed, and items that go one at a time on several threads hold what they would on one. The
// settings stay for the rest of the process: the allocator fixes its arena count the first time
// it needs one, and a fixed mapping threshold cannot be handed back to its own adjustment.
void keep_allocator_within_one_thread_peak();

// Has every thread's heap give back to the system the memory freed in it: a heap keeps what work
// on its thread freed for that thread's later work, so that work that went one item at a time on
// several threads would otherwise hold what each of them held at its peak.
void give_back_freed_memory();

// Threads that each run one body on a stack mapped here, smaller than the usual 8 MiB and
// unmapped as soon as the thread is joined. The thread library would keep its own stacks
// mapped for later threads.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  // Starts up to `count` threads running `body`, fewer when the system grants fewer; returns
  // how many run. Called once, or again only after join().
  size_t start(size_t count, std::function<void()> body);

  // Waits for every thread to return and unmaps its stack.
  void join();

  bool empty() const { return threads_.empty(); }

 private:
  struct Thread {
    pthread_t handle;
    void* mapping;  // the guard, then the stack
  };
  std::function<void()> body_;
  std::vector<Thread> threads_;
};

}  // namespace tarn

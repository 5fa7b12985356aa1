// Threads for work that must also fit where a run on one thread fits: each thread's base (its
// stack and its allocator arena) is drawn from the memory account before it starts.
//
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

// Threads that each run one body on a stack mapped here, smaller than the usual 8 MiB and
// unmapped as soon as the thread is joined. The thread library would keep its own stacks
// mapped for later threads.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  // Starts up to `count` threads running `body`, fewer when the system grants fewer or the
  // account's room holds fewer (each draws its base, kWorkerBase, and starts only where three
  // times as much is left beside it); returns how many run. Called once, or again only after join().
  size_t start(size_t count, std::function<void()> body);

  // Waits for every thread to return and unmaps its stack.
  void join();

  bool empty() const { return threads_.empty(); }
  size_t size() const { return threads_.size(); }

 private:
  struct Thread {
    pthread_t handle;
    void* mapping;  // the guard, then the stack
  };
  std::function<void()> body_;
  std::vector<Thread> threads_;
};

}  // namespace tarn

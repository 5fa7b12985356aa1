// A small fixed set of threads for work that can run beside the main thread.
//
//   WorkerPool pool(available_cores());
//   pool.submit([&] { ... });   // jobs start in the order they were handed in
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

// The processors this process may run on (its affinity mask), at least 1.
unsigned available_cores();

class WorkerPool {
 public:
  // Starts up to `threads` threads (at least one is asked for). When the system grants none,
  // `submit` runs each job itself, on the caller's thread.
  explicit WorkerPool(unsigned threads);
  // Jobs that have not started are dropped; those running are waited for.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarn

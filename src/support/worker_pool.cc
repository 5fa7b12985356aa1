/*
 * Runs submitted jobs on a fixed set of threads that take them in order from one shared queue. A
 * single mutex guards the queue and a single condition variable wakes the threads. When no thread
 * started, submit runs each job on the caller's thread. Destruction sets closing_, drops the
 * queued jobs, wakes every thread and joins them.
 */
#include "support/worker_pool.h"

#include <sched.h>

#include <system_error>
#include <utility>

namespace tarn {

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is used first. hardware_concurrency may return 0, which becomes 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads; with none, submit runs the jobs
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      // closing_ is checked before the queue, so no job starts once the pool is closing.
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other threads take jobs meanwhile and a job can call
    // submit.
    job();
  }
}

}  // namespace tarn

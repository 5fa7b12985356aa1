#include "support/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

size_t worker_count() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

void parallel_in_order(size_t count, size_t workers, const std::function<void(size_t)>& work,
                       const std::function<void(size_t)>& deliver) {
  workers = std::min(workers, count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i);
      deliver(i);
    }
    return;
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<char> done(count, 0);                 // guarded by mutex
  std::vector<std::exception_ptr> failures(count);  // failures[i] written before done[i]

  auto run = [&] {
    for (size_t i; !stopped && (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done[i] = 1;
      }
      finished.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // Joins whatever was started, however this call ends.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stopped;
    ~Joiner() {
      stopped = true;
      for (std::thread& thread : threads) thread.join();
    }
  } joiner{threads, stopped};
  for (size_t t = 0; t < workers; ++t) threads.emplace_back(run);

  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return done[i] != 0; });
    }
    if (failures[i]) std::rethrow_exception(failures[i]);
    deliver(i);
  }
}

}  // namespace tarn

#include "support/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "support/worker_pool.h"

namespace tarn {

size_t worker_count() { return available_cores(); }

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
  WorkerPool pool(static_cast<unsigned>(workers));
  // Declared after the pool, so it runs first however this call ends: the workers take no new
  // item, and the pool then waits for those running.
  struct Stop {
    std::atomic<bool>& stopped;
    ~Stop() { stopped = true; }
  } stop{stopped};
  for (size_t t = 0; t < workers; ++t) pool.submit(run);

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

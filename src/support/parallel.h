// Work spread over a WorkerPool, its results taken in order on the calling thread.
//
//   std::vector<Result> results(items.size());
//   parallel_in_order(items.size(), worker_count(),
//                     [&](size_t i) { results[i] = compute(items[i]); },  // on a worker
//                     [&](size_t i) { store(std::move(results[i])); });  // here, i = 0, 1, 2...
#pragma once

#include <cstddef>
#include <functional>

namespace tarn {

// One worker per core this process may run on, at least one.
size_t worker_count();

// Runs work(i) for every i below `count` on up to `workers` threads, and deliver(i) on the
// calling thread in ascending order of i, each once work(i) has finished. Each work(i) runs
// once; works on different i run at the same time, so they must touch only their own data. With
// one worker (or one item) everything runs on the calling thread, work(i) then deliver(i).
// An exception thrown by work(i) is thrown again from the call, at the point where deliver(i)
// would have run; the workers stop taking new items then.
void parallel_in_order(size_t count, size_t workers, const std::function<void(size_t)>& work,
                       const std::function<void(size_t)>& deliver);

}  // namespace tarn

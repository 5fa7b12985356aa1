// Work on many threads, results taken in order on the caller's.
#include "support/parallel.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn {
namespace {

// Items that take longer the earlier they come finish out of their order on many workers; the
// caller still takes them 0, 1, 2..., on its own thread, each after its work.
TEST(ParallelInOrder, DeliversInOrderOnTheCallersThread) {
  constexpr size_t kCount = 64;
  for (const size_t workers : {size_t{1}, size_t{3}, size_t{16}}) {
    SCOPED_TRACE(workers);
    std::vector<size_t> results(kCount, 0);
    std::vector<size_t> delivered;
    std::vector<std::thread::id> work_threads(kCount);
    const std::thread::id caller = std::this_thread::get_id();
    parallel_in_order(
        kCount, workers,
        [&](size_t i) {
          if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(4 - i));
          work_threads[i] = std::this_thread::get_id();
          results[i] = i * i;
        },
        [&](size_t i) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_EQ(results[i], i * i);
          delivered.push_back(i);
        });
    ASSERT_EQ(delivered.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(delivered[i], i);
    if (workers == 1) {
      for (const std::thread::id id : work_threads) EXPECT_EQ(id, caller);
    }
  }
}

// A failing item is reported where it would have been delivered: the items before it are
// delivered, none after it.
TEST(ParallelInOrder, AFailureStopsTheDeliveriesAtItsPlace) {
  for (const size_t workers : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(workers);
    std::vector<size_t> delivered;
    try {
      parallel_in_order(
          40, workers,
          [](size_t i) {
            if (i == 17) throw std::runtime_error("item 17");
          },
          [&](size_t i) { delivered.push_back(i); });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "item 17");
    }
    ASSERT_EQ(delivered.size(), 17u);
    EXPECT_EQ(delivered.back(), 16u);
  }
}

}  // namespace
}  // namespace tarn

// Items through the ordered pipeline: steps on many threads, decisions and records in order on
// the caller's, the bounds on what is in flight, and the retries alone.
#include "support/ordered_pipeline.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/memory_ledger.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread of its own and ends the test binary when it has not returned within
// the deadline: a pipeline that deadlocks fails in seconds, not at the suite's timeout.
void within_deadline(const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the pipeline did not finish within 20 s (a deadlock?)\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();  // an exception of the body, or an assertion's
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
  return ids;
}

// How many threads started since `before` are still listed, once none of them is ending any
// more: a thread just joined is listed until it has finished exiting, which on a busy machine
// can take a while. Gives up after five seconds, when some thread is not ending at all.
size_t threads_left_since(const std::set<std::string>& before) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    size_t started = 0;
    for (const std::string& id : thread_ids()) started += before.count(id) == 0 ? 1 : 0;
    if (started == 0 || std::chrono::steady_clock::now() >= deadline) return started;
    std::this_thread::sleep_for(100us);
  }
}

// What the steps saw, gathered under one lock.
struct Watch {
  std::mutex mutex;
  std::vector<size_t> in_flight;  // items whose prepare has started and that are not recorded
  size_t executing = 0;           // prepare and write steps running now
  size_t most_in_flight = 0;
  std::vector<size_t> recorded;

  void start_step() {
    std::lock_guard<std::mutex> lock(mutex);
    ++executing;
  }
  void end_step() {
    std::lock_guard<std::mutex> lock(mutex);
    --executing;
  }
};

// Items that take longer the earlier they come finish out of their order on many workers; the
// caller still decides and records them 0, 1, 2..., on its own thread, each after its steps.
TEST(OrderedPipeline, RecordsInOrderOnTheCallersThread) {
  constexpr size_t kCount = 64;
  for (const size_t workers : {size_t{1}, size_t{3}, size_t{16}}) {
    SCOPED_TRACE(workers);
    std::vector<size_t> results(kCount, 0);
    std::vector<char> written(kCount, 0);
    std::vector<size_t> decided, recorded;
    std::vector<std::thread::id> step_threads(kCount);
    std::thread::id caller;  // the thread that runs the pipeline
    PipelineStages stages;
    stages.prepare = [&](size_t i) {
      if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(4 - i));
      step_threads[i] = std::this_thread::get_id();
      results[i] = i * i;
      return StepResult::Done;
    };
    stages.decide = [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(results[i], i * i);
      decided.push_back(i);
      return i % 2 == 0 ? Verdict::Write : Verdict::Record;
    };
    stages.write = [&](size_t i) {
      written[i] = 1;
      return StepResult::Done;
    };
    std::vector<size_t> committed;
    stages.commit = [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(written[i], i % 2 == 0 ? 1 : 0) << i;
      committed.push_back(i);
      return StepResult::Done;
    };
    size_t durable = 0;  // the items committed as of the last make_durable
    stages.make_durable = [&] { durable = committed.size(); };
    stages.record = [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(committed.size(), i + 1) << "recorded before its commit, or the next one committed first";
      recorded.push_back(i);
    };
    size_t count = 0;
    within_deadline([&] {
      caller = std::this_thread::get_id();
      count = run_ordered_pipeline(kCount, PipelineLimits{workers}, stages);
    });
    EXPECT_EQ(count, kCount);
    EXPECT_EQ(durable, kCount) << "the last commits were not made durable";
    ASSERT_EQ(recorded.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(decided[i], i);
      EXPECT_EQ(recorded[i], i);
    }
    if (workers == 1) {
      for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(step_threads[i], caller);
    }
  }
}

// A step that throws, on a worker or on the calling thread, is reported where its item would
// have been recorded: the items before it are committed and recorded, none after it is, and no
// step runs once the call has returned. Every commit made is made durable, also those of the
// stretch that a throwing commit or record cut short. The same holds when the step first runs
// short of resources beside other work and throws on its run alone. Steps of later items may
// have run meanwhile (a write that a worker took up before the throw was known), but none of
// them gets a commit.
TEST(OrderedPipeline, AnExceptionStopsTheRecordsAtItsPlace) {
  enum class Where { Measure, Prepare, Decide, Write, Commit, Record };
  const struct {
    const char* name;
    Where where;
  } steps[] = {{"measure", Where::Measure}, {"prepare", Where::Prepare}, {"decide", Where::Decide},
               {"write", Where::Write},     {"commit", Where::Commit},   {"record", Where::Record}};
  for (const auto& step : steps) {
    for (const bool on_retry : {false, true}) {
      for (const size_t workers : {size_t{1}, size_t{4}}) {
        // On one worker every step runs alone already: running short is final there.
        if (on_retry && workers == 1) continue;
        // Nor is anything measured there.
        if (step.where == Where::Measure && workers == 1) continue;
        SCOPED_TRACE(std::string(step.name) + " on " + std::to_string(workers) + (on_retry ? ", on its retry" : ""));
        const Where where = step.where;
        std::vector<size_t> committed, recorded;
        std::atomic<size_t> steps_running{0};
        std::atomic<int> attempts{0};
        // Throws at item 17 in `at`; where it may run short first, it does so once.
        auto maybe_throw = [&](size_t i, Where at) {
          if (where != at || i != 17) return StepResult::Done;
          const bool may_retry = at == Where::Prepare || at == Where::Write || at == Where::Commit;
          if (on_retry && may_retry && attempts++ == 0) return StepResult::ShortOfResources;
          throw std::runtime_error("item 17");
        };
        auto on_worker = [&](size_t i, Where at) {
          ++steps_running;
          std::this_thread::sleep_for(100us);
          --steps_running;
          return maybe_throw(i, at);
        };
        PipelineStages stages;
        stages.measure = [&](size_t i) {
          maybe_throw(i, Where::Measure);
          return ItemFootprint{1, std::nullopt};
        };
        stages.prepare = [&](size_t i) { return on_worker(i, Where::Prepare); };
        stages.decide = [&](size_t i) {
          maybe_throw(i, Where::Decide);
          return Verdict::Write;
        };
        stages.write = [&](size_t i) {
          if (i == 16) std::this_thread::sleep_for(20ms);
          return on_worker(i, Where::Write);
        };
        stages.commit = [&](size_t i) {
          const StepResult result = maybe_throw(i, Where::Commit);
          if (result == StepResult::Done) committed.push_back(i);
          return result;
        };
        size_t durable = 0;  // the items committed as of the last make_durable
        stages.make_durable = [&] { durable = committed.size(); };
        stages.record = [&](size_t i) {
          maybe_throw(i, Where::Record);
          recorded.push_back(i);
        };
        within_deadline([&] {
          try {
            run_ordered_pipeline(40, PipelineLimits{workers}, stages);
            ADD_FAILURE() << "nothing thrown";
          } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "item 17");
          }
          EXPECT_EQ(steps_running.load(), 0u);
        });
        ASSERT_EQ(recorded.size(), 17u);
        EXPECT_EQ(recorded.back(), 16u);
        ASSERT_EQ(committed.size(), where == Where::Record ? 18u : 17u);
        EXPECT_EQ(committed.back(), where == Where::Record ? 17u : 16u);
        EXPECT_EQ(durable, committed.size()) << "commits left without make_durable";
      }
    }
  }
}

// A write that throws ends the run at its item once it is known, though an earlier item is still
// being written: no write of a later item starts from then on, decided and queued as they are,
// or decided after it. Two workers write; while item 16's write holds one of them until well
// after the throw, item 17's throws on the other, so that no worker is free to take up a write
// before the throw is known. The last verdict is given only after it.
TEST(OrderedPipeline, NoWriteStartsOnceAWriteHasThrown) {
  constexpr size_t kCount = 40, kThrows = 17;
  std::mutex mutex;
  std::condition_variable changed;
  size_t decided = 0;
  bool thrown = false;
  std::vector<size_t> started_after;  // items whose write started once kThrows's had thrown
  PipelineStages stages;
  stages.prepare = [](size_t) { return StepResult::Done; };
  stages.decide = [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    ++decided;
    changed.notify_all();
    if (i == kCount - 1) {
      // The last verdict comes once the throw is known: its write must not be queued after it.
      changed.wait(lock, [&] { return thrown; });
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
    return Verdict::Write;
  };
  stages.write = [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    if (thrown && i > kThrows) started_after.push_back(i);
    if (i == kThrows - 1) {
      changed.wait(lock, [&] { return thrown; });
      lock.unlock();
      // The other worker is free meanwhile: its throw is settled long before, even on a busy machine.
      std::this_thread::sleep_for(200ms);
    } else if (i == kThrows) {
      // Once every later item's write is queued.
      changed.wait(lock, [&] { return decided == kCount; });
      thrown = true;
      changed.notify_all();
      throw std::runtime_error("item 17");
    }
    return StepResult::Done;
  };
  std::vector<size_t> recorded;
  stages.record = [&](size_t i) { recorded.push_back(i); };
  within_deadline([&] {
    EXPECT_THROW(run_ordered_pipeline(kCount, PipelineLimits{2}, stages), std::runtime_error);
  });
  EXPECT_EQ(recorded.size(), kThrows);
  EXPECT_EQ(started_after, std::vector<size_t>{}) << "writes started after the throw was known";
}

// The item whose verdict is Stop and every later one are neither written nor recorded, though
// the workers have prepared some of them; the items before it are written and recorded.
TEST(OrderedPipeline, NothingPastAStopIsWrittenOrRecorded) {
  for (const size_t stop : {size_t{0}, size_t{9}, size_t{29}}) {
    for (const size_t workers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::to_string(stop) + " on " + std::to_string(workers));
      std::vector<char> written(30, 0);
      std::vector<size_t> recorded;
      PipelineStages stages;
      stages.prepare = [](size_t) { return StepResult::Done; };
      stages.decide = [&](size_t i) { return i == stop ? Verdict::Stop : Verdict::Write; };
      stages.write = [&](size_t i) {
        std::this_thread::sleep_for(200us);
        written[i] = 1;
        return StepResult::Done;
      };
      stages.record = [&](size_t i) { recorded.push_back(i); };
      size_t count = 0;
      within_deadline([&] { count = run_ordered_pipeline(30, PipelineLimits{workers}, stages); });
      EXPECT_EQ(count, stop);
      ASSERT_EQ(recorded.size(), stop);
      for (size_t i = 0; i < 30; ++i) EXPECT_EQ(written[i], i < stop ? 1 : 0) << i;
    }
  }
}

// The pace of a run under a limit on the address space 512 MiB above what the process maps now:
// taken in a child that sets the limit, that room less the account's reserve.
size_t pace_under_an_address_space_limit() {
  const testing::RunResult run = testing::run_forked(
      [] {
        // What the process keeps for later use goes first, so that what it maps only grows.
        memory_ledger::give_back_freed_memory();
        if (!testing::limit_address_space(size_t{512} << 20)) return 2;
        memory_ledger::start();
        // The account may have been started before the fork: a draw that does not fit reads what
        // the limit leaves now, before it is refused.
        if (memory_ledger::try_draw(SIZE_MAX / 2)) return 3;
        const RunPace pace;
        std::printf("%zu", pace.now(0));
        return 0;
      },
      {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? std::stoull(run.out) : 0;
}

// The bounds on what is in flight, watched from the steps while item 0 holds up every record so
// that the window fills: the count of items, the source bytes (an item larger than the budget
// alone), also where the budget is the pace the memory account gives under a limit that the test
// sets, and never two items of one file.
TEST(OrderedPipeline, InFlightStaysWithinTheCountTheBytesAndOneItemPerFile) {
  constexpr size_t kCount = 48;
  constexpr size_t kBudget = 100;
  const size_t limited = pace_under_an_address_space_limit();
  // Less the account's reserve.
  ASSERT_GT(limited, size_t{400} << 20);
  ASSERT_LT(limited, size_t{512} << 20);
  struct Case {
    const char* name;
    PipelineLimits limits;
    size_t files;  // item i reads file i % files
  } cases[] = {
      {"count", {8, 5, size_t{1} << 40}, kCount},
      {"bytes", {8, 64, kBudget}, kCount},
      {"bytes, the pace under an address-space limit", {8, 64, limited}, kCount},
      {"one file under several names", {8, 64, size_t{1} << 40}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes against the budget: most items a few hundredths of it, every eleventh one and a
    // half times it.
    const size_t unit = std::max<size_t>(c.limits.max_bytes / kBudget, 1);
    std::vector<size_t> sizes(kCount);
    for (size_t i = 0; i < kCount; ++i) sizes[i] = unit * (i % 11 == 5 ? 150 : 5 + (i * 7) % 30);
    const bool by_bytes = c.limits.max_bytes < (size_t{1} << 40);
    Watch watch;
    size_t most_bytes = 0, largest_alone = 0;
    PipelineStages stages;
    stages.measure = [&](size_t i) {
      return ItemFootprint{sizes[i], FileIdentity{1, static_cast<ino_t>(i % c.files)}};
    };
    stages.prepare = [&](size_t i) {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        size_t bytes = sizes[i];
        for (size_t other : watch.in_flight) {
          bytes += sizes[other];
          EXPECT_NE(other % c.files, i % c.files) << "items " << other << " and " << i << " read one file together";
        }
        watch.in_flight.push_back(i);
        watch.most_in_flight = std::max(watch.most_in_flight, watch.in_flight.size());
        if (sizes[i] > c.limits.max_bytes) {
          EXPECT_EQ(watch.in_flight.size(), 1u) << "item " << i << " is larger than the budget, yet not alone";
          largest_alone = std::max(largest_alone, sizes[i]);
        } else {
          most_bytes = std::max(most_bytes, bytes);
        }
      }
      if (i == 0) std::this_thread::sleep_for(50ms);
      return StepResult::Done;
    };
    stages.record = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      std::erase(watch.in_flight, i);
      // Nothing past the budget either while a large item was alone.
      EXPECT_TRUE(watch.in_flight.empty() || sizes[i] <= c.limits.max_bytes);
    };
    within_deadline([&] { run_ordered_pipeline(kCount, c.limits, stages); });
    EXPECT_LE(watch.most_in_flight, c.limits.max_items);
    EXPECT_LE(most_bytes, c.limits.max_bytes);
    if (std::string(c.name) == "count") {
      EXPECT_EQ(watch.most_in_flight, c.limits.max_items);
    }
    if (by_bytes) {
      EXPECT_GT(most_bytes, c.limits.max_bytes / 2) << "the budget, not the count, bounded this run";
      EXPECT_EQ(largest_alone, 150 * unit);
    }
  }
}

// Where the room holds fewer workers than asked for, prepare steps that wait for room never take
// every one: items each estimated past half the budget wait for the one before them to be
// written and recorded, and the writes need a worker of their own. Taken in a child under an
// address-space limit that leaves room for a few workers' bases; it prints how many threads ran
// steps, and SIGALRM ends it where the run never ends.
TEST(OrderedPipeline, WorkersFewerThanAskedForStillWrite) {
  constexpr size_t kCount = 40;
  const testing::RunResult run = testing::run_forked(
      [] {
        memory_ledger::give_back_freed_memory();
        if (!testing::limit_address_space(8 * kWorkerBase)) return 2;
        memory_ledger::start();
        // A draw that does not fit reads what the limit leaves now.
        if (memory_ledger::try_draw(SIZE_MAX / 2)) return 3;
        ::alarm(20);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::vector<size_t> recorded;
        PipelineStages stages;
        // Each item a hand-off of its own, many in the window, one at a time past its measure.
        constexpr size_t kBudget = size_t{16} << 20;
        stages.measure = [](size_t) { return ItemFootprint{size_t{40} << 10, std::nullopt}; };
        stages.estimate = [](size_t) { return kBudget * 3 / 5; };
        stages.prepare = [&](size_t) {
          std::lock_guard<std::mutex> lock(mutex);
          threads.insert(std::this_thread::get_id());
          return StepResult::Done;
        };
        stages.decide = [](size_t) { return Verdict::Write; };
        stages.write = [&](size_t) {
          std::this_thread::sleep_for(1ms);
          std::lock_guard<std::mutex> lock(mutex);
          threads.insert(std::this_thread::get_id());
          return StepResult::Done;
        };
        stages.record = [&](size_t i) { recorded.push_back(i); };
        if (run_ordered_pipeline(kCount, PipelineLimits{8, 0, kBudget}, stages) != kCount) return 4;
        for (size_t i = 0; i < kCount; ++i) {
          if (i >= recorded.size() || recorded[i] != i) return 5;
        }
        std::printf("%zu", threads.size());
        return 0;
      },
      {});
  ASSERT_EQ(run.signal, 0) << "the run did not end (every worker waiting for room?)";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Several workers, no more than the 8 that prepare steps may take at once: otherwise the case
  // did not arise.
  const size_t threads = std::stoull(run.out);
  EXPECT_GE(threads, 2u);
  EXPECT_LT(threads, 9u);
}

// A step that fails for want of resources beside other work runs once more with nothing else in
// flight: after the commits of the items before it, with every item after it sent back (whatever
// its steps had done), the workers ended and no other step running. Its second outcome is final,
// though it ran short again. Once it is recorded the run goes back to every worker: the items
// sent back run again on the workers, not one by one on the calling thread.
TEST(OrderedPipeline, AStepShortOfResourcesRunsAgainAlone) {
  constexpr size_t kCount = 40;
  enum class Where { Prepare, Write, Commit };
  for (const Where where : {Where::Prepare, Where::Write, Where::Commit}) {
    SCOPED_TRACE(where == Where::Prepare ? "prepare" : where == Where::Write ? "write" : "commit");
    constexpr size_t kShort = 11;
    Watch watch;
    std::vector<char> written(kCount, 0), prepared(kCount, 0), committed(kCount, 0);
    std::vector<int> attempts(kCount, 0), short_attempts(kCount, 0);
    std::vector<size_t> forgotten;
    std::atomic<bool> retried{false};
    std::atomic<bool> short_recorded{false};
    // The threads of each item's last prepare and write.
    std::vector<std::thread::id> prepared_on(kCount), written_on(kCount);
    std::set<std::string> threads_before;  // the run's own thread and the ones before it
    std::thread::id caller;
    auto check_alone = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(watch.executing, where == Where::Commit ? 0u : 1u) << "another step runs beside the retry";
      // The workers have ended, so that their stacks leave the retry all the room there is.
      EXPECT_EQ(threads_left_since(threads_before), 0u);
      for (size_t before = 0; before < i; ++before) EXPECT_TRUE(committed[before]) << before;
      for (size_t after = i + 1; after < kCount; ++after) {
        EXPECT_FALSE(prepared[after]) << after;
        EXPECT_FALSE(written[after]) << after;
      }
      retried = true;
    };
    // Item kShort runs short in `at` every time: beside others, and then alone.
    auto runs_short = [&](size_t i, Where at) {
      if (where != at || i != kShort) return false;
      if (++short_attempts[i] == 2) check_alone(i);
      return true;
    };
    // From the retry to its record only the item that runs again has steps, on the calling thread.
    auto check_step = [&](size_t i) {
      if (retried && !short_recorded) {
        EXPECT_EQ(i, kShort) << "a step of another item runs before the retried one is recorded";
        EXPECT_EQ(std::this_thread::get_id(), caller) << i;
      }
    };
    PipelineStages stages;
    stages.prepare = [&](size_t i) {
      watch.start_step();
      check_step(i);
      prepared_on[i] = std::this_thread::get_id();
      std::this_thread::sleep_for(200us);
      ++attempts[i];
      const bool short_of = runs_short(i, Where::Prepare);
      prepared[i] = 1;
      watch.end_step();
      return short_of ? StepResult::ShortOfResources : StepResult::Done;
    };
    stages.decide = [](size_t) { return Verdict::Write; };
    stages.write = [&](size_t i) {
      watch.start_step();
      check_step(i);
      written_on[i] = std::this_thread::get_id();
      std::this_thread::sleep_for(300us);
      const bool short_of = runs_short(i, Where::Write);
      written[i] = 1;
      watch.end_step();
      return short_of ? StepResult::ShortOfResources : StepResult::Done;
    };
    stages.commit = [&](size_t i) {
      EXPECT_TRUE(written[i]) << i;
      committed[i] = 1;
      return runs_short(i, Where::Commit) ? StepResult::ShortOfResources : StepResult::Done;
    };
    stages.record = [&](size_t i) {
      EXPECT_TRUE(committed[i]) << i;
      watch.recorded.push_back(i);
      if (i == kShort) short_recorded = true;
    };
    stages.forget = [&](size_t i) {
      EXPECT_FALSE(committed[i]) << i;
      prepared[i] = 0;
      written[i] = 0;
      forgotten.push_back(i);
    };
    within_deadline([&] {
      caller = std::this_thread::get_id();
      threads_before = thread_ids();
      run_ordered_pipeline(kCount, PipelineLimits{6}, stages);
    });
    EXPECT_TRUE(retried);
    EXPECT_EQ(short_attempts[kShort], 2);
    ASSERT_EQ(watch.recorded.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(watch.recorded[i], i);
    EXPECT_FALSE(forgotten.empty()) << "nothing was in flight after the item that ran short";
    for (size_t i : forgotten) {
      EXPECT_GT(i, kShort);
      EXPECT_EQ(attempts[i], 2) << i;
    }
    EXPECT_EQ(attempts[kShort], where == Where::Prepare ? 2 : 1);
    // Every later item prepared and written, the last time, on a worker.
    for (size_t i = kShort + 1; i < kCount; ++i) {
      EXPECT_NE(prepared_on[i], caller) << "item " << i << " prepared on the calling thread after the retry";
      EXPECT_NE(written_on[i], caller) << "item " << i << " written on the calling thread after the retry";
    }
  }
}

// An item that waits for admission while another item reads its file is measured again once that
// one is recorded: the file may have been replaced meanwhile (a new inode), and two names of the
// new file must not be in flight together either.
TEST(OrderedPipeline, TheItemWaitingForAdmissionIsMeasuredAgain) {
  Watch watch;
  std::atomic<bool> first_recorded{false};
  PipelineStages stages;
  stages.measure = [&](size_t) {
    return ItemFootprint{1, FileIdentity{1, static_cast<ino_t>(first_recorded ? 2 : 1)}};
  };
  stages.prepare = [&](size_t i) {
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      EXPECT_TRUE(watch.in_flight.empty()) << "item " << i << " is in flight beside item " << watch.in_flight[0];
      watch.in_flight.push_back(i);
    }
    std::this_thread::sleep_for(20ms);
    return StepResult::Done;
  };
  // Writes, as formatting has: the steps change what a measure finds.
  stages.decide = [](size_t) { return Verdict::Write; };
  stages.write = [](size_t) { return StepResult::Done; };
  stages.record = [&](size_t i) {
    std::lock_guard<std::mutex> lock(watch.mutex);
    std::erase(watch.in_flight, i);
    first_recorded = true;
  };
  within_deadline([&] { run_ordered_pipeline(3, PipelineLimits{4}, stages); });
}

// The figure of bytes in flight is taken again as the run goes: a smaller one holds from then on,
// a larger one lets in what waited. Many small items take no reading at all.
TEST(OrderedPipeline, TheBytesInFlightAreReadAgainAsTheRunGoes) {
  struct Case {
    const char* name;
    size_t count, item_bytes, first_figure, later_figure;
    size_t most_bytes;     // the most in flight once a reading was taken
    size_t least_readings, most_readings;
  } cases[] = {
      {"the figure shrinks", 40, 10, 80, 30, 30, 1, 80},
      {"the figure grows", 40, 10, 10, 1000, 1000, 1, 80},
      // Every item fits the first figure: only the readings once an eighth of it has come in see
      // that the machine has less now.
      {"the figure falls while everything fits", 40, 10, 1000, 30, 1000, 1, 80},
      {"many small items", 20000, 1, size_t{64} << 20, size_t{64} << 20, size_t{64} << 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    size_t readings = 0;
    size_t most_after_reading = 0;
    PipelineStages stages;
    stages.measure = [&](size_t) { return ItemFootprint{c.item_bytes, std::nullopt}; };
    stages.prepare = [&](size_t i) {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.in_flight.push_back(i);
        watch.most_in_flight = std::max(watch.most_in_flight, watch.in_flight.size());
        if (readings > 0) most_after_reading = std::max(most_after_reading, watch.in_flight.size() * c.item_bytes);
      }
      if (c.count < 100) std::this_thread::sleep_for(2ms);
      return StepResult::Done;
    };
    stages.record = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      std::erase(watch.in_flight, i);
    };
    PipelineLimits limits{8, 0, c.first_figure, [&](size_t) {
                            std::lock_guard<std::mutex> lock(watch.mutex);
                            ++readings;
                            return c.later_figure;
                          }};
    within_deadline([&] { run_ordered_pipeline(c.count, limits, stages); });
    EXPECT_GE(readings, c.least_readings);
    EXPECT_LE(readings, c.most_readings);
    EXPECT_LE(most_after_reading, c.most_bytes);
    if (c.later_figure > c.first_figure) EXPECT_GT(watch.most_in_flight, 1u) << "nothing came in beside the first";
  }
}

// Where the stages estimate each item's peak once it is read, the estimate takes the place of its
// measured bytes until the item's record: the items prepared and not recorded hold no more than
// the budget together, while many were read ahead. The estimate only sets the pace: an item that
// does not fit beside the others (one whose estimate never can, or one whose turn came after
// later items took the room) still starts, on a worker, once the items before it are recorded and
// no other item is in its prepare step; nothing is sent back or run alone. The same where the
// budget is read again as the run goes, by the workers whose items wait for room and by the
// calling thread as it admits items, one reading at a time.
TEST(OrderedPipeline, AnItemsEstimateTakesThePlaceOfItsMeasure) {
  constexpr size_t kCount = 60;
  constexpr size_t kBudget = 250;
  struct Case {
    const char* name;
    size_t large;      // the item estimated past the budget; kCount for none
    size_t max_items;  // the window; 0 for the default, past kCount
    bool read_again;   // the budget taken again from read_max_bytes, at kBudget and three quarters of it
  } cases[] = {
      {"every estimate fits", kCount, 0, false},
      {"one estimate past the budget", 37, 0, false},
      // A window smaller than the run: items are admitted while the workers wait for room.
      {"the budget read again, one estimate past it", 37, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto estimate_of = [&](size_t i) -> size_t { return i == c.large ? 2 * kBudget : 40 + (i * 13) % 60; };
    Watch watch;
    size_t most_estimated = 0;  // over the items that started beside others within the budget
    std::vector<size_t> estimated(kCount, 0);
    std::vector<size_t> recorded, forgotten;
    std::vector<size_t> on_the_caller;  // items prepared on the calling thread
    std::vector<size_t> past_the_budget;  // items that started beside others past the budget
    std::thread::id caller;
    PipelineStages stages;
    stages.measure = [](size_t) { return ItemFootprint{1, std::nullopt}; };
    stages.estimate = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      ++estimated[i];
      return estimate_of(i);
    };
    // Items count at their estimate from their prepare step to their record.
    std::vector<size_t> preparing;
    std::set<size_t> prepared;
    stages.prepare = [&](size_t i) {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        if (std::this_thread::get_id() == caller) on_the_caller.push_back(i);
        size_t bytes = estimate_of(i);
        for (size_t other : preparing) bytes += estimate_of(other);
        for (size_t other : prepared) bytes += estimate_of(other);
        const bool next_to_record = recorded.size() == i && preparing.empty();
        if (bytes <= kBudget) {
          most_estimated = std::max(most_estimated, bytes);
        } else if (!next_to_record) {
          past_the_budget.push_back(i);
        }
        preparing.push_back(i);
      }
      // The first holds up the records while the others are read and wait for room, until some
      // have come in beside it (a busy machine may take long to run them).
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      std::this_thread::sleep_for(1ms);
      while (i == 0 && std::chrono::steady_clock::now() < deadline) {
        {
          std::lock_guard<std::mutex> lock(watch.mutex);
          if (preparing.size() + prepared.size() >= 3) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      std::lock_guard<std::mutex> lock(watch.mutex);
      std::erase(preparing, i);
      prepared.insert(i);
      return StepResult::Done;
    };
    stages.record = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      prepared.erase(i);
      recorded.push_back(i);
    };
    stages.forget = [&](size_t i) {
      std::lock_guard<std::mutex> lock(watch.mutex);
      prepared.erase(i);
      forgotten.push_back(i);
    };
    PipelineLimits limits{8, c.max_items, kBudget, nullptr};
    std::atomic<size_t> readings{0}, reading_now{0}, overlapping{0};
    if (c.read_again) {
      limits.read_max_bytes = [&](size_t) {
        if (reading_now.fetch_add(1) != 0) ++overlapping;
        std::this_thread::sleep_for(50us);
        const size_t figure = readings.fetch_add(1) % 2 == 0 ? kBudget : kBudget * 3 / 4;
        reading_now.fetch_sub(1);
        return figure;
      };
    }
    within_deadline([&] {
      caller = std::this_thread::get_id();
      run_ordered_pipeline(kCount, limits, stages);
    });
    ASSERT_EQ(recorded.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(recorded[i], i);
    EXPECT_EQ(past_the_budget, std::vector<size_t>{})
        << "items started past the budget beside others while an item before them was not recorded";
    EXPECT_GT(most_estimated, kBudget / 2) << "the estimates, not one item at a time, bounded this run";
    // Nothing sent back and run again, nothing run alone on the calling thread.
    EXPECT_EQ(forgotten, std::vector<size_t>{});
    EXPECT_EQ(on_the_caller, std::vector<size_t>{});
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(estimated[i], 1u) << "item " << i << " estimated again";
    if (c.read_again) {
      EXPECT_GT(readings.load(), 0u);
      EXPECT_EQ(overlapping.load(), 0u) << "the budget was read on two threads at once";
    }
  }
}

// An item counts at its estimate in place of its measured bytes, and gives back only that at its
// record: items measured at a quarter of the budget and estimated at a sliver of it leave their
// measured bytes at their prepare step. Were those kept counted, the bytes in flight would fill
// the budget after the first few items and the rest would go one at a time; here prepare steps
// still run side by side in the second half of the run.
TEST(OrderedPipeline, AnEstimatedItemHoldsNoneOfItsMeasuredBytes) {
  constexpr size_t kCount = 200;
  constexpr size_t kBudget = size_t{1} << 20;
  std::atomic<size_t> preparing{0};
  std::atomic<size_t> most_side_by_side{0};  // prepare steps at once, as an item of the second half starts
  std::vector<size_t> recorded;
  PipelineStages stages;
  stages.measure = [](size_t) { return ItemFootprint{kBudget / 4, std::nullopt}; };
  stages.estimate = [](size_t) -> size_t { return kBudget / 1000; };
  stages.prepare = [&](size_t i) {
    const size_t now = preparing.fetch_add(1) + 1;
    if (i >= kCount / 2) {
      size_t most = most_side_by_side.load();
      while (now > most && !most_side_by_side.compare_exchange_weak(most, now)) {
      }
    }
    std::this_thread::sleep_for(2ms);
    preparing.fetch_sub(1);
    return StepResult::Done;
  };
  stages.record = [&](size_t i) { recorded.push_back(i); };
  within_deadline([&] { run_ordered_pipeline(kCount, PipelineLimits{4, 0, kBudget, nullptr}, stages); });
  ASSERT_EQ(recorded.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(recorded[i], i);
  EXPECT_GT(most_side_by_side.load(), 1u) << "the second half of the run went one item at a time";
}

}  // namespace
}  // namespace tarn

// The memory account: its cap from what the machine can give, the pace of a run, what it counts
// of blocks and stacks, and the draws it refuses.
#include "support/memory_ledger.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/fresh_stack.h"
#include "support/worker_threads.h"

namespace tarn {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(MemoryLedger, TheCapIsWhatIsHeldAndTheLeastRoomLessTheReserve) {
  struct Case {
    const char* what;
    size_t held;
    std::optional<size_t> resident;
    MachineRoom room;
    size_t cap;
  };
  const Case cases[] = {
      {"no figure at all: no cap", 100 * kMiB, std::nullopt, {}, SIZE_MAX},
      // The reserve: 4 MiB, and a 64th of what is held.
      {"a group", 128 * kMiB, std::nullopt, {300 * kMiB, std::nullopt, std::nullopt}, 428 * kMiB - 6 * kMiB},
      {"the system's available memory", 128 * kMiB, std::nullopt, {std::nullopt, 50 * kMiB, std::nullopt},
       178 * kMiB - 6 * kMiB},
      {"an address-space limit", 0, std::nullopt, {std::nullopt, std::nullopt, 64 * kMiB}, 60 * kMiB},
      {"the least of the three", 64 * kMiB, std::nullopt, {300 * kMiB, 200 * kMiB, 400 * kMiB}, 264 * kMiB - 5 * kMiB},
      {"a group with no room left: what is held, less the reserve", 640 * kMiB, std::nullopt,
       {0, 4096 * kMiB, std::nullopt}, 640 * kMiB - 14 * kMiB},
      {"less than the reserve held and left: nothing", 0, std::nullopt, {kMiB / 2, std::nullopt, std::nullopt}, 0},
      // Drawn whole, not yet touched: the group's room still holds what is not resident.
      {"drawn beyond what is resident", 128 * kMiB, 64 * kMiB, {300 * kMiB, std::nullopt, std::nullopt},
       364 * kMiB - 6 * kMiB},
      {"resident beyond what is drawn", 128 * kMiB, 200 * kMiB, {300 * kMiB, std::nullopt, std::nullopt},
       428 * kMiB - 6 * kMiB},
      {"drawn beyond what is resident, and mapped", 128 * kMiB, 64 * kMiB, {std::nullopt, std::nullopt, 300 * kMiB},
       428 * kMiB - 6 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(cap_from(c.held, c.resident, c.room), c.cap) << c.what;
}

TEST(MemoryLedger, ThePaceAddsBackOnlyWhatTheItemsInFlightHold) {
  struct Case {
    const char* what;
    size_t room;
    long long grown;
    size_t in_flight;
    size_t pace;
  };
  const Case cases[] = {
      {"nothing grown", 500 * kMiB, 0, 0, 500 * kMiB},
      {"held less than at the start", 500 * kMiB, -50 * static_cast<long long>(kMiB), 100 * kMiB, 500 * kMiB},
      {"the items in flight hold what was grown", 500 * kMiB, 80 * static_cast<long long>(kMiB), 100 * kMiB,
       580 * kMiB},
      // The rest is memory freed and not yet given back, or held for good: no room the items give back.
      {"grown 300, 100 in flight", 200 * kMiB, 300 * static_cast<long long>(kMiB), 100 * kMiB, 300 * kMiB},
      {"nothing in flight", 200 * kMiB, 300 * static_cast<long long>(kMiB), 0, 200 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(pace_from(c.room, c.grown, c.in_flight), c.pace) << c.what;
}

// What /proc says this process has resident, bytes.
size_t resident_now() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  size_t pages = 0, resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Small blocks touched whole, freed, then given back: the account is never below what the
// process came to hold for them, and drops once the heaps give them back (which they do of
// themselves once much more than these is held free).
TEST(MemoryLedger, SmallBlocksFreedCountUntilTheHeapsGiveThemBack) {
  const testing::RunResult run = testing::run_forked([] {
    memory_ledger::start();
    memory_ledger::give_back_freed_memory();
    const size_t held_before = memory_ledger::held();
    const size_t resident_before = resident_now();
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int k = 0; k < 20'000; ++k) {
      blocks.emplace_back(new char[1000]);
      std::fill_n(blocks.back().get(), 1000, 'x');
    }
    const size_t grown = resident_now() - resident_before;
    const size_t drawn = memory_ledger::held() - held_before;
    // Within what the reserve holds for the allocator's pages partly used.
    if (drawn + grown / 64 < grown) return std::printf("drawn %zu below the %zu grown\n", drawn, grown), 1;
    if (drawn > grown + grown / 4) return std::printf("drawn %zu far above the %zu grown\n", drawn, grown), 2;
    blocks.clear();
    if (memory_ledger::held() - held_before < drawn) return std::printf("freed blocks no longer counted\n"), 3;
    memory_ledger::give_back_freed_memory();
    if (memory_ledger::held() > held_before + kMiB) return std::printf("given back, still counted\n"), 4;
    return 0;
  }, testing::Launch{});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// What workers free before they end is given back with the rest once they have ended: also what
// the trim gathers into the top of a worker's arena, which the C library's trim leaves there for
// any arena but the first (blocks freed in the order they were taken lie below that top), and
// what several workers each leave there below the allocator's own threshold for giving a top back
// (2 MiB): together, more than one thread's run ever holds.
struct EndedWorkersCase {
  const char* name;
  size_t workers;
  size_t blocks_each;  // of 100 bytes; all the workers hold theirs before any frees them
  size_t least_grown;  // below this the case shows nothing
  size_t most_kept;    // resident after the give-back
};

TEST(MemoryLedger, WhatEndedWorkersFreedIsGivenBack) {
  const EndedWorkersCase cases[] = {
      {"one worker, 24 MB", 1, 200'000, 16 * kMiB, 4 * kMiB},
      {"eight workers, 1.7 MB each", 8, 15'000, 6 * kMiB, 2 * kMiB},
  };
  for (const EndedWorkersCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RunResult run = testing::run_forked([&c] {
      memory_ledger::start();
      memory_ledger::give_back_freed_memory();
      const size_t resident_before = resident_now();
      std::atomic<size_t> started{0};
      std::atomic<size_t> filled{0};
      size_t grown = 0;
      {
        WorkerThreads workers;
        started = workers.start(c.workers, [&] {
          std::vector<char*> blocks(c.blocks_each);
          for (char*& block : blocks) block = static_cast<char*>(std::memset(new char[100], 'x', 100));
          ++filled;
          while (started == 0 || filled < started) std::this_thread::yield();
          if (filled.fetch_add(1) == 2 * started - 1) grown = resident_now() - resident_before;
          for (char* block : blocks) delete[] block;
        });
      }
      memory_ledger::give_back_freed_memory();
      const size_t kept = resident_now() - std::min(resident_now(), resident_before);
      if (c.workers > 1 && started < 4) return std::printf("only %zu workers started\n", started.load()), 125;
      if (grown < c.least_grown) return std::printf("the workers grew only %zu\n", grown), 1;
      if (kept > c.most_kept) return std::printf("%zu of the %zu the workers grew still resident\n", kept, grown), 2;
      return 0;
    }, testing::Launch{});
    if (run.exit_code == 125) {
      std::printf("skipped: %s\n", run.out.c_str());
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }
}

// Large blocks are mapped apart and go back as they are freed.
TEST(MemoryLedger, LargeBlocksGoBackWhenFreed) {
  const testing::RunResult run = testing::run_forked([] {
    memory_ledger::start();
    memory_ledger::give_back_freed_memory();  // what earlier tests freed, held by the heaps
    const size_t before = memory_ledger::held();
    // Through a volatile pointer, so that the pair is not optimised away.
    char* volatile block = new char[64 * kMiB];
    const size_t with = memory_ledger::held();
    delete[] block;
    const size_t after = memory_ledger::held();
    if (with < before + 64 * kMiB) return std::printf("a block drawn at %zu\n", with - before), 1;
    if (after > before + kMiB) return std::printf("%zu still counted\n", after - before), 2;
    return 0;
  }, testing::Launch{});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Under an address-space limit, the cap holds what is held and what the limit leaves: a refusable
// draw past it throws, drawing nothing, and one that fits is taken; outside a refusable scope the
// same draw is counted.
TEST(MemoryLedger, DrawsPastTheCapAreRefusedOnlyWhereRefusable) {
  const testing::RunResult run = testing::run_forked([] {
    const rlimit limit{512 * kMiB, 512 * kMiB};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 125;
    memory_ledger::start();
    const size_t room = memory_ledger::room();
    if (room == 0 || room > 512 * kMiB) return std::printf("room %zu\n", room), 1;
    const size_t held = memory_ledger::held();
    {
      const RefusableDraws refusable;
      try {
        memory_ledger::draw(room + 16 * kMiB);
        return std::printf("a draw past the cap was taken\n"), 2;
      } catch (const std::bad_alloc&) {
      }
      if (memory_ledger::held() > held + kMiB) return std::printf("a refused draw was counted\n"), 3;
      try {
        auto block = std::make_unique<char[]>(room + 16 * kMiB);
        return std::printf("a block past the cap was allocated\n"), 4;
      } catch (const std::bad_alloc&) {
      }
      // Small blocks, taken from the allocator before they are drawn, are refused too once they
      // pass the cap, within what a thread may leave unsettled; with nothing freed to take them
      // from.
      // The list of them is made before the room is filled: it is no small block.
      std::vector<std::unique_ptr<char[]>> smalls;
      smalls.reserve(8 * kMiB / 1000);
      memory_ledger::give_back_freed_memory();
      const size_t left = kMiB;
      // A block mapped, not touched: it takes address space, which the cap is read from. Through
      // a volatile pointer, so that it is not optimised away.
      char* volatile filler = new char[memory_ledger::room() - left];
      size_t taken = 0;
      try {
        for (; taken < 8 * kMiB; taken += 1000) smalls.emplace_back(new char[1000]);
        return std::printf("small blocks past the cap were allocated\n"), 7;
      } catch (const std::bad_alloc&) {
      }
      if (taken > left + kSettleBytes) return std::printf("%zu bytes of small blocks taken past the cap\n", taken), 8;
      smalls.clear();
      delete[] filler;
      memory_ledger::give_back_freed_memory();
      if (memory_ledger::held() > held + kMiB) return std::printf("refused small blocks left counted\n"), 9;
      memory_ledger::draw(room / 2);
      memory_ledger::give_back(room / 2);
    }
    if (memory_ledger::try_draw(room + 16 * kMiB)) return std::printf("try_draw took what does not fit\n"), 5;
    const size_t before = memory_ledger::held();
    memory_ledger::draw(room + 16 * kMiB);  // counted, not refused
    if (memory_ledger::held() < before + room + 16 * kMiB) return std::printf("a draw outside the scope was not counted\n"), 6;
    memory_ledger::give_back(room + 16 * kMiB);
    return 0;
  }, testing::Launch{});
  if (run.exit_code == 125) GTEST_SKIP() << "cannot set an address-space limit here";
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// A block reserved ahead is drawn as it is written, in whole huge pages, and freeing it gives
// back what was drawn.
TEST(MemoryLedger, ABlockDrawnAsWrittenCountsWhatIsWritten) {
  const testing::RunResult run = testing::run_forked([] {
    memory_ledger::start();
    memory_ledger::give_back_freed_memory();  // what earlier tests freed, held by the heaps
    const size_t before = memory_ledger::held();
    // Blocks small enough for the heaps, reserved, partly written and freed, more of them than
    // can be drawn as written at once: each gives back what was drawn of it, and leaves the room
    // for the next.
    for (int k = 0; k < 200; ++k) {
      std::vector<char> small;
      {
        const DrawAsWritten as_written;
        small.reserve(256 * 1024);
      }
      small.resize(1000);
      written(small.data(), small.size());
    }
    memory_ledger::give_back_freed_memory();
    if (memory_ledger::held() > before + kMiB) return std::printf("small blocks drawn as written left counted\n"), 4;
    std::vector<char> list;
    {
      const DrawAsWritten as_written;
      list.reserve(256 * kMiB);
    }
    if (memory_ledger::held() > before + kMiB) return std::printf("reserved, drawn whole\n"), 1;
    list.resize(10 * kMiB);
    written(list.data(), list.size());
    const size_t drawn = memory_ledger::held() - before;
    if (drawn < 10 * kMiB || drawn > 16 * kMiB) return std::printf("10 MiB written, %zu drawn\n", drawn), 2;
    std::vector<char>().swap(list);
    if (memory_ledger::held() > before + kMiB) return std::printf("freed, still counted\n"), 3;
    return 0;
  }, testing::Launch{});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace tarn

// Deep work moved to a fresh stack: what it throws comes back to the caller's thread, and a stack
// that cannot be had is a failed allocation.
#include "support/fresh_stack.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/memory_ledger.h"

namespace tarn {
namespace {

// Runs `body` on a fresh stack; `ran_on` receives the thread it ran on.
void run_fresh(const std::function<void()>& body, std::thread::id& ran_on) {
  struct Call {
    const std::function<void()>* body;
    std::thread::id* ran_on;
  } call{&body, &ran_on};
  run_on_fresh_stack(
      [](void* arg) {
        auto* c = static_cast<Call*>(arg);
        *c->ran_on = std::this_thread::get_id();
        (*c->body)();
      },
      &call);
}

// What the caller sees of an exception: its type and message.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::runtime_error& error) {
    return std::string("runtime_error: ") + error.what();
  } catch (int value) {
    return "int: " + std::to_string(value);
  } catch (...) {
    return "something else";
  }
}

TEST(FreshStack, ExceptionsComeBackToTheCaller) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string caught;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "bad_alloc"},
      {"an error with a message", [] { throw std::runtime_error("tree too deep"); },
       "runtime_error: tree too deep"},
      {"not a std::exception", [] { throw 7; }, "int: 7"},
      {"from a fresh stack inside a fresh stack",
       [] {
         std::thread::id inner;
         run_fresh([] { throw std::runtime_error("inner"); }, inner);
       },
       "runtime_error: inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread::id ran_on;
    std::exception_ptr failure;
    try {
      run_fresh(c.body, ran_on);
    } catch (...) {
      failure = std::current_exception();
    }
    EXPECT_NE(ran_on, std::this_thread::get_id()) << "the body did not run on a thread of its own";
    ASSERT_TRUE(failure) << "nothing reached the caller";
    EXPECT_EQ(describe(failure), c.caught);

    // The stack it ran on serves the next call.
    int result = 0;
    run_fresh([&result] { result = 42; }, ran_on);
    EXPECT_EQ(result, 42);
  }
}

// The address space the process has mapped, from /proc/self/status.
size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) << 10;
  }
  return 0;
}

// Stacks kept after a deep recursion are given back whole, mappings and all: under a limit on
// the address space a mapped stack counts whether its pages are there or not.
TEST(FreshStack, KeptStacksGivenBackLeaveTheAddressSpace) {
  constexpr int kNested = 6;
  std::thread::id ran_on;
  std::function<void(int)> nest = [&](int level) {
    if (level > 0) run_fresh([&] { nest(level - 1); }, ran_on);
  };
  nest(kNested);
  const size_t before = mapped_bytes();
  give_back_kept_stacks();
  const size_t after = mapped_bytes();
  ASSERT_GT(before, 0u);
  EXPECT_GE(before - std::min(before, after), size_t{kNested} << 20);
  // And the next deep recursion maps its stacks again.
  nest(kNested);
}

// A fresh stack that cannot be had, whether no mapping fits under the address-space limit or the
// memory account refuses it where a refusal can be taken, throws std::bad_alloc to the caller:
// the deep work never runs on what is left of the caller's stack. Each case in a child that first
// gives back the stacks kept from earlier tests (a kept stack is had without a mapping or a draw).
TEST(FreshStack, AStackThatCannotBeHadIsAFailedAllocation) {
  constexpr size_t kKiB = size_t{1} << 10;
  enum Outcome { kBadAlloc = 0, kRanOnTheCaller = 1, kRanApart = 2, kOtherFailure = 3, kNoLimit = 4 };
  struct Case {
    const char* name;
    std::optional<size_t> headroom;  // the address space left beside what is mapped
    bool refusable;                  // the account is read, and its draws may be refused
    bool account_full;               // all but 512 KiB of the account's room drawn first
    int outcome;
  } cases[] = {
      {"no room to map a stack", 512 * kKiB, false, false, kBadAlloc},
      {"the account refuses a stack there is room to map", std::nullopt, true, true, kBadAlloc},
      {"the account has room", std::nullopt, true, false, kRanApart},
      {"a full account where its draws are not refusable", std::nullopt, false, true, kRanApart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RunResult run = testing::run_forked(
        [&] {
          give_back_kept_stacks();
          if (c.headroom && !testing::limit_address_space(*c.headroom)) return static_cast<int>(kNoLimit);
          if (c.account_full) {
            // The account may have been started before the fork: a draw that does not fit reads
            // what the machine leaves now, before it is refused.
            memory_ledger::start();
            if (memory_ledger::try_draw(SIZE_MAX / 2)) return static_cast<int>(kOtherFailure);
            const size_t room = memory_ledger::room();
            if (room < 2048 * kKiB || !memory_ledger::try_draw(room - 512 * kKiB)) {
              return static_cast<int>(kOtherFailure);
            }
          }
          struct Call {
            std::thread::id caller;
            bool ran = false;
            bool on_the_caller = false;
          } call{std::this_thread::get_id()};
          auto body = [](void* arg) {
            auto* seen = static_cast<Call*>(arg);
            seen->ran = true;
            seen->on_the_caller = std::this_thread::get_id() == seen->caller;
          };
          bool thrown = false;
          try {
            if (c.refusable) {
              const RefusableDraws refusable;
              run_on_fresh_stack(body, &call);
            } else {
              run_on_fresh_stack(body, &call);
            }
          } catch (const std::bad_alloc&) {
            thrown = true;
          } catch (...) {
            return static_cast<int>(kOtherFailure);
          }
          if (call.ran) return static_cast<int>(call.on_the_caller ? kRanOnTheCaller : kRanApart);
          return static_cast<int>(thrown ? kBadAlloc : kOtherFailure);
        },
        {});
    EXPECT_EQ(run.exit_code, c.outcome) << run.err;
  }
}

}  // namespace
}  // namespace tarn

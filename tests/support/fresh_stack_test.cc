// Deep work moved to a fresh stack: what it throws comes back to the caller's thread.
#include "support/fresh_stack.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarn

// What a memory allowance counts: large blocks and fresh stacks, less what is freed, and nothing
// once its scope ends.
#include "support/checked_memory.h"

#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "support/fresh_stack.h"

namespace tarn {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A block of `bytes` from the program's operator new, until it goes out of scope (called as a
// function, so that no allocation can be left out as unused).
struct Block {
  explicit Block(size_t size) : bytes(size), at(::operator new(size)) {}
  ~Block() { reset(); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  void reset() {
    if (at != nullptr) ::operator delete(at, bytes);
    at = nullptr;
  }
  size_t bytes;
  void* at;
};

std::unique_ptr<Block> block(size_t bytes) { return std::make_unique<Block>(bytes); }

TEST(MemoryAllowance, CountsLargeBlocksLessWhatIsFreed) {
  const MemoryAllowance allowance(4 * kMiB);
  // Small blocks are not counted, however many.
  std::vector<std::unique_ptr<Block>> small;
  for (int k = 0; k < 1000; ++k) small.push_back(block(kLeastAllowedBytes - 64));
  auto first = block(3 * kMiB);
  EXPECT_THROW(block(2 * kMiB), std::bad_alloc);
  // The refused block took nothing: what is left still fits.
  EXPECT_NO_THROW(block(kMiB));
  first.reset();
  EXPECT_NO_THROW(block(4 * kMiB));
}

TEST(MemoryAllowance, EndsWithItsScopeAndRestoresTheOuterOne) {
  {
    const MemoryAllowance outer(8 * kMiB);
    auto held = block(6 * kMiB);
    {
      const MemoryAllowance inner(kMiB);
      EXPECT_THROW(block(2 * kMiB), std::bad_alloc);
    }
    EXPECT_THROW(block(3 * kMiB), std::bad_alloc);
    EXPECT_NO_THROW(block(2 * kMiB));
  }
  EXPECT_EQ(memory_allowance(), nullptr);
  EXPECT_NO_THROW(block(64 * kMiB));
}

// A deep recursion's fresh stack is counted as the block it is, and what runs on it is counted
// against the same allowance.
TEST(MemoryAllowance, CountsFreshStacksAndWhatRunsOnThem) {
  struct Call {
    size_t bytes;
    static void run(void* raw) { block(static_cast<Call*>(raw)->bytes); }
  };
  const struct {
    size_t allowance;
    size_t block_on_the_stack;
    bool fits;
  } cases[] = {
      {kMiB / 2, kLeastAllowedBytes, false},  // the stack alone is past it
      {2 * kMiB, kMiB / 2, true},
      {2 * kMiB, 2 * kMiB, false},  // the stack and the block together are past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowance);
    const MemoryAllowance allowance(c.allowance);
    Call call{c.block_on_the_stack};
    if (c.fits) {
      EXPECT_NO_THROW(run_on_fresh_stack(&Call::run, &call));
    } else {
      EXPECT_THROW(run_on_fresh_stack(&Call::run, &call), std::bad_alloc);
    }
    // Whatever happened on the stack, it is given back with it.
    EXPECT_EQ(memory_allowance()->taken, 0u);
  }
}

}  // namespace
}  // namespace tarn

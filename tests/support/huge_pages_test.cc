#include "support/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tarn {
namespace {

// Giving back the unwritten end of a block keeps every byte before `written`, wherever that
// falls against the pages, and leaves the whole block usable.
TEST(HugePages, GivingBackTheUnwrittenEndKeepsTheDataAndTheBlock) {
  constexpr size_t kHuge = size_t{2} << 20;
  constexpr size_t kBytes = 8 * kHuge;
  struct Case {
    const char* what;
    size_t written;
  };
  const Case cases[] = {
      {"nothing written", 0},
      {"one byte", 1},
      {"within a huge page", 3 * kHuge + 12345},
      {"up to a page boundary", 3 * kHuge + 4096},
      {"up to a huge page boundary", 4 * kHuge},
      {"all but one byte", kBytes - 1},
      {"all", kBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<unsigned char[]> block(new unsigned char[kBytes]);
    prefer_huge_pages(block.get(), kBytes);
    std::fill(block.get(), block.get() + kBytes, 0xAB);
    release_unwritten(block.get(), c.written, kBytes);
    EXPECT_EQ(std::count(block.get(), block.get() + c.written, 0xAB),
              static_cast<std::ptrdiff_t>(c.written));
    std::fill(block.get() + c.written, block.get() + kBytes, 0xCD);
    EXPECT_EQ(std::count(block.get() + c.written, block.get() + kBytes, 0xCD),
              static_cast<std::ptrdiff_t>(kBytes - c.written));
  }
}

}  // namespace
}  // namespace tarn

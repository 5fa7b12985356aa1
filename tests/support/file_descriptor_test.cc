#include "support/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace tarn {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by whoever owns it last; a close twice over could
// close a descriptor that another thread has opened meanwhile.
TEST(FileDescriptor, ClosesOnceByItsLastOwner) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  {
    FileDescriptor first(read_end);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), read_end);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  FileDescriptor write_end(ends[1]);
  const int given_up = write_end.release();
  EXPECT_FALSE(write_end.valid());
  EXPECT_TRUE(is_open(given_up));
  write_end.reset(given_up);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_FALSE(is_open(given_up));
  EXPECT_EQ(write_end.close(), 0);  // nothing left to close
}

TEST(FileDescriptor, ResetClosesTheOldOne) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor owner(ends[0]);
  owner.reset(ends[1]);
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_TRUE(is_open(ends[1]));
}

}  // namespace
}  // namespace tarn

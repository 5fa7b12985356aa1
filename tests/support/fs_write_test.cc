// Writing a file at risk: the temporary file of a replacement on every way out, and a write in
// place that cannot know the new text fits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/fs.h"
#include "support/internal/file_space.h"
#include "support/temp_files.h"

namespace tarn::fs {
namespace {

namespace stdfs = std::filesystem;

size_t entries_in(const stdfs::path& folder) {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

// A temporary file goes with its owner unless it was renamed, whether the owner's scope ends by
// a return or by an exception.
TEST(TempFile, IsRemovedOnEveryWayOutButTheRename) {
  tarn::testing::ScratchDir scratch("tarn-temp");
  const stdfs::path temp = scratch.path() / ".t.tmp";
  const stdfs::path target = scratch.path() / "t";
  struct Case {
    const char* name;
    void (*end)(temp_files::TempFile& file, const stdfs::path& target);
    size_t entries;  // what the folder holds afterwards
  } cases[] = {
      {"renamed", [](temp_files::TempFile& file, const stdfs::path& target) { EXPECT_EQ(file.rename_over(target), 0); },
       1},
      {"left", [](temp_files::TempFile&, const stdfs::path&) {}, 0},
      {"left by an exception",
       [](temp_files::TempFile&, const stdfs::path&) { throw std::runtime_error("out of the middle"); }, 0},
  };
  for (const Case& c : cases) {
    stdfs::remove(target);
    try {
      temp_files::TempFile file;
      const int fd = file.create(temp, 0600);
      ASSERT_GE(fd, 0) << c.name;
      ::close(fd);
      c.end(file, target);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(entries_in(scratch.path()), c.entries) << c.name;
  }
}

// Without space set aside, a write in place gets the part past the old end first: the old part
// takes no new block, unless it has holes. Then there is no knowing the new text fits, and the
// file is left as it is; where space can be set aside, the file is written.
TEST(WriteInPlace, FileWithHolesWhereNoSpaceCanBeSetAsideIsLeftAsItIs) {
  tarn::testing::ScratchDir scratch("tarn-holes");
  const bool root = ::geteuid() == 0;
  ::chmod(scratch.path().c_str(), 0777);
  const stdfs::path folder = scratch.path() / "closed";
  const stdfs::path path = folder / "f";
  const std::string text = "before the hole" + std::string(65536, '\0') + "after the hole";
  const std::string longer(70000, 'n');  // reaches into the hole
  struct Case {
    const char* name;
    bool refused;
    int outcome;  // the Rewrite, or 10 plus the errno
    std::string after;
  } cases[] = {
      {"space cannot be set aside", true, static_cast<int>(Rewrite::RoomUnknown), text},
      {"space is set aside", false, static_cast<int>(Rewrite::Done), longer},
  };
  for (const Case& c : cases) {
    stdfs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    {
      // The text with a hole where the zero bytes are.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "before the hole", 15, 0), 15);
      ASSERT_EQ(::pwrite(fd, "after the hole", 14, 15 + 65536), 14);
      ::close(fd);
    }
    ::chmod(path.c_str(), 0666);
    const off_t hole = [&] {
      const int fd = ::open(path.c_str(), O_RDONLY);
      const off_t at = ::lseek(fd, 0, SEEK_HOLE);
      ::close(fd);
      return at;
    }();
    if (hole >= static_cast<off_t>(text.size())) GTEST_SKIP() << "the scratch file system keeps no holes";
    // No new file in the folder: root, whom modes do not stop, runs as another user for that.
    ::chmod(folder.c_str(), 0555);
    const auto outcome = tarn::testing::run_forked(
        [&] {
          if (root && !tarn::testing::become_user(tarn::testing::kNobody, tarn::testing::kNobody)) return 126;
          if (c.refused) {
            internal::allocate = [](int, int, off_t, off_t) {
              errno = EOPNOTSUPP;
              return -1;
            };
          }
          struct stat read {};
          if (::stat(path.c_str(), &read) != 0) return 127;
          Rewrite rewrite = Rewrite::Done;
          const std::error_code error = replace_read_file(path, longer, read, rewrite);
          return error ? 10 + error.value() : static_cast<int>(rewrite);
        },
        {});
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(outcome.exit_code, c.outcome) << c.name;
    EXPECT_EQ(tarn::testing::read_whole(path), c.after) << c.name;
  }
}

}  // namespace
}  // namespace tarn::fs

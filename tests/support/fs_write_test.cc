// Writing a file at risk: the temporary file of a replacement on every way out, a write in place
// that cannot know the new text fits, and one that fails part-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/mounts.h"
#include "common/replace_file.h"
#include "common/run_process.h"
#include "support/fs.h"
#include "support/internal/file_space.h"
#include "support/temp_files.h"

namespace tarn::fs {
namespace {

namespace stdfs = std::filesystem;
using tarn::testing::replace_read_file;

// What replace_read_file made of `path` in a forked child, after `before` there: the Rewrite, or
// 10 plus the errno. Root runs it as another user, for whom a folder closed to new files is
// closed.
int rewrite_in_child(const stdfs::path& path, const std::string& text, const std::function<void()>& before) {
  return tarn::testing::run_forked(
             [&] {
               using tarn::testing::kNobody;
               if (::geteuid() == 0 && !tarn::testing::become_user(kNobody, kNobody)) return 126;
               before();
               struct stat read {};
               if (::stat(path.c_str(), &read) != 0) return 127;
               Rewrite rewrite = Rewrite::Done;
               const std::error_code error = replace_read_file(path, text, read, rewrite);
               return error ? 10 + error.value() : static_cast<int>(rewrite);
             },
             {})
      .exit_code;
}

// Stands in for a file system that cannot set space aside.
int allocate_unsupported(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// The file that takes the room a cut gives back, for a cut standing in for a full disk shared
// with another writer.
stdfs::path filler;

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
    const int outcome = rewrite_in_child(path, longer, [&] {
      if (c.refused) {
        internal::allocate = allocate_unsupported;
      }
    });
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(tarn::testing::read_whole(path), c.after) << c.name;
  }
}

// Stands in for a file system that fails a write over the file part-way: the first write at its
// start writes one block, the write after it fails. Any later one, putting the old text back,
// goes through.
ssize_t overwrite_failing_part_way(int fd, const void* bytes, size_t size, off_t offset) {
  static int overwrites = 0;
  if (overwrites == 0 && offset == 0) {
    ++overwrites;
    return ::pwrite(fd, bytes, std::min<size_t>(size, 4096), offset);
  }
  if (overwrites == 1) {
    ++overwrites;
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, bytes, size, offset);
}

// Stands in for a full disk that then fails outright: a write gets as far as the file's end, one
// past it fails for want of room, and every write after that fails, putting the old text back too.
ssize_t no_room_past_the_end(int fd, const void* bytes, size_t size, off_t offset) {
  static bool failed = false;
  struct stat now {};
  if (failed || ::fstat(fd, &now) != 0) {
    errno = EIO;
    return -1;
  }
  if (offset >= now.st_size) {
    failed = true;
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, bytes, std::min<size_t>(size, static_cast<size_t>(now.st_size - offset)), offset);
}

// Stands in for a file system that fails to cut a file shorter.
int cut_failing(int fd, off_t length) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 && length < now.st_size) {
    errno = EIO;
    return -1;
  }
  return ::ftruncate(fd, length);
}

// A write in place that fails once it may have written over some of the old text puts the old
// text back, byte for byte, with the old size, blocks, mode and modification time. The writer's
// own set-user-ID file, in a folder closed to new files: the write clears the bit, and the owner
// sets it again. Where no space can be set aside, the part past the old end is written before
// any old byte, so that a disk with no room for it leaves the old text untouched, even where
// nothing could be written back. The blocks set aside for a longer text are given back though the
// size never grew.
TEST(WriteInPlace, FailureAfterTheFirstByteWrittenOverPutsTheOldTextBack) {
  tarn::testing::ScratchDir scratch("tarn-put-back");
  ::chmod(scratch.path().c_str(), 0777);
  const stdfs::path folder = scratch.path() / "closed";
  const stdfs::path path = folder / "f";
  std::string old_text;
  for (int i = 0; i < 2000; ++i) old_text += "old line " + std::to_string(i) + "\n";
  const std::string longer(old_text.size() * 3 / 2, 'n');
  const std::string shorter(old_text.size() / 2, 's');
  struct Case {
    const char* name;
    const std::string& text;
    bool no_space_aside;  // the file system cannot set space aside: the part past the old end first
    internal::WriteAtCall write_at;  // none: the real one
    internal::CutCall cut;           // none: the real one
    int error;
  } cases[] = {
      {"the overwrite fails, the text growing", longer, false, overwrite_failing_part_way, nullptr, EIO},
      {"the overwrite fails, the text growing, no space set aside", longer, true, overwrite_failing_part_way, nullptr,
       EIO},
      {"no room past the old end, no space set aside, nothing written back", longer, true, no_room_past_the_end,
       nullptr, ENOSPC},
      {"the overwrite fails, the text shrinking", shorter, false, overwrite_failing_part_way, nullptr, EIO},
      {"the cut to the shorter text fails", shorter, false, nullptr, cut_failing, EIO},
  };
  for (const Case& c : cases) {
    stdfs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    tarn::testing::write_whole(path, old_text);
    if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), tarn::testing::kNobody, tarn::testing::kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
    ::chmod(folder.c_str(), 0555);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int outcome = rewrite_in_child(path, c.text, [&] {
      if (c.no_space_aside) internal::allocate = allocate_unsupported;
      if (c.write_at != nullptr) internal::write_at = c.write_at;
      if (c.cut != nullptr) internal::cut = c.cut;
    });
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(outcome, 10 + c.error) << c.name;
    EXPECT_TRUE(tarn::testing::read_whole(path) == old_text) << c.name << ": the old text is not back";
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
    EXPECT_EQ(after.st_blocks, before.st_blocks) << c.name << ": blocks not given back";
    EXPECT_EQ(after.st_mode & 07777, 04755) << c.name << ": " << std::oct << (after.st_mode & 07777);
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << c.name << ": the modification time moved";
  }
}

// Stands in for a disk that fails every flush.
int flush_failing(int) {
  errno = EIO;
  return -1;
}

// Stands in for a disk that fails every flush after the first.
int flush_failing_after_the_first(int fd) {
  static int flushes = 0;
  if (++flushes == 1) return ::fsync(fd);
  errno = EIO;
  return -1;
}

// Where the disk is full, the blocks a cut to a shorter text gives back may be taken by another
// file at once: the new text is flushed, its mode set again, before the cut, so that a failure
// there puts the old text back over the file's own blocks, whole, with its set-user-ID bit. A
// failure after the cut leaves the new text whole instead, and the outcome says so beside the
// error. The writer's own file on a full tmpfs, in a folder closed to new files; root mounts it
// and runs as another user, anyone else mounts it in a user namespace of the user's own.
TEST(WriteInPlace, FailedFlushOfAShorterTextOnAFullDiskLeavesOneTextWhole) {
  struct Case {
    const char* name;
    internal::FlushCall flush;
    const char* left;  // the text the file is left with
    bool unflushed;    // the outcome is Rewrite::Unflushed
  } cases[] = {
      {"the flush before the cut fails", flush_failing, "old text", false},
      {"the flush after the cut fails", flush_failing_after_the_first, "new text", true},
  };
  std::string old_text;
  for (int i = 0; i < 2000; ++i) old_text += "old line " + std::to_string(i) + "\n";
  const std::string shorter(old_text.size() / 4, 's');
  const bool root = ::geteuid() == 0;
  tarn::testing::ScratchDir scratch("tarn-full-disk");
  ::chmod(scratch.path().c_str(), 0777);
  for (const Case& c : cases) {
    const stdfs::path point = scratch.path() / "mnt";
    stdfs::create_directory(point);
    // In a child, so that the mount goes with it; it tells what it found on standard output.
    const tarn::testing::RunResult run = tarn::testing::run_forked(
        [&]() -> int {
          using tarn::testing::kNobody;
          const auto mount = [&] { return tarn::testing::mount_small(point, nullptr, off_t{256} << 10); };
          if (root) {
            if (!tarn::testing::own_mounts()) return 2;
            if (!mount()) return 3;
            if (!tarn::testing::become_user(kNobody, kNobody)) return 2;
          } else if (!tarn::testing::mount_without_privilege(mount)) {
            return 3;
          }
          const stdfs::path folder = point / "closed";
          const stdfs::path path = folder / "f";
          tarn::testing::write_whole(path, old_text);
          if (tarn::testing::read_whole(path) != old_text || ::chmod(path.c_str(), 04755) != 0) return 4;
          ::chmod(folder.c_str(), 0555);
          // Whatever the cut gives back, another file takes at once.
          filler = point / "filler";
          tarn::testing::fill_disk(filler);
          internal::cut = [](int fd, off_t length) {
            const int cut = ::ftruncate(fd, length);
            tarn::testing::fill_disk(filler);
            return cut;
          };
          internal::flush = c.flush;
          struct stat read {};
          if (::stat(path.c_str(), &read) != 0) return 4;
          const struct stat before = read;
          Rewrite rewrite = Rewrite::Done;
          const std::error_code error = replace_read_file(path, shorter, read, rewrite);
          const std::string text = tarn::testing::read_whole(path);
          struct stat after {};
          ::stat(path.c_str(), &after);
          std::cout << "error " << error.value() << (rewrite == Rewrite::Unflushed ? ", unflushed" : "") << "\n"
                    << (text == old_text ? "old text" : text == shorter ? "new text" : "mixed text") << "\n"
                    << std::oct << (after.st_mode & 07777) << "\n";
          if (text == old_text) {
            const bool kept = after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
            std::cout << (kept ? "same time" : "new time") << "\n";
          }
          return 0;
        },
        {});
    if (run.exit_code == 3) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here"
                   << (root ? "" : " (no user namespace for a user who is not root)");
    }
    ASSERT_EQ(run.exit_code, 0) << c.name << ": the set-up failed\n" << run.err;
    std::string expected =
        "error " + std::to_string(EIO) + (c.unflushed ? ", unflushed" : "") + "\n" + c.left + "\n4755\n";
    if (std::string(c.left) == "old text") expected += "same time\n";
    EXPECT_EQ(run.out, expected) << c.name;
  }
}

}  // namespace
}  // namespace tarn::fs

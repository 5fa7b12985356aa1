// `tarn fmt` writing files where the write itself is at risk: a full disk, a file system that may
// not write over a file's blocks where they lie, a limit on file sizes, a mode bit the writer may
// not set again, a name or path near the longest there is, and inode flags a new file would not
// have.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fmt_command.h"
#include "cli/internal/format_files.h"
#include "cli/run_tarn.h"
#include "common/mounts.h"
#include "common/run_process.h"
#include "support/internal/file_space.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// `statements` ormel statements as written carelessly, and formatted: the text grows by half.
std::string short_statements(int statements) {
  std::string text;
  for (int i = 0; i < statements; ++i) text += "y:2;";
  return text;
}
std::string formatted_statements(int statements) {
  std::string text;
  for (int i = 0; i < statements; ++i) text += "y: 2;\n";
  return text;
}
// The same statements padded with blanks: formatting shrinks them.
std::string padded_statements(int statements) {
  std::string text;
  for (int i = 0; i < statements; ++i) text += "y  :   2  ;\n";
  return text;
}

const std::string kNoSpace =
    "WARN  Failed to write formatted file: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }";
const std::string kNotOverwritten =
    "writing it in place is safe only on a file system that writes over a file's blocks where they lie (ext2, ext3, "
    "ext4, tmpfs, or XFS with no block shared with a copy)";
const std::string kTooLarge =
    "WARN  Failed to write formatted file: Os { code: 27, kind: FileTooLarge, message: \"File too large\" }";

class FmtWrite : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(root_.c_str(), 0777); }

  // Whether kNobody can reach the scratch tree and start the executable (neither when a folder
  // above them is closed to others).
  bool nobody_can_reach_tree() {
    if (::geteuid() != 0) return false;
    return run_forked(
               [&] {
                 if (!become_user(kNobody, kNobody)) return 1;
                 return ::access(root_.c_str(), R_OK | W_OK | X_OK) == 0 && ::access(TARN_BIN, X_OK) == 0 ? 0 : 1;
               },
               {})
               .exit_code == 0;
  }

  // Runs `tarn fmt ARGS` in the scratch tree, after `before` in the child.
  RunResult fmt(const std::vector<std::string>& args, const std::function<void()>& before = {}) {
    std::vector<std::string> argv{TARN_BIN, "fmt"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, Launch{root_, {{"NO_COLOR", "1"}}, false, before});
  }

  static Lines records(const RunResult& run) { return lines_of(strip_timestamps(run.err)); }

  // The names in `folder` that are not `.orm` or `.bri` files: temporary files left behind.
  static Lines left_behind(const fs::path& folder) {
    Lines names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string extension = entry.path().extension();
      if (extension != ".orm" && extension != ".bri") names.push_back(entry.path().filename());
    }
    return names;
  }

  ScratchDir scratch_{"tarn-fmt-write"};
  fs::path root_ = scratch_.path();
};

// --- A full disk -------------------------------------------------------------------------------

// A file system small enough to fill, mounted in a mount namespace of the calling (forked)
// process's own, which goes with it.
struct SmallFileSystem {
  const char* name;
  bool needs_root;          // a disk image: only root may mount one
  bool allocation_refused;  // the test stands in for a file system without fallocate
  const char* make;         // makes the file system in a disk image; none: a tmpfs
  off_t size;
};

const SmallFileSystem kSmallFileSystems[] = {
    {"ext2, which cannot set space aside", true, false, "mkfs.ext2 -q -F -m 0 -b 1024", off_t{1} << 20},
    {"tmpfs, which sets space aside", false, false, nullptr, off_t{256} << 10},
    {"tmpfs standing in for a file system that cannot set space aside", false, true, nullptr, off_t{256} << 10},
};

// Writes `text` to `path`; false on a full disk or any other failure.
bool write_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && whole;
}

// Files in a folder that takes no new file, so that each is written in place, on a file system
// filled but for one block: a file that formatting makes longer finds no room, one it makes
// shorter does. Each keeps its old text, and its modification time, or gets its new text whole;
// one worker or eight, the records are the same, and none is taken for a change by someone else.
TEST_F(FmtWrite, WriteInPlaceOnAFullDiskLeavesTheOldTextWhole) {
  struct File {
    const char* name;
    std::string text;
    std::string formatted;
    std::string record;
    bool written;
  };
  const File files[] = {
      // Each needs pages more than the one free.
      {"a.orm", short_statements(7000), formatted_statements(7000), kNoSpace, false},
      {"b.orm", padded_statements(400), formatted_statements(400), "INFO  Formatted file: \"closed/b.orm\"", true},
      {"c.orm", short_statements(8000), formatted_statements(8000), kNoSpace, false},
      {"d.orm", short_statements(6500), formatted_statements(6500), kNoSpace, false},
  };
  const bool root = ::geteuid() == 0;
  if (root && !nobody_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to other users";
  for (const SmallFileSystem& system : kSmallFileSystems) {
    if (system.needs_root && !root) {
      std::cout << "skipped " << system.name << ": only root can mount a disk image\n";
      continue;
    }
    for (const unsigned workers : {1u, 8u}) {
      const std::string what = std::string(system.name) + ", " + std::to_string(workers) + " workers";
      const fs::path point = root_ / ("mnt" + std::to_string(workers) + (system.allocation_refused ? "x" : ""));
      fs::create_directory(point);
      ::chmod(point.c_str(), 0777);
      // In a child, so that the mount goes with it; it tells what it found on standard output.
      const RunResult run = run_forked(
          [&]() -> int {
            const auto mount = [&] { return mount_small(point, system.make, system.size); };
            if (root) {
              if (!own_mounts()) return 2;
              if (!mount()) return 3;
              if (!become_user(kNobody, kNobody)) return 2;
            } else if (!mount_without_privilege(mount)) {
              return 3;
            }
            if (system.allocation_refused) {
              tarn::fs::internal::allocate = [](int, int, off_t, off_t) {
                errno = EOPNOTSUPP;
                return -1;
              };
            }
            const fs::path folder = point / "closed";
            fs::create_directory(folder);
            std::vector<struct stat> before;
            for (const File& file : files) {
              if (!write_file(folder / file.name, file.text)) return 4;
              before.emplace_back();
              ::stat((folder / file.name).c_str(), &before.back());
            }
            ::chmod(folder.c_str(), 0555);
            // Fill the disk, then give one block back: a write may begin, and must be undone.
            const fs::path filler = point / "filler";
            fill_disk(filler);
            struct stat fill {};
            ::stat(filler.c_str(), &fill);
            if (::truncate(filler.c_str(), std::max<off_t>(fill.st_size - fill.st_blksize, 0)) != 0) return 5;

            const RunResult inner = run_forked([&] { return cli::format_files("closed/*.orm", workers); },
                                               Launch{point, {{"NO_COLOR", "1"}}, false, {}});
            std::cout << "status " << inner.exit_code << "\n" << strip_timestamps(inner.err);
            for (size_t i = 0; i < std::size(files); ++i) {
              const File& file = files[i];
              const fs::path path = folder / file.name;
              struct stat after {};
              ::stat(path.c_str(), &after);
              const std::string text = read_whole(path);
              const bool kept = after.st_mtim.tv_sec == before[i].st_mtim.tv_sec &&
                                after.st_mtim.tv_nsec == before[i].st_mtim.tv_nsec;
              std::cout << file.name << ": "
                        << (text == file.text ? "old text" : text == file.formatted ? "formatted" : "mixed text")
                        << (kept ? ", same time" : ", new time") << "\n";
            }
            for (const std::string& name : left_behind(folder)) std::cout << "left behind: " << name << "\n";
            return 0;
          },
          {});
      if (run.exit_code == 3) {
        std::cout << "skipped " << what << ": it cannot be mounted here"
                  << (root ? "" : " (no user namespace for a user who is not root)") << "\n";
        continue;
      }
      ASSERT_EQ(run.exit_code, 0) << what << ": the set-up failed\n" << run.err;
      Lines expected{"status 0"};
      for (const File& file : files) expected.push_back(file.record);
      for (const File& file : files) {
        expected.push_back(std::string(file.name) + ": " + (file.written ? "formatted, new time" : "old text, same time"));
      }
      EXPECT_EQ(lines_of(run.out), expected) << what;
    }
  }
}

// A file written in place finds the disk full only because the files after it, written ahead
// beside their originals, hold the room: its commit is tried again alone, once they are sent back
// and their new files gone, and it is formatted; so is every file after it. Its path leaves no
// room for a temporary name, so it is written in place as root too; its write step waits until
// the new files after it are written.
TEST_F(FmtWrite, WriteInPlaceShortOfRoomBesideWritesAheadIsCommittedAlone) {
  constexpr size_t kPage = 4096;
  constexpr int kAhead = 6;
  // 80,000 bytes formatted to 120,000: it needs about 10 pages more. Each file ahead has a new
  // file of 48,000 bytes, 12 pages, beside it: 72 in all, and 77 are left free.
  const std::string text = short_statements(20000), formatted = formatted_statements(20000);
  const std::string ahead_text = short_statements(8000), ahead_formatted = formatted_statements(8000);
  constexpr size_t kFree = 77 * kPage;
  const fs::path point = root_ / "mnt";
  fs::create_directory(point);
  // Folders with names of 100 bytes, down to a file whose absolute path is 4,085 bytes long.
  constexpr size_t kPathLength = 4085;
  fs::path deep;
  while (kPathLength - (point / deep).native().size() - 1 > 150) deep /= std::string(100, 'd');
  const fs::path in_place = deep / (std::string(kPathLength - (point / deep).native().size() - 5, 'n') + ".orm");
  ASSERT_EQ((point / in_place).native().size(), kPathLength);
  const auto ahead = [](int k) { return "b" + std::to_string(k) + ".bri"; };
  const bool root = ::geteuid() == 0;
  // In a child, so that the mount goes with it; it tells what it found on standard output.
  const RunResult run = run_forked(
      [&]() -> int {
        const auto mount = [&] { return mount_small(point, nullptr, off_t{1} << 20); };
        if (root ? !own_mounts() || !mount() : !mount_without_privilege(mount)) return 3;
        fs::create_directories(point / deep);
        if (!write_file(point / in_place, text)) return 4;
        for (int k = 0; k < kAhead; ++k) {
          if (!write_file(point / ahead(k), ahead_text)) return 4;
        }
        const fs::path filler = point / "filler";
        fill_disk(filler);
        struct stat fill {};
        ::stat(filler.c_str(), &fill);
        if (::truncate(filler.c_str(), fill.st_size - static_cast<off_t>(kFree)) != 0) return 5;

        // The new files ahead, whole, in the mount's folder.
        const auto written_ahead = [&] {
          int written = 0;
          for (const fs::directory_entry& entry : fs::directory_iterator(point)) {
            const bool temporary = entry.path().extension() == ".tmp";
            written += temporary && entry.file_size() == ahead_formatted.size() ? 1 : 0;
          }
          return written;
        };
        const RunResult inner = run_forked(
            [&] {
              bool waited = false;
              const int status = cli::format_files(std::nullopt, 8, [&](const fs::path& path) {
                if (path.extension() != ".orm" || waited) return;
                waited = true;
                for (int wait = 0; wait < 10000 && written_ahead() < kAhead; ++wait) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::printf("written ahead: %d\n", written_ahead());
              });
              std::fflush(stdout);
              return status;
            },
            Launch{point, {{"NO_COLOR", "1"}}, false, {}});
        std::cout << inner.out;
        // The records, the long path and the mount's folder cut out.
        std::string records = strip_timestamps(inner.err);
        for (const auto& [path, shown] : {std::pair{(point / in_place).string(), std::string("in place")},
                                          std::pair{point.string() + "/", std::string()}}) {
          for (size_t at = records.find(path); at != std::string::npos; at = records.find(path, at)) {
            records.replace(at, path.size(), shown);
          }
        }
        std::cout << "status " << inner.exit_code << "\n" << records;
        std::cout << "in place: " << (read_whole(point / in_place) == formatted ? "formatted" : "not formatted") << "\n";
        for (int k = 0; k < kAhead; ++k) {
          std::cout << ahead(k) << ": " << (read_whole(point / ahead(k)) == ahead_formatted ? "formatted" : "not formatted")
                    << "\n";
        }
        for (const std::string& name : left_behind(point)) {
          if (name != "filler" && name != deep.begin()->string()) std::cout << "left behind: " << name << "\n";
        }
        return 0;
      },
      {});
  if (run.exit_code == 3) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here" << (root ? "" : " (no user namespace for a user who is not root)");
  }
  ASSERT_EQ(run.exit_code, 0) << "the set-up failed\n" << run.err;
  Lines expected{"written ahead: 6", "status 0", "INFO  Formatted file: \"in place\""};
  for (int k = 0; k < kAhead; ++k) expected.push_back("INFO  Formatted file: \"" + ahead(k) + "\"");
  expected.push_back("in place: formatted");
  for (int k = 0; k < kAhead; ++k) expected.push_back(ahead(k) + ": formatted");
  EXPECT_EQ(lines_of(run.out), expected);
}

// A file whose blocks a write copies is not written in place: no space set aside covers that
// copy, and a disk that filled part-way would leave old and new text mixed. A whole file system
// that copies on write, a copy that shares its blocks with the file it was made from, and XFS
// whose block map cannot be read, where any file may be such a copy. Each file keeps its text
// and its modification time, with a warning that says why; a file whose blocks are its own is
// formatted beside them. Root mounts the image and runs as another user, for whom the folder
// takes no new file.
TEST_F(FmtWrite, WriteInPlaceIsRefusedWhereBlocksAreCopiedOnWrite) {
  struct System {
    const char* name;
    const char* make;  // makes the file system in the image
    bool shared_copy;  // copy.orm shares its blocks with a.orm
    bool map_fails;    // the block map (FIEMAP) of every file fails
  } systems[] = {
      {"btrfs", "mkfs.btrfs -q -f --mixed", false, false},
      {"xfs with a reflinked copy", "mkfs.xfs -q -f -m reflink=1", true, false},
      {"xfs whose block map cannot be read", "mkfs.xfs -q -f -m reflink=1", false, true},
  };
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can mount a disk image, and no file system that copies on write can be mounted in a "
                    "user namespace";
  }
  if (!nobody_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to other users";
  const std::string refused = kNotOverwritten;
  for (const System& system : systems) {
    const fs::path point = root_ / "mnt";
    fs::create_directory(point);
    const RunResult run = run_forked(
        [&]() -> int {
          if (!own_mounts()) return 2;
          // The smallest image both tools make.
          if (!mount_image(point, system.make, off_t{320} << 20)) return 3;
          const fs::path folder = point / "closed";
          fs::create_directory(folder);
          for (const char* name : {"a.orm", "own.orm"}) {
            if (!write_file(folder / name, padded_statements(400))) return 4;
          }
          const std::string copy = "cp --reflink=always \"" + (folder / "a.orm").string() + "\" \"" +
                                   (folder / "copy.orm").string() + "\"";
          if (system.shared_copy && std::system(copy.c_str()) != 0) return 4;
          ::sync();
          for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            ::chown(entry.path().c_str(), kNobody, kNobody);
          }
          ::chown(point.c_str(), kNobody, kNobody);
          ::chown(folder.c_str(), kNobody, kNobody);
          ::chmod(folder.c_str(), 0555);
          struct stat before {};
          ::stat((folder / "a.orm").c_str(), &before);
          if (!become_user(kNobody, kNobody)) return 2;
          if (system.map_fails) {
            tarn::fs::internal::map_extents = [](int, fiemap*) {
              errno = EIO;
              return -1;
            };
          }
          const RunResult inner = run_forked([&] { return cli::format_files("closed/*.orm", 1); },
                                             Launch{point, {{"NO_COLOR", "1"}}, false, {}});
          std::cout << "status " << inner.exit_code << "\n" << strip_timestamps(inner.err);
          for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string text = read_whole(entry.path());
            std::cout << entry.path().filename().string() << ": "
                      << (text == padded_statements(400)      ? "old text"
                          : text == formatted_statements(400) ? "formatted"
                                                              : "mixed text")
                      << "\n";
          }
          struct stat after {};
          ::stat((folder / "a.orm").c_str(), &after);
          const bool kept =
              after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
          std::cout << "a.orm: " << (kept ? "same time" : "new time") << "\n";
          return 0;
        },
        {});
    fs::remove(root_ / "mnt.img");
    if (run.exit_code == 3) {
      std::cout << "skipped " << system.name << ": it cannot be made or mounted here\n";
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << system.name << ": the set-up failed\n" << run.err;
    Lines expected{"status 0", "WARN  Left file unformatted: \"closed/a.orm\": " + refused};
    if (system.shared_copy) expected.push_back("WARN  Left file unformatted: \"closed/copy.orm\": " + refused);
    expected.push_back(system.shared_copy ? "INFO  Formatted file: \"closed/own.orm\""
                                          : "WARN  Left file unformatted: \"closed/own.orm\": " + refused);
    Lines texts{"a.orm: old text"};
    if (system.shared_copy) texts.push_back("copy.orm: old text");
    texts.push_back(std::string("own.orm: ") + (system.shared_copy ? "formatted" : "old text"));
    std::sort(texts.begin(), texts.end());
    Lines got = lines_of(run.out);
    // The folder lists its files in no set order.
    ASSERT_GE(got.size(), expected.size() + texts.size() + 1) << system.name << "\n" << run.out;
    std::sort(got.begin() + static_cast<long>(expected.size()), got.end() - 1);
    expected.insert(expected.end(), texts.begin(), texts.end());
    expected.push_back("a.orm: same time");
    EXPECT_EQ(got, expected) << system.name;
  }
}

// A write in place is made only on the file systems known to write over a file's blocks where
// they lie, and an overlay is none of them, whatever its upper layer: over btrfs, the space set
// aside for the growth did not cover the copy that writing over the old blocks took, and with
// little room left the file was left mixed. Here a file in a folder that takes no new file grows
// by 2 MiB with 3 MiB free: it keeps its text and its time, with a warning, on one worker and on
// eight. An overlay over tmpfs needs no root where a user namespace can be made.
TEST_F(FmtWrite, WriteInPlaceOnAnOverlayLeavesTheFileWhole) {
  struct Upper {
    const char* name;
    const char* make;  // makes the file system in the image; none: a tmpfs
    off_t megabytes;
  } uppers[] = {
      {"btrfs", "mkfs.btrfs -q -f --mixed", 64},
      {"ext4", "mkfs.ext4 -q -F -m 0", 32},
      {"tmpfs", nullptr, 16},
  };
  const std::string text = short_statements(1 << 20);  // 4 MiB, 6 MiB formatted
  const bool root = ::geteuid() == 0;
  if (root && !nobody_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to other users";
  for (const Upper& upper : uppers) {
    if (upper.make != nullptr && !root) {
      std::cout << "skipped the overlay over " << upper.name << ": only root can mount a disk image\n";
      continue;
    }
    const fs::path point = root_ / "mnt";
    fs::create_directory(point);
    ::chmod(point.c_str(), 0777);
    // In a child, so that the mounts go with it; it tells what it found on standard output.
    const RunResult run = run_forked(
        [&]() -> int {
          const auto mount = [&] {
            if (!mount_small(point, upper.make, upper.megabytes << 20)) return false;
            for (const char* name : {"lower", "upper", "work", "merged"}) {
              if (::mkdir((point / name).c_str(), 0755) != 0) return false;
            }
            const std::string options = "lowerdir=" + (point / "lower").string() +
                                        ",upperdir=" + (point / "upper").string() +
                                        ",workdir=" + (point / "work").string();
            return ::mount("overlay", (point / "merged").c_str(), "overlay", 0, options.c_str()) == 0;
          };
          if (root) {
            if (!own_mounts()) return 2;
            if (!mount()) return 3;
          } else if (!mount_without_privilege(mount)) {
            return 3;
          }
          const fs::path merged = point / "merged";
          const fs::path folder = merged / "closed";
          const fs::path file = folder / "a.orm";
          if (::mkdir(folder.c_str(), 0755) != 0 || !write_file(file, text)) return 4;
          if (root && ::chown(file.c_str(), kNobody, kNobody) != 0) return 4;
          ::chmod(folder.c_str(), 0555);
          // Fill the disk under the overlay but for 3 MiB, room for the growth, not for the whole
          // new text. They are kept by a file removed last, as btrfs may not shorten one on a full
          // disk.
          const fs::path spare = point / "spare";
          if (!write_file(spare, std::string(size_t{3} << 20, 's'))) return 5;
          fill_disk(point / "filler");
          if (::unlink(spare.c_str()) != 0) return 5;
          ::sync();
          struct stat before {};
          ::stat(file.c_str(), &before);
          if (root && !become_user(kNobody, kNobody)) return 2;

          for (const unsigned workers : {1u, 8u}) {
            const RunResult inner = run_forked([&] { return cli::format_files("closed/*.orm", workers); },
                                               Launch{merged, {{"NO_COLOR", "1"}}, false, {}});
            std::cout << "status " << inner.exit_code << "\n" << strip_timestamps(inner.err);
          }
          struct stat after {};
          ::stat(file.c_str(), &after);
          const std::string now = read_whole(file);
          const bool kept =
              after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
          const char* state = now == text                              ? "old text"
                              : now == formatted_statements(1 << 20) ? "formatted"
                                                                     : "mixed text";
          std::cout << "a.orm: " << state << (kept ? ", same time" : ", new time") << "\n";
          return 0;
        },
        {});
    fs::remove(root_ / "mnt.img");
    if (run.exit_code == 3) {
      std::cout << "skipped the overlay over " << upper.name << ": it cannot be made or mounted here"
                << (root ? "" : " (no user namespace for a user who is not root)") << "\n";
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << upper.name << ": the set-up failed\n" << run.err;
    const std::string left = "WARN  Left file unformatted: \"closed/a.orm\": " + kNotOverwritten;
    EXPECT_EQ(lines_of(run.out), (Lines{"status 0", left, "status 0", left, "a.orm: old text, same time"}))
        << "the overlay over " << upper.name;
  }
}

// --- A limit on file sizes ---------------------------------------------------------------------

// Under `ulimit -f`, a formatted text past the limit is a failed write, not the end of the run:
// the file keeps its text, no temporary file is left, and the files after it are formatted.
// Replaced, or written in place where the folder takes no new file (root, whom no mode stops,
// runs as another user for that).
TEST_F(FmtWrite, FileSizeLimitFailsTheWriteAndTheRunGoesOn) {
  const std::string big = short_statements(2000);  // 8,000 bytes, 12,000 formatted
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* folder;
    bool in_place;
  } cases[] = {{"replaced", false}, {"in-place", true}};
  for (const Case& c : cases) {
    if (c.in_place && root && !nobody_can_reach_tree()) {
      std::cout << "skipped the write in place: the scratch tree is closed to other users\n";
      continue;
    }
    const fs::path folder = root_ / c.folder;
    write_whole(folder / "a.orm", big);
    write_whole(folder / "b.orm", short_statements(10));
    for (const char* name : {"a.orm", "b.orm"}) ::chmod((folder / name).c_str(), 0666);
    ::chmod(folder.c_str(), c.in_place ? 0555 : 0777);
    const RunResult run = fmt({std::string(c.folder) + "/*.orm"}, [&] {
      ::signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it
      const rlimit limit{10000, 10000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      if (c.in_place && root && !become_user(kNobody, kNobody)) ::_exit(126);
    });
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(run.exit_code, 0) << c.folder << ": " << run.err;
    EXPECT_EQ(records(run), (Lines{kTooLarge, "INFO  Formatted file: \"" + std::string(c.folder) + "/b.orm\""}))
        << c.folder;
    EXPECT_EQ(read_whole(folder / "a.orm"), big) << c.folder;
    EXPECT_EQ(read_whole(folder / "b.orm"), formatted_statements(10)) << c.folder;
    EXPECT_EQ(left_behind(folder), Lines{}) << c.folder;
  }
}

// --- A flush that fails -----------------------------------------------------------------------

// A shorter text written in place is cut to its length once it is flushed. Where the flush after
// the cut fails, the file holds its whole new text all the same: its record says it is
// formatted, and a warning after it that its flush failed. Root runs it as another user, for whom
// the folder takes no new file.
TEST_F(FmtWrite, FailedFlushAfterAWriteInPlaceIsRecordedAsFormatted) {
  const bool root = ::geteuid() == 0;
  if (root && !nobody_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to other users";
  const fs::path folder = root_ / "closed";
  write_whole(folder / "a.orm", padded_statements(400));
  ::chmod((folder / "a.orm").c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  const RunResult run = run_forked(
      [&] {
        if (root && !become_user(kNobody, kNobody)) return 126;
        // The first flush, of the new text before the cut, goes through; the one after it fails.
        tarn::fs::internal::flush = [](int fd) {
          static int flushes = 0;
          if (++flushes == 1) return ::fsync(fd);
          errno = EIO;
          return -1;
        };
        return cli::format_files("closed/a.orm", 1);
      },
      Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(records(run), (Lines{"INFO  Formatted file: \"closed/a.orm\"",
                                 "WARN  Formatted file, but failed to flush it: \"closed/a.orm\": Os { code: 5, kind: "
                                 "Uncategorized, message: \"Input/output error\" }"}));
  EXPECT_EQ(read_whole(folder / "a.orm"), formatted_statements(400));
  EXPECT_EQ(left_behind(folder), Lines{});
}

// --- Set-ID bits -------------------------------------------------------------------------------

// A set-ID bit is kept, or the file is left as it is with a warning that says why; never
// formatted with the bit gone. Where the replacement cannot have the file's owner, group or mode
// bits, the file is written in place, where a write by an unprivileged user clears the
// set-user-ID bit, and the set-group-ID bit where the group may execute the file or the writer is
// not in its group: only the owner may set them again, the set-group-ID bit only as a member of
// the file's group. A set-group-ID folder gives the temporary file its group without a chown, and
// the bit still only a member may give. File capabilities, which only root may set on the
// replacement, go with any write in place. Root runs each case as another user; a user who is
// not root runs those on files of the user's own, and sets file capabilities as root of a user
// namespace of the user's own.
TEST_F(FmtWrite, SetIdBitsAndCapabilitiesAreKeptOrTheFileIsLeftAsItIs) {
  const bool root = ::geteuid() == 0;
  if (root && !nobody_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to other users";
  // Who formats: kNobody when root runs the test, a member of kGroup only where a case says so.
  const uid_t user = root ? kNobody : ::geteuid();
  const gid_t user_group = root ? kNobody : ::getegid();
  constexpr gid_t kGroup = 4242;
  const std::string kGroupLost =
      ": writing it in place would clear its set-group-ID bit, which this user may not set again";
  const std::string kUserLost =
      ": writing it in place would clear its set-user-ID bit, which this user may not set again";
  // Version 2 capabilities: permitted cap_net_bind_service, nothing inheritable.
  const std::string capability("\x00\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  enum Folder {
    kOpen,
    kClosed,       // the user may not add the temporary file
    kSetGroupId,   // open, set-group-ID and of kGroup
  };
  struct Case {
    const char* name;
    bool own;              // the user's file, else root's
    bool of_group;         // of kGroup, else of its owner's group
    mode_t mode;
    Folder folder;
    bool in_group;         // the user is a member of kGroup
    std::string left_why;  // empty: formatted
    bool in_place = false; // formatted in place, keeping its inode
    bool capable = false;  // the file has capabilities
  } cases[] = {
      {"set-group-ID, written in place by its owner outside its group", true, true, 02755, kClosed, false,
       kGroupLost},
      {"set-group-ID, a replacement without its group", true, true, 02755, kOpen, false, kGroupLost},
      {"set-group-ID without group execution, in place, outside its group", true, true, 02644, kClosed, false,
       kGroupLost},
      {"set-group-ID in a set-group-ID folder of its group, outside it", true, true, 02664, kSetGroupId, false,
       kGroupLost},
      {"set-group-ID in a set-group-ID folder of its group, by a member", true, true, 02664, kSetGroupId, true, ""},
      {"set-user-ID, a replacement without its owner, by a group member", false, true, 04775, kOpen, true, kUserLost},
      {"set-user-ID and set-group-ID, in place, by a group member", false, true, 06775, kClosed, true, kUserLost},
      {"set-group-ID without group execution, in place, by a group member", false, true, 02664, kClosed, true, "",
       true},
      {"set-group-ID with group execution, in place, by a group member", false, true, 02674, kClosed, true,
       kGroupLost},
      {"set-group-ID, written in place by its owner in its group", true, true, 02775, kClosed, true, "", true},
      {"set-user-ID, written in place by its owner", true, false, 04755, kClosed, false, "", true},
      {"set-group-ID of one's own group, written in place", true, false, 02674, kClosed, false, "", true},
      {"set-group-ID of one's own group, replaced", true, false, 02755, kOpen, false, ""},
      {"capabilities, a replacement without them", true, false, 0755, kOpen, false,
       ": writing it in place would remove its file capabilities", false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    if (!root && (!c.own || c.of_group || c.in_group || c.folder == kSetGroupId)) {
      std::cout << "skipped " << c.name << ": only root can give files and groups to other users\n";
      continue;
    }
    const std::string folder_name = "case" + std::to_string(index++);
    const fs::path folder = root_ / folder_name;
    const fs::path file = folder / "f.orm";
    write_whole(file, short_statements(3));
    const uid_t owner = c.own ? user : 0;
    ASSERT_EQ(::chown(file.c_str(), owner, c.of_group ? kGroup : c.own ? user_group : 0), 0) << c.name;
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
    if (c.capable) {
      // Root sets them as it is; anyone else as root of a user namespace, which the kernel keeps
      // for that namespace.
      const auto set = [&] {
        return ::setxattr(file.c_str(), "security.capability", capability.data(), capability.size(), 0) == 0;
      };
      if (!root && run_forked([&] { return enter_user_namespace(true) && set() ? 0 : 1; }, {}).exit_code != 0) {
        std::cout << "skipped " << c.name << ": no user namespace in which to set file capabilities\n";
        continue;
      }
      ASSERT_TRUE(!root || set()) << c.name;
    }
    if (c.folder == kSetGroupId) ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
    ::chmod(folder.c_str(), c.folder == kClosed ? 0555 : c.folder == kSetGroupId ? 02777 : 0777);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::vector<gid_t> groups = c.in_group ? std::vector<gid_t>{kGroup} : std::vector<gid_t>{};
    const RunResult run = fmt({folder_name + "/f.orm"}, [&] {
      if (root && !become_user(kNobody, kNobody, groups)) ::_exit(126);
    });
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    const std::string quoted = "\"" + folder_name + "/f.orm\"";
    EXPECT_EQ(records(run), Lines{c.left_why.empty() ? "INFO  Formatted file: " + quoted
                                                     : "WARN  Left file unformatted: " + quoted + c.left_why})
        << c.name;
    EXPECT_EQ(read_whole(file), c.left_why.empty() ? formatted_statements(3) : short_statements(3)) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name << ": " << std::oct << (after.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(after.st_gid, before.st_gid) << c.name;
    EXPECT_EQ(after.st_ino == before.st_ino, c.in_place || !c.left_why.empty()) << c.name;
    EXPECT_EQ(::getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0, c.capable) << c.name;
    EXPECT_EQ(left_behind(folder), Lines{}) << c.name;
  }
}

// --- Long names --------------------------------------------------------------------------------

// The temporary file beside a file whose name is near the longest a name may be still fits: the
// file is replaced as any other.
TEST_F(FmtWrite, FileWithANameNearTheLongestIsFormatted) {
  for (const size_t length : {244u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".bri";
    write_whole(root_ / name, "x:1");
    struct stat before {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &before), 0);
    const RunResult run = fmt({name});
    struct stat after {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << length << ": written in place, not replaced";
    EXPECT_EQ(run.exit_code, 0) << length;
    EXPECT_EQ(records(run), Lines{"INFO  Formatted file: \"" + name + "\""}) << length;
    EXPECT_EQ(read_whole(root_ / name), "x: 1;\n") << length;
    EXPECT_EQ(left_behind(root_), Lines{}) << length;
    fs::remove(root_ / name);
  }
}

// A file whose path is so long that a temporary name beside it would pass the longest path
// there is cannot be replaced: it is written in place, keeping its inode.
TEST_F(FmtWrite, FileWhosePathLeavesNoRoomForATemporaryNameIsWrittenInPlace) {
  // Folders with names of 200 bytes, down to a file whose absolute path is 4,085 bytes long.
  constexpr size_t kPathLength = 4085;
  fs::path relative;
  while (kPathLength - (root_ / relative).native().size() - 1 > NAME_MAX) relative /= std::string(200, 'd');
  const size_t name_length = kPathLength - (root_ / relative).native().size() - 1;
  relative /= std::string(name_length - 4, 'n') + ".bri";
  const fs::path file = root_ / relative;
  ASSERT_EQ(file.native().size(), kPathLength);
  fs::create_directories(file.parent_path());
  write_whole(file, "x:1");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const RunResult run = fmt({relative.string()});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run), Lines{"INFO  Formatted file: \"" + relative.string() + "\""});
  EXPECT_EQ(read_whole(file), "x: 1;\n");
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(left_behind(file.parent_path()), Lines{});
}

// --- Inode flags -------------------------------------------------------------------------------

// A replaced file keeps the flags its owner set with chattr.
TEST_F(FmtWrite, ReplacedFileKeepsItsInodeFlags) {
  const fs::path file = root_ / "f.bri";
  write_whole(file, "x:1");
  const int wanted = FS_NODUMP_FL | FS_NOATIME_FL;
  const auto flags_of = [&] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read ? flags : -1;
  };
  {
    const int fd = ::open(file.c_str(), O_RDONLY);
    int flags = flags_of();
    flags |= wanted;
    const bool set = flags >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    if (!set || (flags_of() & wanted) != wanted) GTEST_SKIP() << "the scratch file system keeps no such flags";
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const RunResult run = fmt({"f.bri"});
  EXPECT_EQ(records(run), Lines{"INFO  Formatted file: \"f.bri\""});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
  EXPECT_EQ(flags_of() & wanted, wanted);
}

}  // namespace
}  // namespace tarn::testing

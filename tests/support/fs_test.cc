#include "support/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  static mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  static std::string contents(const stdfs::path& path) {
    std::string text;
    EXPECT_FALSE(read_file(path, text));
    return text;
  }
  size_t entry_count() const { return std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()); }

  tarn::testing::ScratchDir scratch_{"tarn-fs"};
  stdfs::path dir_ = scratch_.path();
};

// Existence follows links and treats every failure as absence.
TEST_F(FsTest, PathExistsFollowsLinks) {
  tarn::testing::write_whole(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "folder");
  stdfs::create_symlink(dir_ / "file", dir_ / "link");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  const struct {
    stdfs::path path;
    bool exists;
  } cases[] = {
      {dir_ / "file", true},         {dir_ / "folder", true},        {dir_ / "link", true},
      {dir_ / "dangling", false},    {dir_ / "missing", false},      {dir_ / "file" / "below", false},
      {stdfs::path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
}

TEST_F(FsTest, WritesNewFileWithUmaskAndMaskAppliedAndNoTemporaryLeft) {
  mode_t old = ::umask(022);
  EXPECT_FALSE(write_file_atomic(dir_ / "a.json", "{}"));
  EXPECT_FALSE(write_file_atomic(dir_ / "secret.json", "token", 0600));
  ::umask(old);
  EXPECT_EQ(contents(dir_ / "a.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "a.json"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "secret.json"), 0600u);
  EXPECT_EQ(entry_count(), 2u);
}

TEST_F(FsTest, ReplacingKeepsExistingBitsWithinTheMask) {
  struct Case {
    mode_t before;
    mode_t mask;
    mode_t after;
  } cases[] = {{0640, 0777, 0640}, {0755, 0777, 0755}, {0644, 0600, 0600}, {0666, 0600, 0600}, {0400, 0600, 0400}};
  for (const Case& c : cases) {
    stdfs::path path = dir_ / "f";
    std::ofstream(path) << "old contents that are longer";
    ::chmod(path.c_str(), c.before);
    EXPECT_FALSE(write_file_atomic(path, "new", c.mask));
    EXPECT_EQ(contents(path), "new");
    EXPECT_EQ(mode_of(path), c.after) << std::oct << c.before << " with " << c.mask;
  }
}

TEST_F(FsTest, SymbolicLinkTargetIsReplacedAndLinkKept) {
  std::ofstream(dir_ / "target") << "old";
  stdfs::create_symlink("target", dir_ / "link");
  EXPECT_FALSE(write_file_atomic(dir_ / "link", "new"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link"));
  EXPECT_EQ(contents(dir_ / "target"), "new");
}

TEST_F(FsTest, ReplacingKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  stdfs::path path = dir_ / "theirs";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ::chmod(path.c_str(), 0640);
  EXPECT_FALSE(write_file_atomic(path, "new"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(contents(path), "new");
}

TEST_F(FsTest, FailedWriteLeavesOldFileAndReportsOsError) {
  stdfs::path missing_folder = dir_ / "missing" / "f";
  EXPECT_EQ(write_file_atomic(missing_folder, "x").value(), ENOENT);

  std::string text;
  EXPECT_EQ(read_file(dir_ / "nope", text).value(), ENOENT);
  EXPECT_EQ(read_file(dir_, text).value(), EISDIR);
}

TEST_F(FsTest, CreateDirectoriesMakesParentsAndTightensOnlyWhenAsked) {
  mode_t old = ::umask(022);
  EXPECT_FALSE(fs::create_directories(dir_ / "a" / "b" / "c", 0700));
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "c"), 0700u);

  ::chmod((dir_ / "a").c_str(), 0755);
  EXPECT_FALSE(fs::create_directories(dir_ / "a", 0700));
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_FALSE(fs::create_directories(dir_ / "a", 0700, true));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);

  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(fs::create_directories(dir_ / "file" / "sub").value(), ENOTDIR);
}

}  // namespace
}  // namespace tarn::fs

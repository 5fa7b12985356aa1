#include "support/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/replace_file.h"
#include "common/run_process.h"

namespace tarn::fs {
namespace {

namespace stdfs = std::filesystem;
using tarn::testing::replace_read_file;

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
  // Opens the scratch folder to others; false when kNobody still cannot reach it (as root only).
  bool open_to_nobody() const {
    ::chmod(dir_.c_str(), 0755);
    return tarn::testing::run_forked(
               [&] {
                 using tarn::testing::kNobody;
                 return tarn::testing::become_user(kNobody, kNobody) && ::access(dir_.c_str(), X_OK) == 0 ? 0 : 1;
               },
               {})
               .exit_code == 0;
  }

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

// The error is the one of the folder that could not be made, whatever stands in its way.
TEST_F(FsTest, CreateDirectoriesAcceptsFoldersAndNamesWhatIsInTheWay) {
  tarn::testing::write_whole(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "folder");
  stdfs::create_directory_symlink(dir_ / "folder", dir_ / "to-folder");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  const struct {
    const char* name;
    stdfs::path path;
    int error;
  } cases[] = {
      {"an existing folder", dir_ / "folder", 0},
      {"a link to a folder", dir_ / "to-folder" / "new", 0},
      {"missing parents", dir_ / "p" / "q" / "r", 0},
      {"a trailing slash", dir_ / "s" / "t/", 0},
      {"a file in its place", dir_ / "file", EEXIST},
      {"a dangling link in its place", dir_ / "dangling", EEXIST},
      {"a file in a parent's place", dir_ / "file" / "sub", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::create_directories(c.path).value(), c.error);
    if (c.error == 0) {
      EXPECT_TRUE(stdfs::is_directory(c.path));
    }
  }
}

TEST_F(FsTest, WriteFileCreatesOrTruncates) {
  const stdfs::path path = dir_ / "f";
  mode_t old = ::umask(027);
  EXPECT_FALSE(write_file(path, "a longer first text"));
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_FALSE(write_file(path, "short"));
  EXPECT_EQ(contents(path), "short");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(write_file(dir_, "x").value(), EISDIR);
  EXPECT_EQ(write_file(dir_ / "missing" / "f", "x").value(), ENOENT);
}

// The pieces put together are the whole file, and a reader that has enough stops the reading.
TEST_F(FsTest, ReadPiecesHandsOverTheWholeFileOrStopsWhenAsked) {
  std::string text(200000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  tarn::testing::write_whole(dir_ / "big", text);
  const int fd = ::open((dir_ / "big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string read;
  size_t pieces = 0;
  EXPECT_EQ(read_pieces(fd, [&](std::string_view piece) {
              read.append(piece);
              return ++pieces < 2;
            }),
            0);
  EXPECT_EQ(pieces, 2u);
  EXPECT_EQ(read, text.substr(0, read.size()));
  EXPECT_EQ(read_pieces(fd, [&](std::string_view piece) {
              read.append(piece);
              return true;
            }),
            0);
  EXPECT_EQ(read, text);
  ::close(fd);

  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(read_pieces(folder, [](std::string_view) { return true; }), EISDIR);
  ::close(folder);
}

// The bytes of a POSIX ACL as the kernel keeps it in system.posix_acl_access (or _default):
// a version word, then one (tag, permissions, id) entry per line of the ACL, in tag order.
struct AclEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
}
constexpr uint16_t kOwnerEntry = 0x01, kUserEntry = 0x02, kGroupEntry = 0x04, kMaskEntry = 0x10, kOtherEntry = 0x20;
constexpr uint32_t kNoId = 0xffffffff;
constexpr uid_t kNamedUser = 4243;
constexpr gid_t kGroup = 4242;  // neither root nor kNobody belongs to it by default

// Read and write for the owner and for one named user, read for everyone else: the owning
// group would gain write access from a mode taken off the ACL, and the named user lose it.
const std::string kAccessAcl = acl_bytes({{kOwnerEntry, 6, kNoId},
                                          {kUserEntry, 6, kNamedUser},
                                          {kGroupEntry, 4, kNoId},
                                          {kMaskEntry, 6, kNoId},
                                          {kOtherEntry, 4, kNoId}});
const std::string kDefaultAcl = acl_bytes({{kOwnerEntry, 7, kNoId},
                                           {kUserEntry, 7, kNamedUser},
                                           {kGroupEntry, 5, kNoId},
                                           {kMaskEntry, 7, kNoId},
                                           {kOtherEntry, 5, kNoId}});

using Attributes = std::map<std::string, std::string>;

Attributes attributes_of(const stdfs::path& path) {
  Attributes attributes;
  char names[65536];
  const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[65536];
    const ssize_t size = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    attributes[names + at] = std::string(value, static_cast<size_t>(std::max<ssize_t>(size, 0)));
  }
  return attributes;
}

// All that a file has but its text.
struct Identity {
  ino_t inode;
  uid_t owner;
  gid_t group;
  mode_t mode;
  Attributes attributes;
};

Identity identity_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), attributes_of(path)};
}

// How a child calls `replace_read_file`.
struct ChildRun {
  bool as_nobody = false;
  std::vector<gid_t> groups = {};                      // kNobody's supplementary groups
  std::function<void()> before = {};                   // runs first, as that user
  std::function<void(struct stat&)> alter_read = {};   // makes the read's view differ from the file
};

// What `replace_read_file` came to in a child: 0 replaced, 1 left as it is, otherwise the error
// number plus 2, or 126 when the child could not take on its user.
int replace_in_child(const stdfs::path& path, const std::string& text, const ChildRun& how) {
  struct stat read {};
  EXPECT_EQ(::stat(path.c_str(), &read), 0) << path;
  if (how.alter_read) how.alter_read(read);
  return tarn::testing::run_forked(
             [&] {
               using tarn::testing::kNobody;
               if (how.as_nobody && !tarn::testing::become_user(kNobody, kNobody, how.groups)) return 126;
               if (how.before) how.before();
               Rewrite outcome = Rewrite::Done;
               const std::error_code error = replace_read_file(path, text, read, outcome);
               return error ? error.value() + 2 : outcome == Rewrite::Done ? 0 : 1;
             },
             {})
      .exit_code;
}

// Each way a file can differ from what its read saw, as the read's view of a file that has not
// changed since: no clock tick need pass, and no privilege is needed, to make it differ.
struct ReadAltered {
  const char* field;
  void (*alter)(struct stat&);
};
constexpr ReadAltered kReadAltered[] = {
    {"inode", [](struct stat& s) { s.st_ino += 1; }},
    {"size", [](struct stat& s) { s.st_size += 1; }},
    {"modification time", [](struct stat& s) { s.st_mtim.tv_nsec ^= 1; }},
    {"change time", [](struct stat& s) { s.st_ctim.tv_nsec ^= 1; }},
    {"mode", [](struct stat& s) { s.st_mode ^= 0020; }},
    {"owner", [](struct stat& s) { s.st_uid += 1; }},
    {"group", [](struct stat& s) { s.st_gid += 1; }},
};

TEST_F(FsTest, FileUnlikeItsReadIsLeftAsItIs) {
  for (const ReadAltered& c : kReadAltered) {
    const stdfs::path path = dir_ / "f";
    tarn::testing::write_whole(path, "old");
    EXPECT_EQ(replace_in_child(path, "new", {.alter_read = c.alter}), 1) << c.field;
    EXPECT_EQ(contents(path), "old") << c.field;
    EXPECT_EQ(entry_count(), 1u) << c.field;
  }
}

class FileIdentityTest : public FsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "only root can give files to other users and take their place; UnprivilegedIdentityTest "
                      "runs the forms that need no root";
    }
    if (!open_to_nobody()) GTEST_SKIP() << "the scratch folder lies in a folder closed to other users";
    const stdfs::path probe = dir_ / "probe";
    tarn::testing::write_whole(probe, "");
    for (const char* name : {"user.tarn", "trusted.tarn", "security.tarn"}) {
      if (::setxattr(probe.c_str(), name, "1", 1, 0) != 0) {
        GTEST_SKIP() << "the temporary file system cannot hold the extended attribute " << name;
      }
    }
    if (::setxattr(probe.c_str(), "system.posix_acl_access", kAccessAcl.data(), kAccessAcl.size(), 0) != 0) {
      GTEST_SKIP() << "the temporary file system cannot hold POSIX ACLs";
    }
    stdfs::remove(probe);
  }
};

// A file keeps its owner, group, mode and every attribute, whoever formats it. Where the new
// file cannot have them all, the text is written into the file itself, which then keeps its
// hard links too; a file that can be replaced has its links split.
TEST_F(FileIdentityTest, ReplacedFileKeepsAllItHadOrIsWrittenInPlace) {
  const std::string acl = "system.posix_acl_access";
  const uid_t nobody = tarn::testing::kNobody;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    Attributes attributes;
    bool as_nobody;              // run as kNobody, a member of kGroup only when `in_group`
    bool in_group = false;
    bool folder_closed = false;  // a folder of root's that kNobody may not add to
    bool folder_acl = false;     // a default ACL on the folder, which new files take on
    bool in_place = false;
  } cases[] = {
      {"root's own file", 0, 0, 0644, {}, false},
      {"another user's file with an ACL and attributes, as root", nobody, nobody, 0640,
       {{acl, kAccessAcl}, {"user.origin", "x"}, {"trusted.note", "y"}}, false},
      {"a file without the folder's default ACL", 0, 0, 0644, {{"user.origin", "x"}}, false, false, false, true},
      {"one's own file with an ACL and an attribute", nobody, nobody, 0644, {{acl, kAccessAcl}, {"user.origin", "x"}},
       true},
      {"a group member and root's group-writable file", 0, kGroup, 0664, {{"user.origin", "x"}}, true, true, false,
       false, true},
      {"one's own file of a group one is not in", nobody, kGroup, 0644, {}, true, false, false, false, true},
      {"one's own set-user-ID file in a folder closed to new files", nobody, nobody, 04755, {}, true, false, true,
       false, true},
      {"one's own file with an attribute only root may set", nobody, nobody, 0644, {{"security.tarn", "z"}}, true,
       false, false, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    const stdfs::path folder = dir_ / ("case" + std::to_string(index++));
    const stdfs::path file = folder / "f.bri";
    const stdfs::path link = folder / "f.link";
    tarn::testing::write_whole(file, "old text, longer than the new");
    ::chmod(folder.c_str(), c.folder_closed ? 0755 : 0777);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0) << c.name;
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
    for (const auto& [name, value] : c.attributes) {
      ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << c.name << " " << name;
    }
    if (c.folder_acl) {
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", kDefaultAcl.data(), kDefaultAcl.size(), 0), 0);
    }
    stdfs::create_hard_link(file, link);
    const Identity before = identity_of(file);

    const std::vector<gid_t> groups = c.in_group ? std::vector<gid_t>{kGroup} : std::vector<gid_t>{};
    EXPECT_EQ(replace_in_child(file, "new text", {c.as_nobody, groups}), 0) << c.name;
    const Identity after = identity_of(file);
    EXPECT_EQ(contents(file), "new text") << c.name;
    EXPECT_EQ(after.owner, before.owner) << c.name;
    EXPECT_EQ(after.group, before.group) << c.name;
    EXPECT_EQ(after.mode, before.mode) << c.name << ": " << std::oct << after.mode;
    EXPECT_EQ(after.attributes, before.attributes) << c.name;
    EXPECT_EQ(after.inode == before.inode, c.in_place) << c.name;
    EXPECT_EQ(contents(link), c.in_place ? "new text" : "old text, longer than the new") << c.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 2) << c.name;
  }
}

// Where the text is written in place, the file is checked as closely as one to be replaced.
TEST_F(FileIdentityTest, FileUnlikeItsReadIsNotWrittenInPlace) {
  const stdfs::path folder = dir_ / "closed";
  const stdfs::path path = folder / "f";
  for (const ReadAltered& c : kReadAltered) {
    tarn::testing::write_whole(path, "old");
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(path.c_str(), tarn::testing::kNobody, tarn::testing::kNobody), 0);
    EXPECT_EQ(replace_in_child(path, "new", {.as_nobody = true, .alter_read = c.alter}), 1) << c.field;
    EXPECT_EQ(contents(path), "old") << c.field;
  }
  // The same file as it was read is written, in place.
  const ino_t inode = identity_of(path).inode;
  EXPECT_EQ(replace_in_child(path, "new", {.as_nobody = true}), 0);
  EXPECT_EQ(contents(path), "new");
  EXPECT_EQ(identity_of(path).inode, inode);
}

// A longer text written in place takes its space first: where there is none (here a limit on
// file sizes) the old text stays whole.
TEST_F(FileIdentityTest, WriteInPlaceThatCannotGrowTheFileLeavesItWhole) {
  const stdfs::path folder = dir_ / "closed";
  const stdfs::path file = folder / "f.bri";
  tarn::testing::write_whole(file, "old");
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(::chown(file.c_str(), tarn::testing::kNobody, tarn::testing::kNobody), 0);
  const int outcome = replace_in_child(file, std::string(100000, 'x'), {true, {}, [] {
                                         ::signal(SIGXFSZ, SIG_IGN);
                                         const rlimit limit{4096, 4096};
                                         ::setrlimit(RLIMIT_FSIZE, &limit);
                                       }});
  EXPECT_EQ(outcome, EFBIG + 2);
  EXPECT_EQ(contents(file), "old");
}

// The tests above that need root, in forms a user who is not root runs: the user's own files,
// in a folder of the user's own that is open to new files, or that the user made read-only so
// that the text must go in place. Run by root, the tests hand the files and folders to another
// user and run as that user. What has no such form, and why:
// - another user's file, or one of a group the user is not in: only root gives files away;
// - trusted.* and security.* attributes: only root may set them.
class UnprivilegedIdentityTest : public FsTest {
 protected:
  void SetUp() override {
    if (root_runs_ && !open_to_nobody()) GTEST_SKIP() << "the scratch folder lies in a folder closed to other users";
  }
  void TearDown() override {
    for (const stdfs::path& folder : folders_) ::chmod(folder.c_str(), 0755);  // so that it can be removed
  }

  // A folder of the user's holding `file` with `text`; read-only when `closed`, which the user
  // makes it last.
  stdfs::path file_in_folder(const std::string& folder_name, const std::string& text, bool closed) {
    const stdfs::path folder = dir_ / folder_name;
    const stdfs::path file = folder / "f.bri";
    tarn::testing::write_whole(file, text);
    folders_.push_back(folder);
    own(folder);
    own(file);
    ::chmod(folder.c_str(), closed ? 0555 : 0755);
    return file;
  }

  // The run of replace_read_file in a child as the user.
  int replace(const stdfs::path& path, const std::string& text, ChildRun how = {}) {
    how.as_nobody = root_runs_;
    return replace_in_child(path, text, how);
  }

  // Whether this file system lets a file's owner set `name`.
  bool holds(const char* name, const std::string& value) {
    const stdfs::path probe = dir_ / "probe";
    tarn::testing::write_whole(probe, "");
    const bool held = ::setxattr(probe.c_str(), name, value.data(), value.size(), 0) == 0;
    stdfs::remove(probe);
    return held;
  }

 private:
  // Makes `path` the user's: when root runs the test, the other user's.
  void own(const stdfs::path& path) {
    if (root_runs_) {
      ASSERT_EQ(::chown(path.c_str(), tarn::testing::kNobody, tarn::testing::kNobody), 0) << path;
    }
  }

  const bool root_runs_ = ::geteuid() == 0;
  std::vector<stdfs::path> folders_;
};

// Extended attributes and ACLs are copied to a replacement; a folder's default ACL is not taken
// on by it; a text written in place, where the folder is closed to new files, leaves nothing of
// the longer old text after it.
TEST_F(UnprivilegedIdentityTest, ReplacedFileKeepsAllItHadOrIsWrittenInPlace) {
  if (!holds("user.tarn", "1")) GTEST_SKIP() << "the temporary file system cannot hold user.* attributes";
  if (!holds("system.posix_acl_access", kAccessAcl)) GTEST_SKIP() << "the temporary file system cannot hold ACLs";
  const std::string acl = "system.posix_acl_access";
  struct Case {
    const char* name;
    Attributes attributes;
    bool folder_closed;
    bool folder_acl;  // a default ACL on the folder, which new files take on
    mode_t mode = 0640;
  } cases[] = {
      {"a file with an ACL and an attribute", {{acl, kAccessAcl}, {"user.origin", "x"}}, false, false},
      {"a file without the folder's default ACL", {{"user.origin", "x"}}, false, true},
      {"a file in a folder made read-only", {{"user.origin", "x"}}, true, false},
      {"a set-user-ID file in a folder made read-only", {{"user.origin", "x"}}, true, false, 04750},
  };
  int index = 0;
  for (const Case& c : cases) {
    const stdfs::path file = file_in_folder("case" + std::to_string(index++), "old text, longer than the new",
                                            c.folder_closed);
    const stdfs::path folder = file.parent_path();
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
    for (const auto& [name, value] : c.attributes) {
      ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << c.name << " " << name;
    }
    if (c.folder_acl) {
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", kDefaultAcl.data(), kDefaultAcl.size(), 0), 0);
    }
    // A second name, made while the folder is open.
    ::chmod(folder.c_str(), 0755);
    stdfs::create_hard_link(file, folder / "f.link");
    ::chmod(folder.c_str(), c.folder_closed ? 0555 : 0755);
    const Identity before = identity_of(file);

    EXPECT_EQ(replace(file, "new text"), 0) << c.name;
    const Identity after = identity_of(file);
    EXPECT_EQ(contents(file), "new text") << c.name;
    EXPECT_EQ(after.owner, before.owner) << c.name;
    EXPECT_EQ(after.mode, before.mode) << c.name << ": " << std::oct << after.mode;
    EXPECT_EQ(after.attributes, before.attributes) << c.name;
    EXPECT_EQ(after.inode == before.inode, c.folder_closed) << c.name;
    EXPECT_EQ(contents(folder / "f.link"), c.folder_closed ? "new text" : "old text, longer than the new") << c.name;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 2) << c.name;
  }
}

// Where the text is written in place, the file is checked as closely as one to be replaced.
TEST_F(UnprivilegedIdentityTest, FileUnlikeItsReadIsNotWrittenInPlace) {
  const stdfs::path file = file_in_folder("closed", "old", true);
  for (const ReadAltered& c : kReadAltered) {
    EXPECT_EQ(replace(file, "new", {.alter_read = c.alter}), 1) << c.field;
    EXPECT_EQ(contents(file), "old") << c.field;
  }
  const ino_t inode = identity_of(file).inode;
  EXPECT_EQ(replace(file, "new"), 0);
  EXPECT_EQ(contents(file), "new");
  EXPECT_EQ(identity_of(file).inode, inode);
}

// A longer text written in place takes its space first: under a limit on file sizes the old
// text stays whole.
TEST_F(UnprivilegedIdentityTest, WriteInPlaceThatCannotGrowTheFileLeavesItWhole) {
  const stdfs::path file = file_in_folder("closed", "old", true);
  const int outcome = replace(file, std::string(100000, 'x'), {.before = [] {
                                ::signal(SIGXFSZ, SIG_IGN);
                                const rlimit limit{4096, 4096};
                                ::setrlimit(RLIMIT_FSIZE, &limit);
                              }});
  EXPECT_EQ(outcome, EFBIG + 2);
  EXPECT_EQ(contents(file), "old");
}

}  // namespace
}  // namespace tarn::fs

// The rule for the set-ID bits a process keeps or gives a file, checked against the running
// kernel: for each writer, file and mode, the bits mode_bits_after tells are those that a write
// and then a chmod back, or a chmod of a new file, leave.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/internal/set_id.h"

namespace tarn::fs::internal {
namespace {

using tarn::testing::kNobody;
constexpr gid_t kGroup = 4242;  // no one's group but where a writer takes it on
constexpr uid_t kOther = 4243;  // no writer

// Drops `capabilities` from this process's effective set.
bool drop_capabilities(std::initializer_list<int> capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : capabilities) data[capability / 32].effective &= ~(1u << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Who writes or chmods the file, set up in a forked child. Root runs every writer; a user who is
// not root runs those without `needs_root`.
struct Writer {
  const char* name;
  bool needs_root;
  bool (*become)();
};
const Writer kWriters[] = {
    {"root", true, [] { return true; }},
    {"root without CAP_FSETID", true, [] { return drop_capabilities({CAP_FSETID}); }},
    {"root without CAP_FSETID and CAP_FOWNER", true, [] { return drop_capabilities({CAP_FSETID, CAP_FOWNER}); }},
    {"the user, a member of the other group", true,
     [] { return tarn::testing::become_user(kNobody, kNobody, {kGroup}); }},
    // kNobody when root runs the test.
    {"the user, in no other group", false,
     [] { return ::geteuid() != 0 || tarn::testing::become_user(kNobody, kNobody); }},
    // Every capability, but only over what its namespace maps, and none for the write's own check.
    {"root of a user namespace of its own", false, [] { return tarn::testing::enter_user_namespace(true); }},
};

// Whose file it is: the user's (kNobody when root runs the test), root's or another's.
enum class Whose { kUser, kRoot, kOther };
struct File {
  const char* name;
  Whose owner;
  Whose group;  // kOther: kGroup
};
const File kFiles[] = {
    {"the user's own, of the user's group", Whose::kUser, Whose::kUser},
    {"the user's own, of the other group", Whose::kUser, Whose::kOther},
    {"root's, of the other group", Whose::kRoot, Whose::kOther},
    {"root's own", Whose::kRoot, Whose::kRoot},
    {"another user's own", Whose::kOther, Whose::kOther},
};

constexpr mode_t kModes[] = {04755, 02664, 02674, 06775, 01664};

TEST(SetIdRule, TellsWhatTheKernelDoes) {
  tarn::testing::ScratchDir scratch("tarn-set-id");
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kNobody : ::geteuid();
  const gid_t user_group = root ? kNobody : ::getegid();
  const auto id_of = [&](Whose whose, bool group) -> unsigned {
    if (whose == Whose::kUser) return group ? user_group : user;
    if (whose == Whose::kRoot) return 0;
    return group ? kGroup : kOther;
  };
  const std::filesystem::path path = scratch.path() / "f";
  std::vector<std::string> wrong;
  for (const Writer& writer : kWriters) {
    if (writer.needs_root && !root) {
      std::cout << "skipped " << writer.name << ": only root can take on another user or drop capabilities\n";
      continue;
    }
    if (tarn::testing::run_forked([&] { return writer.become() ? 0 : 1; }, {}).exit_code != 0) {
      std::cout << "skipped " << writer.name << ": the kernel does not allow it here\n";
      continue;
    }
    for (const File& file : kFiles) {
      const uid_t owner = id_of(file.owner, false);
      const gid_t group = id_of(file.group, true);
      if (!root && (owner != user || group != user_group)) continue;
      for (const mode_t mode : kModes) {
        // Written and set back to its mode, as a write in place is; or made 0600 and given the
        // mode, as the temporary file of a replacement is.
        for (const bool written : {true, false}) {
          tarn::testing::write_whole(path, "old");
          ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << file.name;
          ASSERT_EQ(::chmod(path.c_str(), written ? mode : 0600), 0);
          const tarn::testing::RunResult run = tarn::testing::run_forked(
              [&] {
                // Opened first: the kernel judges the write by who makes it, not who opened.
                const int fd = ::open(path.c_str(), O_WRONLY);
                if (fd < 0 || !writer.become()) return 2;
                struct stat before {};
                if (::fstat(fd, &before) != 0) return 2;
                const mode_t told = mode_bits_after(before, mode, written);
                if (written && ::pwrite(fd, "new", 3, 0) != 3) return 2;
                (void)::fchmod(fd, mode);
                struct stat after {};
                if (::fstat(fd, &after) != 0) return 2;
                std::printf("told %04o, the kernel left %04o", told, after.st_mode & 07777);
                return told == (after.st_mode & 07777) ? 0 : 1;
              },
              {});
          char octal[8];
          std::snprintf(octal, sizeof octal, "%04o", mode);
          const std::string what =
              std::string(writer.name) + ", " + file.name + (written ? ", written, mode " : ", given mode ") + octal;
          ASSERT_NE(run.exit_code, 2) << what << ": the set-up failed";
          if (run.exit_code != 0) wrong.push_back(what + ": " + run.out);
        }
      }
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace tarn::fs::internal

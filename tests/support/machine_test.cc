// What the machine grants: the control groups' quota and limit files, /proc/meminfo, where the
// groups are mounted, and the budget of bytes in flight under an address-space limit.
#include "support/machine.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn {
namespace {

TEST(Machine, ReadsTheProcessorQuota) {
  struct Case {
    const char* cpu_max;
    std::optional<double> cores;
  } cases[] = {
      {"200000 100000\n", 2.0},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"max 100000\n", std::nullopt},  // no quota
      {"0 100000\n", std::nullopt},
      {"200000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"", std::nullopt},  // no such file
      {"2e5 1e5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_quota_from_cpu_max(c.cpu_max), c.cores) << c.cpu_max;
  }

  struct CfsCase {
    const char* quota;
    const char* period;
    std::optional<double> cores;
  } cfs_cases[] = {
      {"250000\n", "100000\n", 2.5},
      {"-1\n", "100000\n", std::nullopt},  // no quota
      {"100000\n", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const CfsCase& c : cfs_cases) {
    EXPECT_EQ(cpu_quota_from_cfs(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
  }
}

TEST(Machine, ReadsTheMemoryLimitAndWhatIsAvailable) {
  struct Case {
    const char* text;
    std::optional<size_t> bytes;
  } cases[] = {
      {"1073741824\n", size_t{1} << 30},
      {"max\n", std::nullopt},                                     // v2: no limit
      {"9223372036854771712\n", size_t{9223372036854771712u}},  // v1: no limit, as a number past any use
      {"", std::nullopt},
      {"12k\n", std::nullopt},
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_from_memory_limit(c.text), c.bytes) << c.text;
  }

  struct MeminfoCase {
    const char* meminfo;
    std::optional<size_t> bytes;
  } meminfo_cases[] = {
      {"MemTotal:       24567890 kB\nMemFree:        20000000 kB\nMemAvailable:   21000000 kB\nBuffers: 1 kB\n",
       size_t{21000000} * 1024},
      {"MemTotal:       24567890 kB\nMemFree:        20000000 kB\n", std::nullopt},  // an old kernel
      {"MemAvailable:   many kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const MeminfoCase& c : meminfo_cases) {
    EXPECT_EQ(mem_available_from_meminfo(c.meminfo), c.bytes) << c.meminfo;
  }
}

TEST(Machine, GrantsTheSmallerOfTheCoresAndTheQuotaRoundedUp) {
  struct Case {
    unsigned cores;
    std::optional<double> quota;
    unsigned granted;
  } cases[] = {
      {8, std::nullopt, 8}, {8, 2.0, 2}, {8, 1.5, 2}, {8, 0.1, 1}, {2, 64.0, 2}, {0, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cores_within(c.cores, c.quota), c.granted) << c.cores << " cores, quota " << c.quota.value_or(-1);
  }
}

// A limit set on a parent group holds for the groups below it: the least of them counts, v1
// and v2 files alike.
TEST(Machine, TakesTheLeastLimitOfTheGroups) {
  testing::ScratchDir scratch;
  const std::filesystem::path own = scratch.path() / "a" / "b";
  const std::filesystem::path parent = scratch.path() / "a";
  const std::filesystem::path root = scratch.path();
  std::filesystem::create_directories(own);
  const std::vector<std::filesystem::path> folders{own, parent, root};
  EXPECT_EQ(cpu_quota_in(folders), std::nullopt);
  EXPECT_EQ(memory_left_in(folders), std::nullopt);

  testing::write_whole(own / "cpu.max", "max 100000\n");
  testing::write_whole(root / "cpu.cfs_quota_us", "150000\n");
  testing::write_whole(root / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpu_quota_in(folders), 1.5);
  testing::write_whole(parent / "cpu.max", "120000 100000\n");
  EXPECT_EQ(cpu_quota_in(folders), 1.2);

  testing::write_whole(own / "memory.max", "1073741824\n");
  testing::write_whole(own / "memory.current", "73741824\n");
  testing::write_whole(parent / "memory.limit_in_bytes", "600000000\n");
  testing::write_whole(parent / "memory.usage_in_bytes", "100000000\n");
  testing::write_whole(root / "memory.max", "max\n");
  EXPECT_EQ(memory_left_in(folders), size_t{500000000});
  testing::write_whole(own / "memory.current", "2000000000\n");  // past the limit: nothing left
  EXPECT_EQ(memory_left_in(folders), size_t{0});
}

// The group's folder below the hierarchy's mount, then each folder above it up to the mount,
// where a limit set on a parent group holds too.
TEST(Machine, FindsTheGroupsFoldersFromItsOwnUpToTheMount) {
  using Paths = std::vector<std::filesystem::path>;
  const std::string unified = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string hybrid =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // A container's view without a group namespace: the mount shows its own group as the root.
  const std::string container = "90 80 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* what;
    std::string mountinfo;
    std::string own_groups;
    const char* controller;
    Paths folders;
  } cases[] = {
      {"v2", unified, "0::/user.slice/a.scope\n", "",
       {"/sys/fs/cgroup/user.slice/a.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
      {"v2 at the root", unified, "0::/\n", "", {"/sys/fs/cgroup"}},
      {"v2 without a mount", hybrid.substr(0, hybrid.find("42 ")), "0::/\n", "", {}},
      {"v1 cpu, mounted with cpuacct", hybrid, "3:memory:/m\n2:cpu,cpuacct:/jobs/7\n0::/\n", "cpu",
       {"/sys/fs/cgroup/cpu,cpuacct/jobs/7", "/sys/fs/cgroup/cpu,cpuacct/jobs", "/sys/fs/cgroup/cpu,cpuacct"}},
      {"v1 memory", hybrid, "3:memory:/m\n2:cpu,cpuacct:/jobs/7\n0::/\n", "memory",
       {"/sys/fs/cgroup/memory/m", "/sys/fs/cgroup/memory"}},
      {"v1 cpuacct is not cpu", hybrid, "2:cpuacct:/jobs/7\n", "cpu", {}},
      {"hybrid's v2", hybrid, "3:memory:/m\n0::/s\n", "", {"/sys/fs/cgroup/unified/s", "/sys/fs/cgroup/unified"}},
      {"a container's own group", container, "0::/docker/abc\n", "", {"/sys/fs/cgroup"}},
      {"a group the mount does not show", container, "0::/other\n", "", {"/sys/fs/cgroup"}},
      {"no group", unified, "", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_folders(c.mountinfo, c.own_groups, c.controller), c.folders) << c.what;
  }
}

// Under an address-space limit the budget follows what the limit leaves, over the address
// space's factor, below the floor too: past the limit an allocation fails.
TEST(Machine, TheBudgetFollowsAnAddressSpaceLimit) {
  struct Case {
    size_t headroom;
    size_t least, most;  // of the budget at 8 bytes of address space per source byte
  } cases[] = {
      {size_t{2} << 30, (size_t{2} << 30) / 8 - (size_t{8} << 20), (size_t{2} << 30) / 8},
      {size_t{100} << 20, (size_t{100} << 20) / 8 - (size_t{8} << 20), (size_t{100} << 20) / 8},
  };
  for (const Case& c : cases) {
    const testing::RunResult run = testing::run_forked(
        [&] {
          if (!testing::limit_address_space(c.headroom)) return 2;
          std::printf("%zu", bytes_in_flight_budget(PeakPerSourceByte{2.0, 8.0}));
          return 0;
        },
        {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const size_t budget = std::stoull(run.out);
    EXPECT_GE(budget, c.least) << c.headroom;
    EXPECT_LE(budget, c.most) << c.headroom;
  }
}

}  // namespace
}  // namespace tarn

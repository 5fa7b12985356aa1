// What the machine grants: the control groups' quota, limit, usage and memory.stat files,
// /proc/meminfo, and where the groups are mounted.
#include "support/machine.h"

#include <cctype>
#include <filesystem>
#include <fstream>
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

// What a group leaves is its limit less what it uses and cannot give back: all of its file cache,
// active or inactive, is room, dirty and under writeback included, since the kernel writes those
// back before it ends a process of the group (v2 `active_file` and `inactive_file`; v1 the
// `total_*` forms, which count its children as its usage does). Shared memory and tmpfs pages are
// on neither list and stay used: a `shmem` line adds no room.
TEST(Machine, ReadsWhatAGroupLeavesBesideWhatItCannotGiveBack) {
  const std::string v2_stat =
      "anon 400000000\nfile 200000000\nactive_file 50000000\ninactive_file 150000000\nshmem 30000000\n";
  const std::string v1_stat =
      "cache 900000000\nrss 100000000\ninactive_file 5\nactive_file 7\ntotal_cache 900000000\n"
      "total_active_file 100000000\ntotal_inactive_file 700000000\ntotal_shmem 100000000\n";
  const FileCacheKeys v2 = kV2FileCacheKeys;
  const FileCacheKeys v1 = kV1FileCacheKeys;
  struct Case {
    const char* what;
    const char* limit;
    const char* usage;
    std::string stat;
    FileCacheKeys keys;
    std::optional<size_t> left;
  } cases[] = {
      {"v2: active and inactive cache are room, shared memory is not", "1073741824\n", "630000000\n", v2_stat, v2,
       size_t{1073741824 - 430000000}},
      {"v2 without a limit", "max\n", "600000000\n", v2_stat, v2, std::nullopt},
      {"v1, its children's cache too", "1048576000\n", "1000000000\n", v1_stat, v1, size_t{1048576000 - 200000000}},
      {"v1 without a limit", "9223372036854771712\n", "1000000000\n", v1_stat, v1,
       size_t{9223372036854771712u - 200000000}},
      {"a group full of cache read twice (the active list)", "1258291200\n", "1234567890\n",
       "active_file 1100000000\ninactive_file 100000000\n", v2, size_t{1258291200 - 34567890}},
      {"v2 dirty and under writeback: room too", "1000\n", "900\n",
       "active_file 300\ninactive_file 500\nfile_dirty 100\nfile_writeback 50\n", v2, size_t{900}},
      {"v1 dirty and under writeback: room too", "1000\n", "900\n",
       "total_active_file 300\ntotal_inactive_file 500\ntotal_dirty 100\ntotal_writeback 50\ndirty 1\n", v1,
       size_t{900}},
      {"more dirty than on the lists: the lists tell the room", "1000\n", "600\n",
       "inactive_file 100\nfile_dirty 300\n", v2, size_t{500}},
      {"v2 shared memory alone: no room", "1000\n", "600\n", "shmem 500\n", v2, size_t{400}},
      {"v1 shared memory alone: no room", "1000\n", "600\n", "shmem 500\ntotal_shmem 500\n", v1, size_t{400}},
      {"v2 shared memory beside the cache it is not part of", "1000\n", "600\n",
       "inactive_file 100\nshmem 300\nfile 400\n", v2, size_t{500}},
      {"no usage file", "1000\n", "", "inactive_file 10\n", v2, size_t{1000}},
      {"no memory.stat: the cache counts as used", "1000\n", "600\n", "", v2, size_t{400}},
      {"neither usage nor memory.stat", "1000\n", "", "", v1, size_t{1000}},
      {"no limit file", "", "600\n", "inactive_file 100\n", v2, std::nullopt},
      {"usage past the limit", "1000\n", "1500\n", "inactive_file 100\n", v2, size_t{0}},
      {"more cache than usage, read a moment apart", "1000\n", "600\n", "active_file 300\ninactive_file 400\n", v2,
       size_t{1000}},
      {"keys that only end the same", "1000\n", "600\n", "total_inactive_file 500\ntotal_active_file 5\n", v2,
       size_t{400}},
      {"v2's keys are not v1's", "1000\n", "600\n", "inactive_file 500\nactive_file 5\n", v1, size_t{400}},
      {"a value that is no number", "1000\n", "600\n", "inactive_file lots\n", v2, size_t{400}},
      {"the last line without a line feed", "1000\n", "600\n", "anon 1\ninactive_file 500", v2, size_t{900}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_memory_left(c.limit, c.usage, c.stat, c.keys), c.left) << c.what;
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
  // The parent's cache it can give back (v1 counts its children's); the group's own file cache
  // read with the keys of its own version.
  testing::write_whole(parent / "memory.stat", "inactive_file 1\ntotal_inactive_file 60000000\ntotal_active_file 30000000\n");
  EXPECT_EQ(memory_left_in(folders), size_t{590000000});
  testing::write_whole(own / "memory.current", "1000000000\n");
  testing::write_whole(own / "memory.stat",
                       "total_inactive_file 900000000\ninactive_file 300000000\nactive_file 200000000\n");
  EXPECT_EQ(memory_left_in(folders), size_t{573741824});
  // A limit on the group above both, whose room is now the least: all of its file cache is room,
  // dirty and under writeback too, its shared memory is not.
  testing::write_whole(root / "memory.max", "800000000\n");
  testing::write_whole(root / "memory.current", "700000000\n");
  testing::write_whole(root / "memory.stat",
                       "active_file 100000000\ninactive_file 50000000\nfile_dirty 40000000\n"
                       "file_writeback 10000000\nshmem 300000000\n");
  EXPECT_EQ(memory_left_in(folders), size_t{250000000});
  // Without its usage and stat files the group counts as using nothing: its whole limit is left,
  // no longer the least.
  std::filesystem::remove(root / "memory.current");
  std::filesystem::remove(root / "memory.stat");
  EXPECT_EQ(memory_left_in(folders), size_t{573741824});
  testing::write_whole(own / "memory.current", "2000000000\n");  // past the limit: nothing left
  EXPECT_EQ(memory_left_in(folders), size_t{0});
}

// The ranges of a maps text that map a file: the executable and its libraries, not the heap, the
// stack, anonymous mappings or the kernel's pages.
TEST(Machine, FindsTheFileMappingsOfAMapsText) {
  const std::string maps =
      "55d0c0a00000-55d0c0b00000 r-xp 00001000 fe:00 1234                       /usr/bin/tarn\n"
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f0000000000-7f0000200000 rw-p 00000000 00:00 0 \n"
      "7f1000000000-7f1000028000 r--p 00000000 fe:00 99   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f2000000000-7f2000001000 r--p 00000000 fe:00 77   /home/a b/lib with spaces.so\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n"
      "7ffc10000000-7ffc10002000 r-xp 00000000 00:00 0                          [vdso]\n"
      "zz-7f0000001000 r--p 00000000 fe:00 5 /bad/start\n"
      "7f3000001000-7f3000000000 r--p 00000000 fe:00 5 /bad/backwards\n"
      "7f4000000000-7f4000001000 r--p 00000000 fe:00 6\n";
  const std::vector<AddressRange> ranges = file_mappings_in(maps);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].first, uintptr_t{0x55d0c0a00000});
  EXPECT_EQ(ranges[0].last, uintptr_t{0x55d0c0b00000});
  EXPECT_EQ(ranges[1].first, uintptr_t{0x7f1000000000});
  EXPECT_EQ(ranges[2].last, uintptr_t{0x7f2000001000});
  EXPECT_TRUE(file_mappings_in("").empty());
}

// The advice reaches this process's own executable: the kernel marks its mappings to be read
// without read-ahead ("rr" among their VmFlags).
TEST(Machine, ReadsItsOwnCodeAPageAtATime) {
  read_own_code_a_page_at_a_time();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_exe = false;
  int exe_mappings = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      in_exe = line.ends_with(" " + exe);
      continue;
    }
    if (in_exe && line.starts_with("VmFlags:")) {
      ++exe_mappings;
      EXPECT_NE((line + " ").find(" rr "), std::string::npos) << line;
    }
  }
  EXPECT_GT(exe_mappings, 0) << exe;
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

}  // namespace
}  // namespace tarn

// What the machine grants this process: the processors it may run on and the memory it may
// still take, as its affinity mask, its resource limits and its control groups say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn {

// The processors this process may use: its affinity mask, or its control groups' processor
// quota (rounded up) where that is smaller; at least 1.
unsigned available_cores();

// The soft limit on this process's address space (RLIMIT_AS); empty without one. The one place
// that reads it: the budget below, and the allocator settings of the worker threads.
std::optional<size_t> address_space_limit();

// What this process may still take: what its address-space limit leaves beside what it has
// mapped; the least of what its control groups' memory limits leave beside what each group
// uses and cannot give back (its file cache is not counted as used); and the memory the system
// has available (MemAvailable). Each is empty where no such figure exists.
struct MemoryLeft {
  std::optional<size_t> address_space;
  std::optional<size_t> group;
  std::optional<size_t> available;
};
MemoryLeft memory_left();

// The anonymous memory this process has resident (RssAnon of /proc/self/status), bytes; empty
// where it cannot be read.
std::optional<size_t> resident_anonymous();
// `RssAnon` of a /proc/PID/status text, bytes.
std::optional<size_t> rss_anon_from_status(std::string_view status);

// Asks the kernel to read this process's own files (its executable and libraries, as mapped now)
// only a page at a time when a fault needs them again. In a full memory group the kernel drops
// the program's code and reads it again as the work runs, and each such fault would read ahead
// around it: up to the device's read-ahead (megabytes on some machines), and in an executable
// that carries its debugging information, mostly that, charged to the group at once and held
// until read, beyond what the account can see.
void read_own_code_a_page_at_a_time();

// The readings above, from the texts of the files they come from (for tests):

// A cgroup v2 `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for none): processors, maybe fractional.
std::optional<double> cpu_quota_from_cpu_max(std::string_view text);
// cgroup v1 `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us`: processors.
std::optional<double> cpu_quota_from_cfs(std::string_view quota, std::string_view period);
// A cgroup memory limit, v2 `memory.max` ("max" for none) or v1 `memory.limit_in_bytes`: bytes.
std::optional<size_t> bytes_from_memory_limit(std::string_view text);
// The value of `key` in a `memory.stat` ("KEY VALUE" lines).
std::optional<size_t> memory_stat_value(std::string_view stat, std::string_view key);
// The keys of a `memory.stat` that tell a group's file cache: v2's own, and v1's `total_*` forms
// (the group's and its children's, as v1 `memory.usage_in_bytes` counts).
struct FileCacheKeys {
  std::string_view active_file;
  std::string_view inactive_file;
};
inline constexpr FileCacheKeys kV2FileCacheKeys{"active_file", "inactive_file"};
inline constexpr FileCacheKeys kV1FileCacheKeys{"total_active_file", "total_inactive_file"};
// What one group's limit leaves beside what the group uses and cannot give back, as the kernel
// counts it before it ends a process of the group: the limit, less the usage, plus the file
// cache, which the kernel takes back first from either list, active or inactive, dirty and under
// writeback included, since it writes those back before it gives up. Shared memory and tmpfs
// pages are on neither file list and stay counted as used. From the texts of its limit, its
// usage and its `memory.stat`. Empty without a limit.
std::optional<size_t> group_memory_left(std::string_view limit, std::string_view usage, std::string_view stat,
                                        const FileCacheKeys& keys);
// The address ranges [first, last) of the lines of a /proc/PID/maps text that map a file.
struct AddressRange {
  uintptr_t first;
  uintptr_t last;
};
std::vector<AddressRange> file_mappings_in(std::string_view maps);
// `MemAvailable` of /proc/meminfo, in bytes.
std::optional<size_t> mem_available_from_meminfo(std::string_view meminfo);

// The processors granted: `cores` (the affinity mask's), or the quota rounded up where that is
// smaller; at least 1.
unsigned cores_within(unsigned cores, std::optional<double> quota);

// The least processor quota set in the control group folders (v2 cpu.max, v1 cpu.cfs_quota_us
// over cpu.cfs_period_us), where a limit set on a parent group holds for its children too.
std::optional<double> cpu_quota_in(const std::vector<std::filesystem::path>& folders);
// The least of what the memory limits set in the control group folders leave beside what each
// group uses and cannot give back (v2 memory.max, memory.current and memory.stat; v1
// memory.limit_in_bytes, memory.usage_in_bytes and memory.stat's total_* forms).
std::optional<size_t> memory_left_in(const std::vector<std::filesystem::path>& folders);

// The folders of this process's control group for `controller` (a cgroup v1 controller such as
// "cpu" or "memory"; empty for the cgroup v2 hierarchy), from its own group up to the root of
// the hierarchy as mounted here, from the texts of /proc/self/mountinfo and /proc/self/cgroup.
// Empty where no such hierarchy is mounted.
std::vector<std::filesystem::path> cgroup_folders(std::string_view mountinfo, std::string_view own_groups,
                                                  std::string_view controller);

}  // namespace tarn

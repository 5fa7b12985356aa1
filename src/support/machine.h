// What the machine grants this process: the processors it may run on and the memory it may
// still take, as its affinity mask, its resource limits and its control groups say.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn {

// The processors this process may use: its affinity mask, or its control groups' processor
// quota (rounded up) where that is smaller; at least 1.
unsigned available_cores();

// What this process may still take: what its address-space limit (RLIMIT_AS) leaves beside
// what it has mapped, and what its control groups' memory limits leave beside what each group
// uses (empty without such limits); and the memory the system has available (MemAvailable).
struct MemoryLeft {
  std::optional<size_t> address_space;
  std::optional<size_t> group;
  std::optional<size_t> available;
};
MemoryLeft memory_left();

// What working on one source byte takes at its peak: of memory, and of address space, which
// holds reservations beside what is touched.
struct PeakPerSourceByte {
  double memory;
  double address_space;
};

// The fewest source bytes a run may have in flight where no limit says otherwise.
inline constexpr size_t kLeastBytesInFlight = size_t{64} << 20;

// The source bytes that may be in flight at once: the memory available over its factor, at least
// kLeastBytesInFlight; but no more than what an address-space limit or a control group's memory
// limit leaves, each over its factor.
size_t bytes_in_flight_budget(const PeakPerSourceByte& peak);

// The readings above, from the texts of the files they come from (for tests):

// A cgroup v2 `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for none): processors, maybe fractional.
std::optional<double> cpu_quota_from_cpu_max(std::string_view text);
// cgroup v1 `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us`: processors.
std::optional<double> cpu_quota_from_cfs(std::string_view quota, std::string_view period);
// A cgroup memory limit, v2 `memory.max` ("max" for none) or v1 `memory.limit_in_bytes`: bytes.
std::optional<size_t> bytes_from_memory_limit(std::string_view text);
// `MemAvailable` of /proc/meminfo, in bytes.
std::optional<size_t> mem_available_from_meminfo(std::string_view meminfo);

// The processors granted: `cores` (the affinity mask's), or the quota rounded up where that is
// smaller; at least 1.
unsigned cores_within(unsigned cores, std::optional<double> quota);

// The least processor quota set in the control group folders (v2 cpu.max, v1 cpu.cfs_quota_us
// over cpu.cfs_period_us), where a limit set on a parent group holds for its children too.
std::optional<double> cpu_quota_in(const std::vector<std::filesystem::path>& folders);
// The least of what the memory limits set in the control group folders leave beside the usage
// of each group (v2 memory.max and memory.current, v1 memory.limit_in_bytes and
// memory.usage_in_bytes).
std::optional<size_t> memory_left_in(const std::vector<std::filesystem::path>& folders);

// The folders of this process's control group for `controller` (a cgroup v1 controller such as
// "cpu" or "memory"; empty for the cgroup v2 hierarchy), from its own group up to the root of
// the hierarchy as mounted here, from the texts of /proc/self/mountinfo and /proc/self/cgroup.
// Empty where no such hierarchy is mounted.
std::vector<std::filesystem::path> cgroup_folders(std::string_view mountinfo, std::string_view own_groups,
                                                  std::string_view controller);

}  // namespace tarn

// What the machine grants this process: the processors it may run on and the memory it may
// still take, as its affinity mask, its resource limits and its control groups say.
#pragma once

#include <atomic>
#include <cstddef>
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
// uses and cannot give back (its clean file cache is not counted as used); and the
// memory the system has available (MemAvailable). Each is empty where no such figure exists.
struct MemoryLeft {
  std::optional<size_t> address_space;
  std::optional<size_t> group;
  std::optional<size_t> available;
};
MemoryLeft memory_left();

// Whether a block of `bytes` more still fits in each figure of memory_left(): a text read whole
// asks before each allocation, which then fails as it would under an address-space limit, where
// in a control group the kernel would end the process instead. Blocks below kLeastCheckedBytes
// are not asked about, so that many small files cost no reads of /proc and the group's files:
// that much is within what a process's own stacks and buffers vary by.
inline constexpr size_t kLeastCheckedBytes = size_t{1} << 20;
bool fits_in_memory_left(size_t bytes);

// What a run keeps beside the items in flight and their peaks, which the budget leaves free: per
// worker, its stack (2 MiB, touched as deep as a recursion goes) and its share of the allocator's
// heaps (20,000 one-line files on 8 workers peaked 8 MB above one worker); and for the run, the
// 16 MiB of fresh stacks kept after a deep recursion, the log's buffers and what the kernel
// charges to the group for the run (page tables, the inodes and entries of the files written).
inline constexpr size_t kRunReserve = size_t{32} << 20;
inline constexpr size_t kReservePerWorker = size_t{4} << 20;

// The bytes of memory a run may have its items hold where no figure of memory is known.
inline constexpr size_t kBytesInFlightUnknown = size_t{1} << 30;

// How many bytes of memory the items of a run may hold at their peaks together, read at its
// start and again as it goes. Each item is counted at its own estimated peak (an estimate made
// from its text's counts). Built at the start of the run, the budget takes what the process holds
// then (its resident set and its mappings) as the run's base, and counts what the process holds
// beyond that base as the run's own items in flight, which give it back: a reading never counts
// them against the budget.
//
//   InFlightBudget budget(workers, kAddressSpacePerByte);
//   run_ordered_pipeline(n, PipelineLimits{workers, 0, budget.at_start()}, stages);
//   ... budget.now(in_flight) ...   // again, mid-run (a few small file reads)
//
// The memory the items may use: in a control group, for each limit up its folders, the limit
// less what the group uses and cannot give back (see group_memory_left) apart from this process,
// less the process's base; without one, MemAvailable and what the run holds beyond its base; in
// both, less kRunReserve, kReservePerWorker per worker and what the run keeps for good (keep).
// No more than what an address-space limit leaves beside the base, the reserve and what is kept,
// over `address_space_per_byte` (an item maps that much address space per byte it touches). It
// may be small, even 0: one item is always let in.
class InFlightBudget {
 public:
  InFlightBudget(size_t workers, double address_space_per_byte);

  // The budget read when the object was built.
  size_t at_start() const { return at_start_; }
  // The budget now, where the run's items in flight are counted at `in_flight` bytes: what the
  // process holds beyond its base is room they give back only up to that (and to what the run
  // keeps), not what its heaps and stacks keep after them. Safe on any thread.
  size_t now(size_t in_flight) const;
  // Counts `bytes` that a recorded item leaves held for good (an analysis the server stores)
  // against every later reading.
  void keep(size_t bytes);

 private:
  struct Base {
    size_t resident = 0;
    size_t mapped = 0;
  };
  double address_space_per_byte_;
  size_t reserve_;
  std::vector<std::filesystem::path> group_folders_;
  std::optional<size_t> address_space_limit_;
  Base base_;
  std::atomic<size_t> kept_{0};
  size_t at_start_ = 0;
};

// What InFlightBudget works out one reading from, apart from the files it reads (for tests):
struct BudgetReading {
  std::optional<size_t> group_left;  // what the groups' limits leave now (MemoryLeft::group)
  std::optional<size_t> available;   // MemAvailable now
  long long grown = 0;  // what the process holds beyond its base (negative: less), up to what its items may hold
  std::optional<size_t> address_space_left;  // what the address-space limit leaves beside the base
  size_t set_aside = 0;              // the reserve, and what the run keeps for good
};
size_t budget_from(const BudgetReading& reading, double address_space_per_byte);

// The readings above, from the texts of the files they come from (for tests):

// A cgroup v2 `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for none): processors, maybe fractional.
std::optional<double> cpu_quota_from_cpu_max(std::string_view text);
// cgroup v1 `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us`: processors.
std::optional<double> cpu_quota_from_cfs(std::string_view quota, std::string_view period);
// A cgroup memory limit, v2 `memory.max` ("max" for none) or v1 `memory.limit_in_bytes`: bytes.
std::optional<size_t> bytes_from_memory_limit(std::string_view text);
// The value of `key` in a `memory.stat` ("KEY VALUE" lines).
std::optional<size_t> memory_stat_value(std::string_view stat, std::string_view key);
// The keys of a `memory.stat` that tell a group's clean file cache: v2's own, and v1's `total_*`
// forms (the group's and its children's, as v1 `memory.usage_in_bytes` counts).
struct FileCacheKeys {
  std::string_view active_file;
  std::string_view inactive_file;
  std::string_view dirty;
  std::string_view writeback;
};
inline constexpr FileCacheKeys kV2FileCacheKeys{"active_file", "inactive_file", "file_dirty", "file_writeback"};
inline constexpr FileCacheKeys kV1FileCacheKeys{"total_active_file", "total_inactive_file", "total_dirty",
                                                "total_writeback"};
// What one group's limit leaves beside what the group uses and cannot give back, as the kernel
// counts it before it ends a process of the group: the limit, less the usage, plus the clean file
// cache, which the kernel takes back first from either list, active or inactive (file cache less
// what is dirty or under writeback). Shared memory and tmpfs pages are no file cache there and
// stay counted as used. From the texts of its limit, its usage and its `memory.stat`. Empty
// without a limit.
std::optional<size_t> group_memory_left(std::string_view limit, std::string_view usage, std::string_view stat,
                                        const FileCacheKeys& keys);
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

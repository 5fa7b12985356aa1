#include "support/machine.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include "support/fs.h"
#include "support/text.h"

namespace tarn {
namespace {

// The file's text; empty when it cannot be read.
std::string text_of(const std::filesystem::path& path) {
  std::string text;
  (void)fs::read_file(path, text);
  return text;
}

template <typename Number>
std::optional<Number> number_in(std::string_view text) {
  text = trim_ascii_whitespace(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words of a line, split at spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Whether the comma-separated list holds `item`.
bool lists(std::string_view commas, std::string_view item) {
  bool found = false;
  while (!found) {
    const size_t comma = commas.find(',');
    found = commas.substr(0, comma) == item;
    if (comma == std::string_view::npos) break;
    commas.remove_prefix(comma + 1);
  }
  return found;
}

std::optional<double> quota_of(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The folders of the group of `controller` (see cgroup_folders) as this process sees them.
std::vector<std::filesystem::path> own_cgroup_folders(std::string_view controller) {
  return cgroup_folders(text_of("/proc/self/mountinfo"), text_of("/proc/self/cgroup"), controller);
}

template <typename Number>
void keep_least(std::optional<Number>& least, std::optional<Number> value) {
  if (value && (!least || *value < *least)) least = value;
}

// The folders of this process's groups in the v2 hierarchy, then in the v1 hierarchy of
// `v1_controller`.
std::vector<std::filesystem::path> own_group_folders(std::string_view v1_controller) {
  std::vector<std::filesystem::path> folders = own_cgroup_folders("");
  for (std::filesystem::path& folder : own_cgroup_folders(v1_controller)) folders.push_back(std::move(folder));
  return folders;
}

// What is left under the address-space limit beside what the process has mapped already.
std::optional<size_t> address_space_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::string statm = text_of("/proc/self/statm");
  const std::vector<std::string_view> fields = words_of(statm);
  const std::optional<size_t> pages = fields.empty() ? std::nullopt : number_in<size_t>(fields[0]);
  const size_t mapped = pages.value_or(0) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > mapped ? static_cast<size_t>(limit.rlim_cur) - mapped : 0;
}

}  // namespace

unsigned available_cores() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&set));
  }
  return cores_within(cores, cpu_quota_in(own_group_folders("cpu")));
}

unsigned cores_within(unsigned cores, std::optional<double> quota) {
  if (quota && *quota < cores) cores = static_cast<unsigned>(std::ceil(*quota));
  return std::max(cores, 1u);
}

std::optional<double> cpu_quota_in(const std::vector<std::filesystem::path>& folders) {
  std::optional<double> least;
  for (const std::filesystem::path& folder : folders) {
    keep_least(least, cpu_quota_from_cpu_max(text_of(folder / "cpu.max")));
    keep_least(least, cpu_quota_from_cfs(text_of(folder / "cpu.cfs_quota_us"), text_of(folder / "cpu.cfs_period_us")));
  }
  return least;
}

std::optional<size_t> memory_left_in(const std::vector<std::filesystem::path>& folders) {
  std::optional<size_t> least;
  auto take = [&least](const std::filesystem::path& folder, const char* limit_file, const char* usage_file) {
    const std::optional<size_t> limit = bytes_from_memory_limit(text_of(folder / limit_file));
    if (!limit) return;
    const size_t used = number_in<size_t>(text_of(folder / usage_file)).value_or(0);
    keep_least(least, std::optional<size_t>(*limit > used ? *limit - used : 0));
  };
  for (const std::filesystem::path& folder : folders) {
    take(folder, "memory.max", "memory.current");
    take(folder, "memory.limit_in_bytes", "memory.usage_in_bytes");
  }
  return least;
}

std::optional<double> cpu_quota_from_cpu_max(std::string_view text) {
  const std::vector<std::string_view> fields = words_of(trim_ascii_whitespace(text));
  if (fields.size() != 2) return std::nullopt;
  return quota_of(number_in<long long>(fields[0]), number_in<long long>(fields[1]));
}

std::optional<double> cpu_quota_from_cfs(std::string_view quota, std::string_view period) {
  return quota_of(number_in<long long>(quota), number_in<long long>(period));
}

std::optional<size_t> bytes_from_memory_limit(std::string_view text) { return number_in<size_t>(text); }

std::optional<size_t> mem_available_from_meminfo(std::string_view meminfo) {
  std::optional<size_t> bytes;
  for_each_line(meminfo, [&](std::string_view line) {
    constexpr std::string_view kKey = "MemAvailable:";
    if (!line.starts_with(kKey)) return;
    const std::vector<std::string_view> fields = words_of(line.substr(kKey.size()));
    if (fields.size() != 2 || fields[1] != "kB") return;
    const std::optional<size_t> kb = number_in<size_t>(fields[0]);
    if (kb) bytes = *kb * 1024;
  });
  return bytes;
}

std::vector<std::filesystem::path> cgroup_folders(std::string_view mountinfo, std::string_view own_groups,
                                                  std::string_view controller) {
  // The group's path in the hierarchy: "0::PATH" for v2, "ID:CONTROLLERS:PATH" for v1.
  std::optional<std::string_view> group;
  for_each_line(own_groups, [&](std::string_view line) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || group) return;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (controller.empty() ? line.substr(0, first) == "0" && controllers.empty() : lists(controllers, controller)) {
      group = line.substr(second + 1);
    }
  });
  if (!group) return {};
  // Where that hierarchy is mounted, and which of its groups the mount shows as its root:
  // "ID PARENT DEVICE ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS".
  std::vector<std::filesystem::path> folders;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (!folders.empty()) return;
    const std::vector<std::string_view> fields = words_of(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) return;
    const std::string_view type = dash[1];
    const bool wanted = controller.empty() ? type == "cgroup2" : type == "cgroup" && lists(dash[3], controller);
    if (!wanted) return;
    const std::filesystem::path root(fields[3]);
    const std::filesystem::path mount_point(fields[4]);
    // A group outside the mount's root (another namespace's view) is the mount's root itself.
    std::filesystem::path relative = std::filesystem::path(*group).lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") relative = ".";
    std::filesystem::path folder = relative == "." ? mount_point : mount_point / relative;
    for (;;) {
      folders.push_back(folder);
      if (folder == mount_point || !folder.has_relative_path()) break;
      folder = folder.parent_path();
    }
  });
  return folders;
}

MemoryLeft memory_left() {
  return MemoryLeft{address_space_left(), memory_left_in(own_group_folders("memory")),
                    mem_available_from_meminfo(text_of("/proc/meminfo"))};
}

size_t bytes_in_flight_budget(const PeakPerSourceByte& peak) {
  const MemoryLeft left = memory_left();
  auto share = [](std::optional<size_t> bytes, double factor) -> std::optional<size_t> {
    if (!bytes) return std::nullopt;
    return static_cast<size_t>(static_cast<double>(*bytes) / factor);
  };
  // The memory available also counts caches the system gives up when asked: a reading that
  // low does not stop the run from having a few files in flight.
  size_t budget = std::max(share(left.available, peak.memory).value_or(0), kLeastBytesInFlight);
  // Past a limit an allocation fails, or the process is ended: the budget fits within it,
  // however little that leaves (each file then goes alone).
  std::optional<size_t> within_limits = share(left.address_space, peak.address_space);
  keep_least(within_limits, share(left.group, peak.memory));
  return within_limits ? std::min(budget, *within_limits) : budget;
}

}  // namespace tarn

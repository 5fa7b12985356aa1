#include "support/machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include "support/text.h"

namespace tarn {
namespace {

// The file's text; empty when it cannot be read. Read into the heap a page at a time: a check of
// the memory left runs where a deep recursion has little of its stack left.
std::string text_of(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  constexpr size_t kPage = 4096;
  for (;;) {
    const size_t had = text.size();
    text.resize(had + kPage);
    const ssize_t got = ::read(fd, text.data() + had, kPage);
    if (got < 0 && errno == EINTR) {
      text.resize(had);
      continue;
    }
    text.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) break;
  }
  ::close(fd);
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

// What the process holds now, from /proc/self/statm: pages mapped, then pages resident.
struct Held {
  size_t mapped = 0;
  size_t resident = 0;
};
Held held_now() {
  const std::string statm = text_of("/proc/self/statm");
  const std::vector<std::string_view> fields = words_of(statm);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto pages = [&](size_t i) { return i < fields.size() ? number_in<size_t>(fields[i]).value_or(0) : 0; };
  return Held{pages(0) * page, pages(1) * page};
}

// What is left under the address-space limit beside `mapped`.
std::optional<size_t> address_space_left(size_t mapped) {
  const std::optional<size_t> limit = address_space_limit();
  if (!limit) return std::nullopt;
  return *limit > mapped ? *limit - mapped : 0;
}

// The folders of this process's memory groups, found once: a process that another moves to
// another group meanwhile keeps the limits it started under.
const std::vector<std::filesystem::path>& own_memory_folders() {
  static const std::vector<std::filesystem::path> folders = own_group_folders("memory");
  return folders;
}

// a - b, or 0 where b is larger.
size_t saturating_minus(size_t a, size_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<size_t> address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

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
  auto take = [&least](const std::filesystem::path& folder, const char* limit_file, const char* usage_file,
                       const FileCacheKeys& keys) {
    const std::string limit = text_of(folder / limit_file);
    if (!bytes_from_memory_limit(limit)) return;  // the usage and the stat are read only under a limit
    keep_least(least, group_memory_left(limit, text_of(folder / usage_file), text_of(folder / "memory.stat"), keys));
  };
  for (const std::filesystem::path& folder : folders) {
    take(folder, "memory.max", "memory.current", kV2FileCacheKeys);
    take(folder, "memory.limit_in_bytes", "memory.usage_in_bytes", kV1FileCacheKeys);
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

std::optional<size_t> memory_stat_value(std::string_view stat, std::string_view key) {
  std::optional<size_t> value;
  for_each_line(stat, [&](std::string_view line) {
    const std::vector<std::string_view> fields = words_of(line);
    if (fields.size() == 2 && fields[0] == key) value = number_in<size_t>(fields[1]);
  });
  return value;
}

std::optional<size_t> group_memory_left(std::string_view limit, std::string_view usage, std::string_view stat,
                                        const FileCacheKeys& keys) {
  const std::optional<size_t> bytes = bytes_from_memory_limit(limit);
  if (!bytes) return std::nullopt;
  // A usage that cannot be read counts as none; figures missing from the stat as none, so that
  // without a stat the cache counts as used.
  const size_t used = number_in<size_t>(usage).value_or(0);
  auto stat_value = [&](std::string_view key) { return memory_stat_value(stat, key).value_or(0); };
  const size_t file_cache = stat_value(keys.active_file) + stat_value(keys.inactive_file);
  return saturating_minus(*bytes, used - std::min(file_cache, used));
}

std::optional<size_t> rss_anon_from_status(std::string_view status) {
  std::optional<size_t> bytes;
  for_each_line(status, [&](std::string_view line) {
    constexpr std::string_view kKey = "RssAnon:";
    if (!line.starts_with(kKey)) return;
    std::string_view rest = trim_ascii_whitespace(line.substr(kKey.size()));
    if (!rest.ends_with(" kB")) return;
    const std::optional<size_t> kb = number_in<size_t>(rest.substr(0, rest.size() - 3));
    if (kb) bytes = *kb * 1024;
  });
  return bytes;
}

std::optional<size_t> resident_anonymous() { return rss_anon_from_status(text_of("/proc/self/status")); }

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

std::vector<AddressRange> file_mappings_in(std::string_view maps) {
  // "FIRST-LAST PERMS OFFSET DEVICE INODE PATH": a file's mapping has an inode and a path.
  std::vector<AddressRange> ranges;
  for_each_line(maps, [&ranges](std::string_view line) {
    const std::vector<std::string_view> fields = words_of(line);
    if (fields.size() < 6 || fields[4] == "0" || !fields[5].starts_with('/')) return;
    const size_t dash = fields[0].find('-');
    if (dash == std::string_view::npos) return;
    uintptr_t first = 0;
    uintptr_t last = 0;
    const std::string_view from = fields[0].substr(0, dash);
    const std::string_view to = fields[0].substr(dash + 1);
    const auto a = std::from_chars(from.data(), from.data() + from.size(), first, 16);
    const auto b = std::from_chars(to.data(), to.data() + to.size(), last, 16);
    if (a.ec != std::errc() || a.ptr != from.data() + from.size() || b.ec != std::errc() ||
        b.ptr != to.data() + to.size() || last <= first) {
      return;
    }
    ranges.push_back({first, last});
  });
  return ranges;
}

void read_own_code_a_page_at_a_time() {
  for (const AddressRange& range : file_mappings_in(text_of("/proc/self/maps"))) {
    // Only advice: a range that is gone or refused keeps the kernel's read-ahead.
    ::madvise(reinterpret_cast<void*>(range.first), range.last - range.first, MADV_RANDOM);
  }
}

MemoryLeft memory_left() {
  return MemoryLeft{address_space_left(held_now().mapped), memory_left_in(own_memory_folders()),
                    mem_available_from_meminfo(text_of("/proc/meminfo"))};
}

}  // namespace tarn

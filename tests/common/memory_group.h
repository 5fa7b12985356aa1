// A memory-limited control group for a test or a benchmark: made below this process's own group,
// a program run inside it, what the group saw of that run (its peak, whether its out-of-memory
// killer ended a process) and the group removed afterwards. It is a cgroup v2 group where the v2
// hierarchy lends its memory controller to child groups, else one of the cgroup v1 memory
// hierarchy. In a group the kernel ends a process that passes the limit instead of failing its
// allocation, which an address-space limit cannot show.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_process.h"
#include "support/machine.h"

namespace tarn::testing {

// How a run in a group ended, and what the group saw of it.
struct GroupRun {
  RunResult result;
  bool oom_kill = false;  // the group's out-of-memory killer ended one of its processes meanwhile
  size_t peak = 0;        // the group's highest usage so far, bytes; 0 where the kernel keeps none
  double seconds = 0;     // wall time, from the fork to the end
};

// "status 0, peak 84 MB, 1.21 s", or "signal 9 (the group's OOM killer fired), peak ...".
inline std::string describe(const GroupRun& run) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %d%s, peak %.0f MB, %.2f s", run.result.signal != 0 ? "signal" : "status",
                run.result.signal != 0 ? run.result.signal : run.result.exit_code,
                run.oom_kill ? " (the group's OOM killer fired)" : "", static_cast<double>(run.peak) / (1 << 20),
                run.seconds);
  return text;
}

class MemoryGroup {
 public:
  // A new group below this process's own, its memory limited to `limit` bytes, or not limited
  // when empty. Null where no group can be made here (not root, no memory controller, a
  // read-only cgroup file system), with the reason in `why_not`.
  static std::unique_ptr<MemoryGroup> make(std::optional<size_t> limit, std::string& why_not) {
    const std::string mountinfo = read_whole("/proc/self/mountinfo"), own_groups = read_whole("/proc/self/cgroup");
    const std::vector<std::filesystem::path> v2 = cgroup_folders(mountinfo, own_groups, "");
    const std::vector<std::filesystem::path> v1 = cgroup_folders(mountinfo, own_groups, "memory");
    const bool use_v2 = !v2.empty() && lists_word(read_whole(v2.front() / "cgroup.subtree_control"), "memory");
    if (!use_v2 && v1.empty()) {
      why_not = "no memory controller for child groups: the cgroup v2 hierarchy does not lend it and no v1 "
                "memory hierarchy is mounted";
      return nullptr;
    }
    const std::filesystem::path parent = use_v2 ? v2.front() : v1.front();
    static int made = 0;
    const std::filesystem::path folder =
        parent / ("tarn-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    if (::mkdir(folder.c_str(), 0755) != 0) {
      why_not = "cannot make a control group in " + parent.string() + ": " + std::strerror(errno);
      return nullptr;
    }
    std::unique_ptr<MemoryGroup> group(new MemoryGroup(use_v2, parent, folder));
    if (limit && !write_text(folder / (use_v2 ? "memory.max" : "memory.limit_in_bytes"), std::to_string(*limit))) {
      why_not = "cannot limit the memory of " + folder.string() + ": " + std::strerror(errno);
      return nullptr;  // the group goes with `group`
    }
    return group;
  }

  // Moves what still runs in the group to this process's group, and removes the group.
  ~MemoryGroup() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::istringstream pids(read_whole(folder_ / "cgroup.procs"));
      for (std::string pid; std::getline(pids, pid);) (void)write_text(parent_ / "cgroup.procs", pid);
      // v1 keeps the page cache charged to a removed group until it is reclaimed: give it up now.
      if (!v2_) (void)write_text(folder_ / "memory.force_empty", "0");
      if (::rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a process still on its way out
    }
    std::fprintf(stderr, "could not remove the control group %s: %s\n", folder_.c_str(), std::strerror(errno));
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  // Runs `argv` as run_process does, in the group: the child joins it before anything else of
  // `how` runs, so all its memory from then on counts there.
  GroupRun run(const std::vector<std::string>& argv, Launch how = {}, const std::string& input = "") {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers = detail::null_terminated(args);
    return run_inside(
        [&] {
          ::execve(pointers[0], pointers.data(), environ);
          return 127;
        },
        std::move(how), input);
  }

  // Runs `body` in a forked child in the group, as run_forked does.
  GroupRun run_forked(const std::function<int()>& body, Launch how = {}) {
    return run_inside(body, std::move(how), "");
  }

  const std::filesystem::path& folder() const { return folder_; }
  // The page cache charged to the group (v1 `total_cache`, v2 `file`), bytes.
  size_t file_cache() const { return value_in(read_whole(folder_ / "memory.stat"), v2_ ? "file" : "total_cache"); }
  size_t peak() const {
    return number_in(read_whole(folder_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes")));
  }
  size_t oom_kills() const {
    return value_in(read_whole(folder_ / (v2_ ? "memory.events" : "memory.oom_control")), "oom_kill");
  }

 private:
  MemoryGroup(bool v2, std::filesystem::path parent, std::filesystem::path folder)
      : v2_(v2), parent_(std::move(parent)), folder_(std::move(folder)) {}

  GroupRun run_inside(const std::function<int()>& body, Launch how, const std::string& input) {
    const std::string procs = (folder_ / "cgroup.procs").string();
    const std::function<void()> then = std::move(how.before_start);
    how.before_start = [&procs, &then] {
      char pid[24];
      const int length = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, pid, static_cast<size_t>(length)) != length) {
        std::fprintf(stderr, "cannot join the control group %s: %s\n", procs.c_str(), std::strerror(errno));
        ::_exit(125);
      }
      ::close(fd);
      if (then) then();
    };
    const size_t kills_before = oom_kills();
    const auto start = std::chrono::steady_clock::now();
    GroupRun run;
    run.result = detail::run_captured(body, how, input);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.oom_kill = oom_kills() > kills_before;
    run.peak = peak();
    return run;
  }

  static bool write_text(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
  }

  static size_t number_in(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

  // The number after `key` on its line of a "key value" file; 0 without one.
  static size_t value_in(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(key + " ")) return number_in(line.substr(key.size() + 1));
    }
    return 0;
  }

  static bool lists_word(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string each; words >> each;) {
      if (each == word) return true;
    }
    return false;
  }

  bool v2_;
  std::filesystem::path parent_, folder_;
};

}  // namespace tarn::testing

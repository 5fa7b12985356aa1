// `tarn fmt` and the server's `initialize` inside memory-limited control groups, on every core
// and on one: the tree of 8 files of 30 MB of short statements (the kind that costs the most
// memory per source byte), at 1.3x and 2.5x of one core's peak measured in a group without a
// limit; then `tarn fmt` on 16 files of 4 MB in a 1200 MiB group whose usage is almost all page
// cache. Each run prints its wall time, the group's peak and how it ended: a run the kernel ends
// for memory shows as "signal 9 (the group's OOM killer fired)". Making a group takes root;
// without one the benchmark says why and ends. TARN_BIN=PATH measures another build.
//
//   build-bench/bench/memory_group_bench
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/memory_group.h"
#include "common/run_process.h"
#include "common/short_statements.h"
#include "fmt_corpus.h"

namespace {

namespace fs = std::filesystem;
using tarn::testing::GroupRun;
using tarn::testing::MemoryGroup;

constexpr size_t kMiB = size_t{1} << 20;

void write_tree(const fs::path& root, int files, const std::string& text) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (int k = 0; k < files; ++k) tarn::testing::write_whole(root / ("f" + std::to_string(k) + ".orm"), text);
  ::sync();
}

std::string framed(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A session that initializes the server on `root`, then ends it.
std::string initialize_session(const fs::path& root) {
  return framed(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"rootUri":"file://)" + root.string() +
                R"(","capabilities":{}}})") +
         framed(R"({"jsonrpc":"2.0","method":"initialized","params":{}})") +
         framed(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})") + framed(R"({"jsonrpc":"2.0","method":"exit"})");
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Command {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int files;      // fmt: the files it rewrites, written afresh before each run
  std::string text;
};

// Runs `command` once in a new group limited to `limit` bytes (or not limited), on every core or
// on one, and prints the line of the run.
GroupRun run_case(const Command& command, const fs::path& root, std::optional<size_t> limit, const char* limit_name,
                  bool one_core) {
  std::string why_not;
  std::unique_ptr<MemoryGroup> group = MemoryGroup::make(limit, why_not);
  if (!group) {
    std::printf("  %s: %s\n", command.name, why_not.c_str());
    return {};
  }
  if (command.files > 0) write_tree(root, command.files, command.text);
  tarn::testing::Launch how{root, {{"NO_COLOR", "1"}}, false, {}};
  if (one_core) how.before_start = tarn::bench::keep_to_one_core;
  how.deadline = std::chrono::seconds(900);
  std::vector<std::string> argv{tarn::bench::tarn_binary()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  const GroupRun run = group->run(argv, how, command.input);
  const std::string done = command.files > 0
                               ? std::to_string(count_of(run.result.err, "Formatted file")) + " files formatted"
                               : (run.result.out.find(R"("id":0,"result")") != std::string::npos ? "answered"
                                                                                                 : "no answer");
  std::printf("  %-10s %-26s %-10s  %s; %s\n", command.name, limit_name, one_core ? "one core" : "every core",
              tarn::testing::describe(run).c_str(), done.c_str());
  std::fflush(stdout);
  return run;
}

// At 1.3x and 2.5x of one core's peak without a limit, on every core and on one.
void at_limits(const Command& command, const fs::path& root) {
  const GroupRun alone = run_case(command, root, std::nullopt, "no limit", true);
  if (alone.result.exit_code != 0 || alone.peak == 0) return;
  for (const double times_peak : {1.3, 2.5}) {
    const size_t limit = static_cast<size_t>(times_peak * static_cast<double>(alone.peak));
    char name[64];
    std::snprintf(name, sizeof name, "limit %zu MiB (%.1fx peak)", limit / kMiB, times_peak);
    for (const bool one_core : {false, true}) run_case(command, root, limit, name, one_core);
  }
}

// fmt in a 1200 MiB group whose usage is almost all clean page cache, charged to it by writing
// a file from inside it before each run.
void in_page_cache(const Command& command, const fs::path& root, const fs::path& cache_file) {
  constexpr size_t kLimit = 1200 * kMiB, kCache = kLimit - 64 * kMiB;
  struct statfs where {};
  if (::statfs(root.parent_path().c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    std::printf("  skipped: the temporary folder is in memory, so its pages are no cache\n");
    return;
  }
  std::string why_not;
  std::unique_ptr<MemoryGroup> group = MemoryGroup::make(kLimit, why_not);
  if (!group) {
    std::printf("  %s\n", why_not.c_str());
    return;
  }
  // Written afresh before each run: pages read again would count as in use (the kernel's active
  // list), as a container's runtime counts them too.
  const auto fill = [&] {
    fs::remove(cache_file);
    (void)group->run_forked([&] {
      const std::string chunk(kMiB, 'c');
      FILE* out = std::fopen(cache_file.c_str(), "wb");
      for (size_t written = 0; out != nullptr && written < kCache; written += chunk.size()) {
        std::fwrite(chunk.data(), 1, chunk.size(), out);
      }
      return out != nullptr && std::fflush(out) == 0 && ::fsync(fileno(out)) == 0 && std::fclose(out) == 0 ? 0 : 1;
    });
  };
  double seconds[2] = {1e9, 1e9};  // best on one core, on every core
  for (int round = 0; round < 2; ++round) {
    for (const bool one_core : {true, false}) {
      write_tree(root, command.files, command.text);
      fill();
      const size_t cache = group->file_cache();
      tarn::testing::Launch how{root, {{"NO_COLOR", "1"}}, false, {}};
      if (one_core) how.before_start = tarn::bench::keep_to_one_core;
      how.deadline = std::chrono::seconds(900);
      const GroupRun run = group->run({tarn::bench::tarn_binary(), "fmt"}, how);
      std::printf("  %-10s %-26s %-10s  %s; %zu files formatted (page cache before: %zu MB)\n", command.name,
                  "limit 1200 MiB, cache", one_core ? "one core" : "every core", tarn::testing::describe(run).c_str(),
                  count_of(run.result.err, "Formatted file"), cache / kMiB);
      std::fflush(stdout);
      double& best = seconds[one_core ? 0 : 1];
      if (run.result.exit_code == 0 && run.seconds < best) best = run.seconds;
    }
  }
  std::printf("  every core takes %.2fx of one core's time (best of each; target: <= 0.6x)\n", seconds[1] / seconds[0]);
}

}  // namespace

int main() {
  std::string why_not;
  if (!MemoryGroup::make(std::nullopt, why_not)) {
    std::printf("skipped: %s\n", why_not.c_str());
    return 0;
  }
  tarn::testing::ScratchDir scratch("tarn-memory-group-bench");
  const fs::path root = scratch.path() / "tree";
  std::printf("%s in memory-limited control groups: the tree of 8 x 30 MB of short statements\n",
              tarn::bench::tarn_binary().c_str());
  const std::string large = tarn::testing::short_statements(30 * kMiB).text;
  at_limits({"fmt", {"fmt"}, "", 8, large}, root);
  write_tree(root, 8, large);
  at_limits({"initialize", {"server"}, initialize_session(root), 0, ""}, root);
  std::printf("fmt on 16 x 4 MB in a group whose usage is almost all page cache\n");
  in_page_cache({"fmt", {"fmt"}, "", 16, tarn::testing::short_statements(4 * kMiB).text}, root,
                scratch.path() / "cache");
  return 0;
}

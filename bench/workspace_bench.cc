// `initialize` of the real `tarn server` on a generated workspace of 1,000 files and about
// 20 MB in nested folders, both syntaxes, each file its own program of 2 to 38 KB: the wall
// time from the request to its reply, and the server's resident memory once it has replied
// (VmRSS of /proc/PID/status) over the size of the sources. The scan runs on every core:
// scripts/bench.sh runs this one without pinning it. Then the same over the trees of the
// parallel runs (source_tree.h: 8 x 30 MB, 4 x 100 MB, 20,000 one-line files), each on every
// core and on one, with the server's peak memory. TARN_BIN=PATH measures another build.
//
//   build-bench/bench/workspace_bench
//   build-bench/bench/workspace_bench --write-workspace DIR   (only writes the files)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "server/analysis/uri.h"
#include "server/protocol/json.h"
#include "server/protocol/transport.h"
#include "support/fs.h"
#include "source_tree.h"
#include "summary_main.h"

namespace {

using tarn::bench::SourceFile;
using tarn::server::Json;

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct ServerRun {
  bool ok = false;
  double seconds = 0;  // from sending initialize to its reply
  long rss_kb = 0;     // right after the reply
  double cpu_seconds = 0;  // the whole process's, on all its threads: the work, whatever the load
  long peak_kb = 0;        // the whole process's peak resident set
};

// Starts `tarn server` (its log thrown away) on every core or on one, initializes it on `root`
// and shuts it down.
ServerRun initialize_once(const std::filesystem::path& root, bool one_core = false) {
  const std::string binary = tarn::bench::tarn_binary();
  int to_server[2];
  int from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (one_core) tarn::bench::keep_to_one_core();
    ::close(to_server[1]);
    ::close(from_server[0]);
    ::execl(binary.c_str(), binary.c_str(), "server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  tarn::server::FrameReader replies(from_server[0]);
  auto send = [&](const Json& message) {
    return tarn::fs::write_all(to_server[1], tarn::server::frame_message(
                                                   tarn::server::dump_json(message))) == 0;
  };
  auto await_reply = [&](int id) {
    std::string body;
    std::string error;
    while (replies.next(body, error) == tarn::server::FrameReader::Status::Message) {
      const Json message = Json::parse(body, nullptr, false);
      if (message.is_object() && message.contains("id") && message["id"] == id) {
        return message.contains("result");
      }
    }
    return false;
  };

  ServerRun run;
  const Json initialize = {
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"method", "initialize"},
      {"params", {{"rootUri", *tarn::server::path_to_uri(root)}, {"capabilities", Json::object()}}}};
  const auto start = std::chrono::steady_clock::now();
  if (send(initialize) && await_reply(0)) {
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.rss_kb = resident_kb(pid);
    run.ok = send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "shutdown"}}) && await_reply(1) &&
             send({{"jsonrpc", "2.0"}, {"method", "exit"}});
  }
  ::close(to_server[1]);
  ::close(from_server[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_kb = usage.ru_maxrss;
  run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

struct Summary {
  size_t bytes = 0;
  std::vector<double> seconds;
  std::vector<long> rss_kb;
  std::vector<double> cpu_seconds;
};
Summary g_summary;

void BM_InitializeWorkspace(benchmark::State& state) {
  const std::vector<SourceFile> files = tarn::bench::workspace();
  const size_t bytes = tarn::bench::total_bytes(files);
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("tarn-workspace-bench-" + std::to_string(::getpid()));
  tarn::bench::write_tree(root, files);
  g_summary.bytes = bytes;
  for (auto _ : state) {
    const ServerRun run = initialize_once(root);
    if (!run.ok) {
      state.SkipWithError("tarn server did not initialize on the generated workspace");
      break;
    }
    state.SetIterationTime(run.seconds);
    g_summary.seconds.push_back(run.seconds);
    g_summary.rss_kb.push_back(run.rss_kb);
    g_summary.cpu_seconds.push_back(run.cpu_seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
  if (!g_summary.rss_kb.empty()) {
    state.counters["rss_over_source"] =
        static_cast<double>(g_summary.rss_kb.back()) * 1024.0 / static_cast<double>(bytes);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_InitializeWorkspace)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// `initialize` on one of the parallel runs' trees.
void BM_InitializeShapedTree(benchmark::State& state, const tarn::bench::TreeShape& shape, bool one_core) {
  tarn::bench::run_shaped_case(state, "initialize", shape, one_core, false, [&](const std::filesystem::path& root) {
    const ServerRun run = initialize_once(root, one_core);
    return tarn::bench::TarnRun{run.ok, run.seconds, run.peak_kb};
  });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_summary() {
  tarn::bench::print_case_runs("initialize on the parallel runs' trees (time to the reply; peak of the whole server run)");
  if (g_summary.seconds.empty()) return;
  const double mb = static_cast<double>(g_summary.bytes) / (1 << 20);
  std::vector<double> rss;
  for (long kb : g_summary.rss_kb) rss.push_back(static_cast<double>(kb) * 1024.0);
  const double best = *std::min_element(g_summary.seconds.begin(), g_summary.seconds.end());
  std::printf("\ninitialize on %zu files, %.1f MB (targets: <= 0.6 s, resident <= 8x the source)\n",
              tarn::bench::kWorkspaceFiles, mb);
  std::printf("  best %.3f s, median %.3f s over %zu runs; resident %.1f MB = %.1fx the source (median)\n",
              best, median(g_summary.seconds), g_summary.seconds.size(), median(rss) / (1 << 20),
              median(rss) / static_cast<double>(g_summary.bytes));
  std::printf("  processor time of the whole server run %.3f s (median)\n", median(g_summary.cpu_seconds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-workspace") {
    tarn::bench::write_tree(argv[2], tarn::bench::workspace());
    return 0;
  }
  tarn::bench::register_shaped_trees("BM_InitializeShapedTree", BM_InitializeShapedTree);
  return tarn::bench::run_then_summarise(argc, argv, print_summary);
}

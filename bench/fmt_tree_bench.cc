// `tarn fmt` end to end over a project: a generated tree of about 700 files and 14 MB in
// nested folders, both syntaxes, each file its own program of 2 to 38 KB. The real executable
// runs in the tree's folder with the default patterns, timed from fork to exit (wall clock),
// on every core: scripts/bench.sh runs this one without pinning it. Then the same over the
// trees of the parallel runs (source_tree.h: 8 x 30 MB, 4 x 100 MB, 20,000 one-line files), each
// on every core and on one, with the run's peak memory. TARN_BIN=PATH measures another build.
//
//   build-bench/bench/fmt_tree_bench
//   build-bench/bench/fmt_tree_bench --write-tree DIR   (only writes the tree, for profiling)
//
// Before each run the tree gets its unformatted texts back and is synced to disk, so that the
// run's own fsyncs do not also pay for the set-up's writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "source_tree.h"
#include "summary_main.h"

namespace {

using tarn::bench::SourceFile;

// The tree to format: 700 files, about 14 MB.
constexpr size_t kFiles = 700;
std::vector<SourceFile> tree() {
  return tarn::bench::source_tree(0x9E3779B97F4A7C15ull, kFiles,
                                  tarn::bench::project_folders({"core", "feeds", "risk", "reports", "tools"},
                                                               {"", "src", "src/util", "src/util/time", "test", "test/data"}));
}

struct Summary {
  size_t bytes = 0;
  std::vector<double> seconds;
  long peak_kb = 0;
};
Summary g_summary;

void BM_FmtTree(benchmark::State& state) {
  const std::vector<SourceFile> files = tree();
  size_t bytes = 0;
  for (const SourceFile& file : files) bytes += file.text.size();
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tarn-fmt-tree-bench-" + std::to_string(::getpid()));
  g_summary.bytes = bytes;
  for (auto _ : state) {
    tarn::bench::write_tree(root, files);
    ::sync();
    const tarn::bench::TarnRun run = tarn::bench::run_tarn({"fmt"}, root);
    if (!run.ok) {
      state.SkipWithError("tarn fmt failed on the generated tree");
      break;
    }
    state.SetIterationTime(run.seconds);
    g_summary.seconds.push_back(run.seconds);
    g_summary.peak_kb = std::max(g_summary.peak_kb, run.peak_kb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FmtTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// `tarn fmt` over one of the parallel runs' trees, its unformatted texts written back first.
void BM_FmtShapedTree(benchmark::State& state, const tarn::bench::TreeShape& shape, bool one_core) {
  tarn::bench::run_shaped_case(state, "fmt", shape, one_core, true, [&](const std::filesystem::path& root) {
    return tarn::bench::run_tarn({"fmt"}, root, one_core);
  });
}

void print_summary() {
  tarn::bench::print_case_runs("tarn fmt on the parallel runs' trees");
  std::vector<double> seconds = g_summary.seconds;
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  const double mb = static_cast<double>(g_summary.bytes) / (1 << 20);
  std::printf("\ntarn fmt on a tree of %zu files, %.1f MB, all cores (target: >= 60 MB/s)\n", kFiles, mb);
  std::printf("  best %.1f MB/s, median %.1f MB/s over %zu runs, peak %.1f MB\n", mb / seconds.front(),
              mb / seconds[seconds.size() / 2], seconds.size(), static_cast<double>(g_summary.peak_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-tree") {
    tarn::bench::write_tree(argv[2], tree());
    return 0;
  }
  tarn::bench::register_shaped_trees("BM_FmtShapedTree", BM_FmtShapedTree);
  return tarn::bench::run_then_summarise(argc, argv, print_summary);
}

// `tarn fmt FILE` end to end (start, read, lex, parse, print, write) over generated sources
// of 4 and 16 MB in each syntax: the real executable in a child process, timed from fork to
// exit, with the child's peak memory from wait4.
//
//   build-bench/bench/fmt_bench            (scripts/bench.sh runs it on one core)
//   build-bench/bench/fmt_bench --write-corpus DIR   (only writes the sources, for profiling)
//
// After the runs a summary gives, per syntax, MB/s for each size, peak memory over file
// size, and the 16 MB time over the 4 MB time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "fmt_corpus.h"
#include "summary_main.h"

namespace {

using tarn::bench::Random;
using tarn::bench::TarnRun;

std::string corpus(bool ormel, size_t bytes) {
  Random r(0x2545F4914F6CDD1Dull);
  return tarn::bench::program(r, ormel, bytes);
}

struct Measure {
  double seconds = 0;  // best run
  long peak_kb = 0;    // largest peak resident set of a run
  size_t bytes = 0;
};
std::map<std::pair<bool, size_t>, Measure> g_results;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void format_file(benchmark::State& state, bool ormel) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string source = corpus(ormel, bytes);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tarn-fmt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (ormel ? "input.orm" : "input.bri");

  Measure& measure = g_results[{ormel, state.range(0)}];
  measure.bytes = source.size();
  for (auto _ : state) {
    write_file(file, source);  // every run formats the same unformatted text
    const TarnRun run = tarn::bench::run_tarn({"fmt", file.string()});
    if (!run.ok) {
      state.SkipWithError("tarn fmt failed on the generated source");
      break;
    }
    state.SetIterationTime(run.seconds);
    if (measure.seconds == 0 || run.seconds < measure.seconds) measure.seconds = run.seconds;
    if (run.peak_kb > measure.peak_kb) measure.peak_kb = run.peak_kb;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["peak_rss_over_size"] = static_cast<double>(measure.peak_kb) * 1024.0 / static_cast<double>(source.size());
  std::filesystem::remove_all(folder);
}

void BM_FmtOrmel(benchmark::State& state) { format_file(state, true); }
void BM_FmtBrisel(benchmark::State& state) { format_file(state, false); }
BENCHMARK(BM_FmtOrmel)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FmtBrisel)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void print_summary() {
  std::printf("\ntarn fmt end to end (best run; targets: >= 50 MB/s, peak <= 10x size, 16/4 time <= 4.4)\n");
  for (bool ormel : {true, false}) {
    auto small = g_results.find({ormel, 4});
    auto large = g_results.find({ormel, 16});
    for (auto it : {small, large}) {
      if (it == g_results.end() || it->second.seconds == 0) continue;
      const Measure& m = it->second;
      std::printf("  %-6s %2zu MB: %7.1f MB/s, peak %6.1f MB = %4.1fx size\n", ormel ? "ormel" : "brisel",
                  it->first.second, static_cast<double>(m.bytes) / (1 << 20) / m.seconds,
                  static_cast<double>(m.peak_kb) / 1024.0, static_cast<double>(m.peak_kb) * 1024.0 / m.bytes);
    }
    if (small != g_results.end() && large != g_results.end() && small->second.seconds > 0) {
      std::printf("  %-6s 16 MB / 4 MB time: %.2f\n", ormel ? "ormel" : "brisel",
                  large->second.seconds / small->second.seconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `fmt_bench --write-corpus DIR` only writes the four sources, for profiling by hand.
  if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
    for (bool ormel : {true, false}) {
      for (size_t mb : {4, 16}) {
        write_file(std::filesystem::path(argv[2]) / (std::to_string(mb) + (ormel ? "mb.orm" : "mb.bri")),
                   corpus(ormel, mb << 20));
      }
    }
    return 0;
  }
  return tarn::bench::run_then_summarise(argc, argv, print_summary);
}

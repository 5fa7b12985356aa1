// The end of main for the benchmarks that time the real executable: Google Benchmark's runs,
// then the benchmark's own summary of them against its targets.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tarn::bench {

// The runs of one case of a benchmark of the real executable (such as "fmt, 8x30MB, one core"),
// in the order the cases first ran.
struct CaseRuns {
  std::vector<double> seconds;
  long peak_kb = 0;  // the largest peak resident set of a run
};
inline std::vector<std::pair<std::string, CaseRuns>>& all_case_runs() {
  static std::vector<std::pair<std::string, CaseRuns>> cases;
  return cases;
}
inline CaseRuns& case_runs(const std::string& name) {
  auto& cases = all_case_runs();
  auto found = std::find_if(cases.begin(), cases.end(), [&](const auto& entry) { return entry.first == name; });
  if (found != cases.end()) return found->second;
  return cases.emplace_back(name, CaseRuns{}).second;
}

// One line per case: best and median wall time, and peak memory.
inline void print_case_runs(const char* title) {
  if (all_case_runs().empty()) return;
  std::printf("\n%s\n", title);
  for (auto& [name, runs] : all_case_runs()) {
    if (runs.seconds.empty()) continue;
    std::vector<double> seconds = runs.seconds;
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %-36s best %7.3f s, median %7.3f s over %zu runs, peak %7.1f MB\n", name.c_str(), seconds.front(),
                seconds[seconds.size() / 2], seconds.size(), static_cast<double>(runs.peak_kb) / 1024.0);
  }
}

inline int run_then_summarise(int argc, char** argv, void (*print_summary)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}

}  // namespace tarn::bench

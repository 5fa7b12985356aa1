// The end of main for the benchmarks that time the real executable: Google Benchmark's runs,
// then the benchmark's own summary of them against its targets.
#pragma once

#include <benchmark/benchmark.h>

namespace tarn::bench {

inline int run_then_summarise(int argc, char** argv, void (*print_summary)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}

}  // namespace tarn::bench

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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "random.h"

namespace {

using tarn::bench::Random;

const char* const kNames[] = {"price", "qty", "trades", "window", "sym", "total", "avg_px", "result", "orders",
                              "vwap", "ids", "spread", "bid", "ask", "tbl", "notional", "fills", "book"};
const char* const kValues[] = {"42", "3.14159", "0n", "1 2 3 4 5", "2.5 3.5 0n 1e", "100i", "0x1F", "101b", "0w",
                               "2024.01.15", "09:30:00.000", "2024.01.15D12:30:00", "`AAPL", "`a`b`c",
                               "\"text with spaces\""};
const char* const kInfix[] = {"+", "-", "*", "%", "<=", "=", "mod", "xbar"};

std::string value(Random& r) { return r.pick(kValues); }
std::string name(Random& r) { return r.pick(kNames); }

// Statements as people write them, spacing a little off so that the printer has work to do,
// comments only where the layout keeps them (own lines, ends of statements).
std::string ormel_statement(Random& r) {
  const std::string a = name(r), b = name(r), c = name(r);
  switch (r.below(11)) {
    case 0: return "// " + a + " is derived from " + b + "\n";
    case 1:
      return a + ": function(t, w) {\n  m: sum(t * w) % count(t);\n  return m " + r.pick(kInfix) + " " + value(r) +
             ";\n};\n";
    case 2:
      return a + ": select sym, value: qty * px by sym from " + b + " where qty > 75, px < 100 limit 10;\n";
    case 3:
      return "if (" + a + " > " + value(r) + ") {\n  show(\"large\");\n} else {\n  " + b + ":" + value(r) + ";\n}\n";
    case 4: return "while (i < count(" + a + ")) {\n  total: total + " + a + "(i);\n  i: i + 1;\n}\n";
    case 5: return a + ": {depth: 3, names: [`a, `b], scale: " + value(r) + "};\n";
    case 6: return "try {\n  risky(" + a + ", 2);\n} catch (err) {\n  log(err);\n}\n";
    case 7: return a + ":" + b + " " + r.pick(kInfix) + " " + value(r) + ";  // note on " + c + "\n";
    case 8:
      return a + ": join(" + b + ", " + c + ", " + value(r) + ", " + value(r) + ", " + value(r) + ", " + value(r) +
             ", " + value(r) + ", " + value(r) + ");\n";
    case 9: return "\n";
    default: return a + ": ([] sym: `a`b`c, qty: 100 200 300, px: " + value(r) + ");\n";
  }
}

std::string brisel_statement(Random& r) {
  const std::string a = name(r), b = name(r), c = name(r);
  switch (r.below(11)) {
    case 0: return "// " + a + " is derived from " + b + "\n";
    case 1: return a + ": {[t; w] m: sum[t * w] % count t; m " + r.pick(kInfix) + " " + value(r) + "};\n";
    case 2:
      return a + ": select sym, value: qty * px by sym from " + b + " where qty > 75, px < 100 limit 10;\n";
    case 3: return a + ": $[total > 1000; `high; total > 0; `low; " + value(r) + "];\n";
    case 4: return "if[" + a + " > 0; show[\"pos\"]; " + b + ":" + value(r) + "];\n";
    case 5: return "while[i < count " + a + "; total: total + " + a + "[i]; i: i + 1];\n";
    case 6: return a + ": (" + value(r) + "; " + value(r) + "; " + value(r) + ");\n";
    case 7: return a + ":" + b + " " + r.pick(kInfix) + " " + value(r) + ";  // note on " + c + "\n";
    case 8:
      return a + ": join[" + b + "; " + c + "; " + value(r) + "; " + value(r) + "; " + value(r) + "; " + value(r) +
             "; " + value(r) + "; " + value(r) + "];\n";
    case 9: return "\n";
    default: return a + ": ([] sym: `a`b`c; qty: 100 200 300; px: " + value(r) + ");\n";
  }
}

std::string corpus(bool ormel, size_t bytes) {
  Random r(0x2545F4914F6CDD1Dull);
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) out += ormel ? ormel_statement(r) : brisel_statement(r);
  return out;
}

std::string tarn_binary() {
  const char* from_env = std::getenv("TARN_BIN");
  return from_env != nullptr ? from_env : TARN_BIN;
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
  const std::string binary = tarn_binary();

  Measure& measure = g_results[{ormel, state.range(0)}];
  measure.bytes = source.size();
  for (auto _ : state) {
    write_file(file, source);  // every run formats the same unformatted text
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Quiet child: the INFO record would only cost the terminal time.
      std::freopen("/dev/null", "w", stderr);
      ::execl(binary.c_str(), binary.c_str(), "fmt", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tarn fmt failed on the generated source");
      break;
    }
    state.SetIterationTime(seconds);
    if (measure.seconds == 0 || seconds < measure.seconds) measure.seconds = seconds;
    if (usage.ru_maxrss > measure.peak_kb) measure.peak_kb = usage.ru_maxrss;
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}

// Formatting throughput (parse_file and format_parsed, as `fmt` runs them) on generated
// realistic sources of both syntaxes (comments and blank lines included), and peak memory
// relative to the source size (in a forked child). The `fmt` command adds reading and writing
// the file around this.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>

#include "format/checks/dropped_comment.h"
#include "format/format.h"
#include "memory_mode.h"

namespace {

std::string ormel_corpus(size_t bytes) {
  static const char* kChunks[] = {
      "// Orders of the day.\norders: ([] sym: `a`b`c, qty: 100 200 300, px: 10.5 20.25 30.75);\n\n",
      "notional: function(t, w) {\n  m: sum(t * w) % count(t); // weighted\n  return m + 1\n}\n",
      "big: select sym, value: qty * px by sym from orders where qty > 75, px < 100 limit 10;\n",
      "if (total > 1000) {\n  show(\"large\");\n} else if (total > 0) {\n  show(\"small\")\n}\n",
      "while (i < count(big)) { total: total + big(i); i: i + 1; }\n",
      "cfg: {depth: 3, names: [`a, `b], scale: 1.5, grid: [[1 2 3, 4 5 6]]};\n\n",
      "try { risky(orders, , 2) } catch (err) { log(err) }\n",
      "level: if {total > 1000; `high; `low};\n// a comment line\n",
      "report: format_report(orders, select sym, qty from orders where px > 10, \"daily summary\", "
      "`detailed)\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kChunks[i % std::size(kChunks)];
  return out;
}

std::string brisel_corpus(size_t bytes) {
  static const char* kChunks[] = {
      "// Orders of the day.\norders: ([] sym: `a`b`c; qty: 100 200 300; px: 10.5 20.25 30.75);\n\n",
      "notional: {[t; w] m: sum[t * w] % count t; m + 1}; // weighted\n",
      "big: select sym, value: qty * px by sym from orders where qty > 75, px < 100 limit 10;\n",
      "level: $[total > 1000; `high; total > 0; `low; `empty];\n",
      "while[i < count big; total: total + big[i]; i: i + 1];\n",
      "cfg: {depth: 3; names: (`a; `b); scale: 1.5; grid: [[1 2 3; 4 5 6]]};\n\n",
      "try[risky[orders; ; 2]]catch[show err];\n",
      "if[total > 1000; show[\"large\"]];\n// a comment line\n",
      "report: format_report[orders; select sym, qty from orders where px > 10; \"daily summary\"; "
      "`detailed];\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kChunks[i % std::size(kChunks)];
  return out;
}

// The file takes the text over, as `fmt` hands it the text it read.
bool format_once(std::string source, bool brisel) {
  const tarn::syntax::ParsedFile file = tarn::syntax::parse_file(
      brisel ? tarn::syntax::Syntax::Brisel : tarn::syntax::Syntax::Ormel, std::move(source));
  tarn::format::FormatOutcome outcome = tarn::format::format_parsed(file);
  benchmark::DoNotOptimize(outcome);
  return std::holds_alternative<tarn::format::FormattedText>(outcome);
}

void run(benchmark::State& state, bool brisel) {
  tarn::bench::fresh_memory_per_run();
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string source = brisel ? brisel_corpus(bytes) : ormel_corpus(bytes);
  for (auto _ : state) {
    // The copy stands for the text `fmt` reads; reading is not what this measures.
    state.PauseTiming();
    std::string text = source;
    state.ResumeTiming();
    if (!format_once(std::move(text), brisel)) state.SkipWithError("the corpus did not format");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void BM_FormatOrmel(benchmark::State& state) { run(state, false); }
void BM_FormatBrisel(benchmark::State& state) { run(state, true); }

// The check the tests and the fuzzer hold the printer's record of dropped comments against.
// range(0): 1 ormel, 0 brisel; range(1): corpus size in MB.
void BM_FindDroppedComment(benchmark::State& state) {
  const bool brisel = state.range(0) == 0;
  const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
  const tarn::syntax::ParsedFile file = tarn::syntax::parse_file(
      brisel ? tarn::syntax::Syntax::Brisel : tarn::syntax::Syntax::Ormel,
      brisel ? brisel_corpus(bytes) : ormel_corpus(bytes));
  const tarn::format::FormatOutcome formatted = tarn::format::format_parsed(file);
  const auto* text = std::get_if<tarn::format::FormattedText>(&formatted);
  if (text == nullptr) return state.SkipWithError("the corpus did not format");
  for (auto _ : state) {
    auto dropped = tarn::format::testing::find_dropped_comment(file, text->text);
    if (dropped) state.SkipWithError("a comment was dropped");
    benchmark::DoNotOptimize(dropped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.text().size()));
}

// Peak resident memory of one formatting over a corpus (range(1) MB), over the source
// size; the child first reports its resident size with the source alone.
void BM_FormatPeakMemory(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  const bool brisel = state.range(0) == 0;
  const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
  double ratio = 0;
  for (auto _ : state) {
    std::string source = brisel ? brisel_corpus(bytes) : ormel_corpus(bytes);
    int pipefd[2];
    if (pipe(pipefd) != 0) return state.SkipWithError("pipe");
    pid_t child = fork();
    if (child == 0) {
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      (void)!write(pipefd[1], &before.ru_maxrss, sizeof before.ru_maxrss);
      _exit(format_once(std::move(source), brisel) ? 0 : 1);
    }
    long baseline_kb = 0;
    (void)!read(pipefd[0], &baseline_kb, sizeof baseline_kb);
    close(pipefd[0]);
    close(pipefd[1]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("the corpus did not format");
    }
    ratio = static_cast<double>(usage.ru_maxrss - baseline_kb) * 1024.0 /
            static_cast<double>(source.size());
  }
  state.counters["peak_bytes_per_source_byte"] = ratio;
}

}  // namespace

// Sizes in MB: 16 MB should take at most 4.4 times as long as 4 MB.
BENCHMARK(BM_FormatOrmel)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatBrisel)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindDroppedComment)->ArgsProduct({{1, 0}, {16}})->Unit(benchmark::kMillisecond);
// Syntax (1 ormel, 0 brisel) and corpus size in MB.
BENCHMARK(BM_FormatPeakMemory)
    ->ArgsProduct({{1, 0}, {4, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Lex + parse throughput of generated realistic sources in both syntaxes, a deeply nested
// file, and peak memory relative to the source size (measured in a forked child).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "memory_mode.h"
#include "syntax/lexer.h"
#include "syntax/parsed_file.h"
#include "syntax/parser.h"

using namespace tarn::syntax;

namespace {

std::string ormel_corpus(size_t bytes) {
  static const char* kChunks[] = {
      "orders: ([] sym: `a`b`c, qty: 100 200 300, px: 10.5 20.25 30.75);\n",
      "notional: function(t, w,) {\n  m: sum(t * w) % count(t);\n  return m + 1\n}\n",
      "big: select sym, value: qty * px by sym from orders where qty > 75, px < 100 limit 10;\n",
      "if (total > 1000) {\n  show(\"large\");\n} else if (total > 0) {\n  show(\"small\")\n}\n",
      "while (i < count(big)) { total: total + big(i); i: i + 1; }\n",
      "cfg: {depth: 3, names: [`a, `b], scale: 1.5, grid: [[1 2 3, 4 5 6]]};\n",
      "try { risky(orders, , 2) } catch (err) { log(err) }\n",
      "level: if {total > 1000; `high; `low};\n// a comment line\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kChunks[i % std::size(kChunks)];
  return out;
}

std::string brisel_corpus(size_t bytes) {
  static const char* kChunks[] = {
      "orders: ([] sym: `a`b`c; qty: 100 200 300; px: 10.5 20.25 30.75);\n",
      "notional: {[t; w] m: sum[t * w] % count t; m + 1};\n",
      "big: select sym, value: qty * px by sym from orders where qty > 75, px < 100 limit 10;\n",
      "level: $[total > 1000; `high; total > 0; `low; `empty];\n",
      "while[i < count big; total: total + big[i]; i: i + 1];\n",
      "cfg: {depth: 3; names: (`a; `b); scale: 1.5; grid: [[1 2 3; 4 5 6]]};\n",
      "try[risky[orders; ; 2]]catch[show err];\n",
      "if[total > 1000; show[\"large\"]];\n// a comment line\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kChunks[i % std::size(kChunks)];
  return out;
}

// Deep nesting of the given shape: calls wrapped in brackets, plain brackets, or (brisel)
// juxtaposed applications.
enum class Shape { CallsInBrackets, Brackets, Applications };

std::string nested(size_t levels, Shape shape, bool ormel) {
  std::string out;
  std::string open, close;
  switch (shape) {
    case Shape::CallsInBrackets: open = ormel ? "f((" : "f[("; close = ormel ? "))" : ")]"; break;
    case Shape::Brackets: open = "("; close = ")"; break;
    case Shape::Applications: open = "f "; break;
  }
  out.reserve(levels * (open.size() + close.size()) + 2);
  for (size_t i = 0; i < levels; ++i) out += open;
  out += "x";
  for (size_t i = 0; i < levels; ++i) out += close;
  return out + "\n";
}

bool lex_and_parse(const std::string& source, bool ormel, ParseOptions options = {}) {
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source_without_comments(lexer, source);
  if (!lexed.tokens) return false;
  ParseOutput out = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, source.size(), options)
                          : parse_program(BriselGrammar{}, *lexed.tokens, source.size(), options);
  return out.program.has_value();
}

void run(benchmark::State& state, const std::string& source, bool ormel, ParseOptions options = {}) {
  for (auto _ : state) {
    bool ok = lex_and_parse(source, ormel, options);
    if (!ok) state.SkipWithError("the corpus did not parse");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// Each run lexes and parses into fresh memory, as one `tarn parse` of a file does.
void BM_OrmelCorpus(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state, ormel_corpus(static_cast<size_t>(state.range(0)) << 20), true);
}
void BM_BriselCorpus(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state, brisel_corpus(static_cast<size_t>(state.range(0)) << 20), false);
}
// The same with the exact run alone, without the quick run before it: what the quick run saves.
void BM_OrmelCorpusExactOnly(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state, ormel_corpus(static_cast<size_t>(state.range(0)) << 20), true, {.exact_only = true});
}
void BM_BriselCorpusExactOnly(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state, brisel_corpus(static_cast<size_t>(state.range(0)) << 20), false, {.exact_only = true});
}

// Through the owning entry point, as `tarn parse` reads a file: the text moves in, and the
// comments are kept aside and the lines indexed as well. The copy of the text that moves in
// is made outside the timing.
void run_parse_file(benchmark::State& state, const std::string& source, Syntax syntax) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = source;
    state.ResumeTiming();
    ParsedFile file = parse_file(syntax, std::move(text));
    if (file.tree() == nullptr) state.SkipWithError("the corpus did not parse");
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
void BM_OrmelParseFile(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run_parse_file(state, ormel_corpus(static_cast<size_t>(state.range(0)) << 20), Syntax::Ormel);
}
void BM_BriselParseFile(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run_parse_file(state, brisel_corpus(static_cast<size_t>(state.range(0)) << 20), Syntax::Brisel);
}

void BM_OrmelNested(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state, nested(static_cast<size_t>(state.range(0)), static_cast<Shape>(state.range(1)), true),
      true);
}
void BM_BriselNested(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  run(state,
      nested(static_cast<size_t>(state.range(0)), static_cast<Shape>(state.range(1)), false),
      false);
}

// The same with the allocator keeping freed memory, as in a process that parses again and
// again (the language server): tokens and tree then land in pages that are already mapped.
// The cold rows above pay the kernel for every fresh page, about 7 bytes per source byte.
void run_warm(benchmark::State& state, const std::string& source, bool ormel) {
  tarn::bench::keep_freed_memory();
  lex_and_parse(source, ormel);  // maps the pages the timed runs reuse
  run(state, source, ormel);
}
void BM_OrmelCorpusWarm(benchmark::State& state) {
  run_warm(state, ormel_corpus(static_cast<size_t>(state.range(0)) << 20), true);
}
void BM_BriselCorpusWarm(benchmark::State& state) {
  run_warm(state, brisel_corpus(static_cast<size_t>(state.range(0)) << 20), false);
}

// Peak resident memory of one lex + parse of a corpus (range(1) MB), over the source size;
// the child first reports its resident size with the source alone. With range(2) = 1 the
// parse goes through parse_file, which takes the text over.
void BM_PeakMemory(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  const bool ormel = state.range(0) == 1;
  const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
  const bool through_parse_file = state.range(2) == 1;
  double ratio = 0;
  for (auto _ : state) {
    std::string source = ormel ? ormel_corpus(bytes) : brisel_corpus(bytes);
    int pipefd[2];
    if (pipe(pipefd) != 0) return state.SkipWithError("pipe");
    pid_t child = fork();
    if (child == 0) {
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      (void)!write(pipefd[1], &before.ru_maxrss, sizeof before.ru_maxrss);
      if (through_parse_file) {
        ParsedFile file = parse_file(ormel ? Syntax::Ormel : Syntax::Brisel, std::move(source));
        _exit(file.tree() != nullptr ? 0 : 1);
      }
      _exit(lex_and_parse(source, ormel) ? 0 : 1);
    }
    long baseline_kb = 0;
    (void)!read(pipefd[0], &baseline_kb, sizeof baseline_kb);
    close(pipefd[0]);
    close(pipefd[1]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    ratio = static_cast<double>(usage.ru_maxrss - baseline_kb) * 1024.0 /
            static_cast<double>(source.size());
  }
  state.counters["peak_bytes_per_source_byte"] = ratio;
}

}  // namespace

// Sizes in MB: 16 MB should take at most 4.4 times as long as 4 MB. Two seconds each, so that
// the largest size runs several times too.
BENCHMARK(BM_OrmelCorpus)->Arg(1)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BriselCorpus)->Arg(1)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmelParseFile)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BriselParseFile)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmelCorpusExactOnly)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BriselCorpusExactOnly)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
// Levels and shape (0 calls in brackets, 1 brackets, 2 applications): time should grow
// linearly with the levels. Deep parses run on fresh stacks, so read the wall time.
BENCHMARK(BM_OrmelNested)
    ->ArgsProduct({{20000, 80000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BriselNested)
    ->ArgsProduct({{20000, 80000}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Syntax (1 ormel, 0 brisel), corpus size in MB, and the entry (0 lex and parse, 1 parse_file).
BENCHMARK(BM_PeakMemory)
    ->ArgsProduct({{1, 0}, {4, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmelCorpusWarm)->Arg(1)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BriselCorpusWarm)->Arg(1)->Arg(4)->Arg(16)->MinTime(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

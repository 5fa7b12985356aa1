// Lexing speed over generated ormel and brisel sources of 1 to 16 MB, and over crafted inputs
// that a careless lexer would rescan to the end at every token.
//
//   build-*/bench/lexer_bench --benchmark_filter=.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "memory_mode.h"
#include "random.h"
#include "support/huge_pages.h"
#include "syntax/lexer.h"

namespace {

using tarn::syntax::build_token_lexer;
using tarn::syntax::lex_source;

using tarn::bench::Random;

const char* const kNames[] = {"price", "qty", "trades", "window", "sym", "total", "avg_px", "x", "y", "result",
                              "orders", "t", "vwap", "ids", "spread", "bid", "ask", "count", "tbl", "n"};
const char* const kSymbols[] = {"`AAPL", "`MSFT`GOOG", "`IBM", "`a`b`c", "`trade.q", "`"};
const char* const kNumbers[] = {"42", "3.14159", "-1", "0n", "1 2 3 4 5", "2.5 3.5 0n 1e", "100i", "0.5f",
                                "1e-3", "0x1F", "101b", "0w", "7"};
const char* const kTemporal[] = {"2024.01.15", "09:30:00.000", "2024.01.15D12:30:00", "2024.01.15T08:00:00",
                                 "1D02:00:00", "2024.01.15 2024.01.16 2024.01.17"};
const char* const kInfix[] = {"mod", "xbar", "wmean", "in", "within", "+", "-", "*", "%", "<=", "=", "&"};

std::string operand(Random& r) {
  switch (r.below(6)) {
    case 0: return r.pick(kNumbers);
    case 1: return r.pick(kTemporal);
    case 2: return r.pick(kSymbols);
    case 3: return "\"text with \\\"escapes\\\" and spaces\"";
    default: return r.pick(kNames);
  }
}

std::string ormel_statement(Random& r) {
  std::string a = r.pick(kNames), b = r.pick(kNames);
  switch (r.below(8)) {
    case 0: return "// " + a + " is derived from " + b + "\n";
    case 1:
      return a + ": function(" + b + ", window) {\n  if (window > 0) {\n    return " + operand(r) + " " +
             r.pick(kInfix) + " " + b + ";\n  } else {\n    raise \"bad window\";\n  }\n};\n";
    case 2:
      return a + ": select sum qty, wmean(price, qty) by sym from " + b + " where date = 2024.01.15, time within " +
             "09:30:00 16:00:00;\n";
    case 3: return a + ": " + b + "(" + operand(r) + ", " + operand(r) + ") " + r.pick(kInfix) + " " + operand(r) + ";\n";
    case 4: return "/* " + a + " block\n   comment */\n";
    case 5: return "while (" + a + " < 10) {\n  " + a + ": " + a + " + 1;\n};\n";
    case 6: return a + ".field: [" + operand(r) + ", " + operand(r) + ", " + operand(r) + "];\n";
    default: return a + ": " + operand(r) + " " + r.pick(kInfix) + " " + operand(r) + ";\n";
  }
}

std::string brisel_statement(Random& r) {
  std::string a = r.pick(kNames), b = r.pick(kNames);
  switch (r.below(8)) {
    case 0: return "// " + a + " from " + b + "\n";
    case 1: return a + ": {[x; y] $[x > y; x - y; " + operand(r) + "]};\n";
    case 2: return a + ": update px: px * 1.5 from " + b + " where sym = `IBM;\n";
    case 3: return a + ": " + b + "[" + operand(r) + "; " + operand(r) + "] " + r.pick(kInfix) + " " + operand(r) + ";\n";
    case 4: return "/* " + a + " */\n";
    case 5: return "if[" + a + " > 0; " + b + ": " + operand(r) + "];\n";
    case 6: return a + ": (" + operand(r) + "; " + operand(r) + "; " + operand(r) + ");\n";
    default: return "try[" + a + ": " + operand(r) + "]catch[e; " + b + ": 0n];\n";
  }
}

std::string corpus(bool brisel, size_t bytes) {
  Random r(0x9E3779B97F4A7C15ull);
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) out += brisel ? brisel_statement(r) : ormel_statement(r);
  return out;
}

void lex_corpus(benchmark::State& state, bool brisel) {
  const std::string text = corpus(brisel, static_cast<size_t>(state.range(0)) << 20);
  size_t tokens = 0;
  for (auto _ : state) {
    auto lexer = build_token_lexer();
    auto result = lex_source(lexer, text);
    if (!result.tokens || !result.errors.empty()) {
      state.SkipWithError("corpus did not lex cleanly");
      return;
    }
    tokens = result.tokens->size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// Each run lexes into fresh memory, as one `tarn parse` of a file does.
void BM_LexOrmel(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  lex_corpus(state, false);
}
void BM_LexBrisel(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  lex_corpus(state, true);
}
BENCHMARK(BM_LexOrmel)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexBrisel)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The floor under the rows above: only writing as many tokens as the ormel corpus of that size
// yields into a list reserved the way the lexer reserves it, with no lexing at all. With fresh
// memory the kernel zeroes every page the list touches, so this bounds the lexer's speed.
void BM_TokenWriteFloor(benchmark::State& state) {
  tarn::bench::fresh_memory_per_run();
  const std::string text = corpus(false, static_cast<size_t>(state.range(0)) << 20);
  auto lexer = build_token_lexer();
  const size_t count = lex_source(lexer, text).tokens->size();
  for (auto _ : state) {
    std::vector<tarn::syntax::LexedToken> tokens;
    tokens.reserve(text.size() / 2 + 16);
    tarn::prefer_huge_pages(tokens.data(), tokens.capacity() * sizeof(tokens[0]));  // as the lexer does
    for (size_t i = 0; i < count; ++i) {
      auto& t = tokens.emplace_back();
      t.kind = tarn::syntax::TokenKind::Id;
      t.span = {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
    }
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenWriteFloor)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The same with the allocator keeping freed memory, as in a process that lexes again and
// again (the language server): the token list then lands in pages that are already mapped.
// The runs above pay for mapping fresh pages, about 3 to 4 bytes of tokens per source byte.
void BM_LexOrmelWarm(benchmark::State& state) {
  tarn::bench::keep_freed_memory();
  lex_corpus(state, false);
}
void BM_LexBriselWarm(benchmark::State& state) {
  tarn::bench::keep_freed_memory();
  lex_corpus(state, true);
}

// Crafted inputs that a careless lexer would rescan to the end at every token, each at a size
// and four times that size (range(1) = 1 or 4): each must stay linear, the second row taking
// about four times as long as the first.
std::string repeated(std::string_view unit, size_t count, std::string_view tail = "") {
  std::string out;
  out.reserve(unit.size() * count + tail.size());
  for (size_t i = 0; i < count; ++i) out += unit;
  out += tail;
  return out;
}

std::string adversarial(int which, size_t scale) {
  switch (which) {
    case 0: return repeated("/* x\n", 25000 * scale);                 // unclosed block comments
    case 1: return repeated("/*", 25000 * scale);                      // the same without a space
    case 2: return repeated("a ", 25000 * scale, "// end");            // no final line feed
    case 3: return repeated("0", 250000 * scale);                      // a run of zeros
    case 4: return repeated("0", 250000 * scale, "2");                 // binary digits, then not
    case 5: return "\"" + repeated("\\\" ", 25000 * scale);            // an open string of \"
    case 6: return "'" + repeated("\\' ", 25000 * scale);              // an open column of \'
    case 7: return "\"" + repeated("\\\"", 25000 * scale, "\\q");      // then a bad escape
    default: return "\\" + repeated(" ", 250000 * scale);             // white space after "\"
  }
}

void BM_Adversarial(benchmark::State& state) {
  const std::string text = adversarial(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto lexer = build_token_lexer();
    auto result = lex_source(lexer, text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Adversarial)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 4}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexOrmelWarm)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexBriselWarm)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

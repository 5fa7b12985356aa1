// A document's whole analysis (lex, parse, token boundaries, diagnostics, tree walk, semantic
// tokens) on generated realistic sources of 100 KB and 1 MB in both syntaxes, beside the lex
// and parse alone, so that the analyzer's own share shows.
#include <benchmark/benchmark.h>

#include <string>

#include "server/analysis/analyzer.h"
#include "syntax/parsed_file.h"

using namespace tarn;

namespace {

// Functions with parameters, locals and calls (what the walker fills its tables from), with
// an unused parameter, an unreachable statement and a comment now and then; names differ from
// chunk to chunk, as in a real module.
std::string ormel_document(size_t bytes) {
  // The loop appends whole chunks until the text reaches at least `bytes`, so the result
  // overshoots by up to one chunk. A `bytes` of zero returns the opening block comment alone.
  std::string out = "/* generated module */\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    // The chunk index becomes a suffix on every name (orders0, notional0, ...). Each chunk then
    // defines fresh names rather than redefining the previous chunk's.
    const std::string n = std::to_string(i);
    out += "orders" + n + ": ([] sym: `a`b`c, qty: 100 200 300, px: 10.5 20.25 30.75);\n";
    out += "notional" + n + ": function(t, w, unused) {\n  m: sum(t * w) % count(t);\n"
           "  return m + 1\n}\n";
    out += "big" + n + ": select sym, value: qty * px by sym from orders" + n +
           " where qty > 75, px < 100 limit 10;\n";
    out += "report" + n + ": function(rows) {\n  if (count(rows) > 1000) {\n    show(\"large\");\n"
           "  } else {\n    show(\"small\")\n  }\n  each(function(r) { show(r) }, rows)\n}\n";
    out += "step" + n + ": function(i, total) {\n  while (i < count(big" + n +
           ")) { total: total + big" + n + "(i); i: i + 1; }\n  return total;\n  show(total)\n}\n";
    out += "cfg" + n + ": {depth: 3, names: [`a, `b], scale: 1.5, grid: [[1 2 3, 4 5 6]]};\n";
    // The empty argument between the two commas stays in on purpose, so the analyzer meets an
    // elided argument in every chunk.
    out += "try { risky(orders" + n + ", , 2) } catch (err) { .log.warn(err) }\n";
    out += "// a comment line\nlevel" + n + ": notional" + n + "(orders" + n + ", 2, 0) + step" +
           n + "(0, 0);\n";
  }
  return out;
}

// These are the same statements as in ormel_document, written in brisel form with brackets and
// semicolons in place of parentheses and commas. The two syntaxes are therefore measured on
// comparable work.
std::string brisel_document(size_t bytes) {
  std::string out = "/* generated module */\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += "orders" + n + ": ([] sym: `a`b`c; qty: 100 200 300; px: 10.5 20.25 30.75);\n";
    out += "notional" + n + ": {[t; w; unused] m: sum[t * w] % count t; :m + 1};\n";
    out += "big" + n + ": select sym, value: qty * px by sym from orders" + n +
           " where qty > 75, px < 100 limit 10;\n";
    out += "report" + n + ": {[rows] $[count[rows] > 1000; show[\"large\"]; show[\"small\"]];\n"
           "  each[{[r] show r}; rows]};\n";
    out += "step" + n + ": {[i; total] while[i < count big" + n + "; total: total + big" + n +
           "[i]; i: i + 1];\n  :total; show total};\n";
    out += "cfg" + n + ": {depth: 3; names: (`a; `b); scale: 1.5; grid: [[1 2 3; 4 5 6]]};\n";
    out += "try[risky[orders" + n + "; ; 2]]catch[.log.warn err];\n";
    out += "// a comment line\nlevel" + n + ": notional" + n + "[orders" + n + "; 2; 0] + step" +
           n + "[0; 0];\n";
  }
  return out;
}

std::string document(bool ormel, size_t bytes) {
  return ormel ? ormel_document(bytes) : brisel_document(bytes);
}

// The text is generated once, outside the timed loop. Every iteration then analyses that same text
// under the same uri into the one analyzer, so each timed pass covers a whole analysis of the
// document and not the generation of its source.
void BM_AnalyzerParse(benchmark::State& state, bool ormel) {
  const std::string text = document(ormel, static_cast<size_t>(state.range(0)));
  const std::string uri = ormel ? "file:///bench/doc.orm" : "file:///bench/doc.bri";
  server::Analyzer analyzer = server::analyzer_new();
  for (auto _ : state) {
    server::analyzer_parse(analyzer, uri, ormel ? syntax::Syntax::Ormel : syntax::Syntax::Brisel,
                           text);
    // This keeps the compiler from treating the analyzer's results as unused and dropping the
    // work.
    benchmark::DoNotOptimize(analyzer.documents);
  }
  // The counters come from the state left by the last iteration. A document without definitions is
  // taken as one whose parse failed, and the run is then marked as an error.
  const server::DocumentState& analysed = *server::documents_get(analyzer.documents, uri);
  if (analysed.definitions.empty()) state.SkipWithError("the document did not parse");
  state.counters["diagnostics"] = static_cast<double>(analysed.diagnostics.size());
  state.counters["references"] = static_cast<double>(analysed.references.size());
  // Throughput is iterations times source size; for example, 50 iterations of the 102400-byte text
  // report 5120000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Only lexing and parsing run here, with no analyzer. Subtracting this time from
// BM_AnalyzerParse's at the same size leaves the analyzer's own share.
void BM_ParseOnly(benchmark::State& state, bool ormel) {
  const std::string text = document(ormel, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    syntax::ParsedFile file =
        syntax::parse_file(ormel ? syntax::Syntax::Ormel : syntax::Syntax::Brisel, text);
    benchmark::DoNotOptimize(file.tree());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The two sizes are 100 << 10 = 102400 bytes and 1 << 20 = 1048576 bytes.
BENCHMARK_CAPTURE(BM_AnalyzerParse, ormel, true)
    ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnalyzerParse, brisel, false)
    ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseOnly, ormel, true)
    ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseOnly, brisel, false)
    ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

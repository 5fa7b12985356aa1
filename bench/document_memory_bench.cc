// What the server keeps per byte of source once a workspace is analysed, table by table: the
// files of the generated workspace (source_tree.h) are analysed into one Analyzer, then
// each table is emptied in every document in turn and the heap it gives back is counted.
// The time reported is that of the analyses.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/analysis/analyzer.h"
#include "source_tree.h"

namespace {

using namespace tarn;

// In glibc's mallinfo2, uordblks counts bytes in use from the arenas and hblkhd counts bytes in
// mmapped blocks. Their sum is the heap in use, whichever way it was allocated.
size_t heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

template <typename T>
void release(T& table) {
  // Swapping with an empty T gives its capacity back to the allocator, which clear() would keep.
  T().swap(table);
}

struct Table {
  const char* name;
  std::function<void(server::DocumentState&)> release;
};

const std::vector<Table>& tables() {
  // Tables are released in this order, each measured after the ones before it. A table's share is
  // what it gives back once the earlier tables are already empty.
  static const std::vector<Table> list = {
      {"diagnostics", [](server::DocumentState& s) { release(s.diagnostics); }},
      {"text and token boundaries", [](server::DocumentState& s) { s.positions = {}; }},
      {"semantic tokens", [](server::DocumentState& s) { release(s.semantic_tokens); }},
      {"names", [](server::DocumentState& s) { s.names = {}; }},
      {"definitions", [](server::DocumentState& s) { release(s.definitions); }},
      {"function ranges", [](server::DocumentState& s) { release(s.function_ranges); }},
      {"lambda ranges", [](server::DocumentState& s) { release(s.lambda_ranges); }},
      {"signatures", [](server::DocumentState& s) {
         // These three tables are counted together as one share named signatures.
         release(s.signatures);
         release(s.signature_parameters);
         release(s.signature_labels);
       }},
      {"calls", [](server::DocumentState& s) { release(s.calls); }},
      {"references", [](server::DocumentState& s) {
         release(s.references);
         release(s.reference_spans);
       }},
      {"call graph", [](server::DocumentState& s) { release(s.call_graph); }},
  };
  return list;
}

void BM_DocumentMemory(benchmark::State& state) {
  // The workspace is generated once, outside timing, and reused by each iteration.
  const std::vector<bench::SourceFile> files = bench::workspace();
  const double source = static_cast<double>(bench::total_bytes(files));
  std::vector<std::pair<std::string, double>> shares;
  for (auto _ : state) {
    state.PauseTiming();
    server::Analyzer analyzer = server::analyzer_new();
    // The baseline is taken after the empty analyzer exists, so its own footprint is not counted
    // as analysis.
    const size_t empty = heap_bytes();
    state.ResumeTiming();
    for (const bench::SourceFile& file : files) {
      server::analyzer_parse(analyzer, "file:///bench/" + file.relative.string(),
                             syntax::syntax_for_file_name(file.relative.string()), file.text);
    }
    state.PauseTiming();
    const size_t analysed = heap_bytes();
    shares.clear();
    // Each share is heap bytes per source byte; for example, 40 MB of heap growth over an 8 MB
    // workspace gives 5.0.
    shares.emplace_back("whole analysis", static_cast<double>(analysed - empty) / source);
    for (const Table& table : tables()) {
      const size_t before = heap_bytes();
      // The heap is measured once before and once after the table is emptied in every document, so
      // the difference is that table's total over the workspace.
      for (auto& [uri, document] : analyzer.documents) table.release(document);
      shares.emplace_back(table.name, static_cast<double>(before - heap_bytes()) / source);
    }
    // Whatever stays above the baseline after every table is emptied is reported as the documents
    // map and the rest.
    shares.emplace_back("documents map and the rest", static_cast<double>(heap_bytes() - empty) / source);
    state.ResumeTiming();
  }
  // The counters hold the shares of the last iteration; with Iterations(1) that is the only one.
  for (const auto& [name, share] : shares) state.counters[name] = share;
  std::printf("\nheap per source byte after analysing %zu files, %.1f MB:\n", files.size(),
              source / (1 << 20));
  for (const auto& [name, share] : shares) std::printf("  %-28s %6.2f\n", name.c_str(), share);
}
BENCHMARK(BM_DocumentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

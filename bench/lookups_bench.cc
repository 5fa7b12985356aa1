// The query requests on a generated 1 MB ormel document: each benchmark runs the request's
// handler (lock, lookup, reply record) and writes the reply as JSON text, as the server does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/analysis/analyzer.h"
#include "server/protocol/handler.h"
#include "server/protocol/requests.h"

using namespace tarn::server;

namespace {

constexpr std::string_view kUri = "file:///bench/big.orm";
constexpr size_t kBytes = 1 << 20;

// One function per block, its parameters and locals, calls with an omitted argument, and a
// top-level use of the function. Six lines per block.
std::string block(size_t i) {
  const std::string n = std::to_string(i);
  const std::string helper = "helper" + std::to_string(i % 50);
  return "fn" + n + ": function(rows, w) {\n" +
         "  m: sum(rows * w) % count(rows);\n" +
         "  scaled" + n + ": m + " + n + ";\n" +
         "  " + helper + "(scaled" + n + ", )\n" +
         "};\n" +
         "val" + n + ": fn" + n + "(1 2 3, 0.5);\n";
}

struct Fixture {
  Analyzer analyzer = analyzer_new();
  ServerContext context;
  HandlerTable table;
  size_t blocks = 0;
  uint32_t last_line = 0;

  Fixture() {
    std::string text;
    for (size_t i = 0; i < 50; ++i) {
      text += "helper" + std::to_string(i) + ": function(x, y) { x + y };\n";
    }
    const uint32_t first_block_line = 50;
    while (text.size() < kBytes) text += block(blocks++);
    last_line = first_block_line + static_cast<uint32_t>(blocks) * 6;
    text += "va\nfn4\n";
    analyzer_parse(analyzer, kUri, tarn::syntax::Syntax::Ormel, std::move(text));
    // A document that does not parse has no tables: the numbers would mean nothing.
    const DocumentState* state = documents_get(analyzer.documents, kUri);
    if (state == nullptr || state->definitions.empty()) {
      std::fprintf(stderr, "the generated document was not analysed\n");
      std::abort();
    }
    context.analyzer = &analyzer;
    register_request_handlers(table);
  }

  // The first line of the block in the middle of the document.
  uint32_t middle_line() const { return 50 + static_cast<uint32_t>(blocks / 2) * 6; }
  std::string middle() const { return std::to_string(blocks / 2); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Json at(uint32_t line, uint32_t character) {
  return Json{{"textDocument", {{"uri", kUri}}},
              {"position", {{"line", line}, {"character", character}}}};
}

void run(benchmark::State& state, std::string_view method, const Json& params) {
  Fixture& f = fixture();
  const RequestHandler& handler = f.table.requests.find(method)->second;
  size_t bytes = 0;
  for (auto _ : state) {
    const Json reply = handler(f.context, params);
    const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The call of the middle function on its top-level line: "valN: fnN(...)".
void BM_Hover(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string n = f.middle();
  run(state, "textDocument/hover", at(f.middle_line() + 5, static_cast<uint32_t>(5 + n.size())));
}

// The local scaledN, passed to the helper inside the middle function.
void BM_Definition(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string helper = "helper" + std::to_string((f.blocks / 2) % 50);
  run(state, "textDocument/definition",
      at(f.middle_line() + 3, static_cast<uint32_t>(2 + helper.size() + 1)));
}

// The parameter rows inside the middle function.
void BM_References(benchmark::State& state) {
  const Fixture& f = fixture();
  Json params = at(f.middle_line() + 1, 9);
  params["context"] = {{"includeDeclaration", true}};
  run(state, "textDocument/references", params);
}

// The omitted second argument of the helper call in the middle function.
void BM_SignatureHelp(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string n = f.middle();
  const std::string helper = "helper" + std::to_string((f.blocks / 2) % 50);
  const uint32_t character = static_cast<uint32_t>(2 + helper.size() + 1 + 6 + n.size() + 2);
  run(state, "textDocument/signatureHelp", at(f.middle_line() + 3, character));
}

// "fn4" on the last line: a thousand-odd names match.
void BM_CompletionTypical(benchmark::State& state) {
  const Fixture& f = fixture();
  run(state, "textDocument/completion", at(f.last_line + 1, 3));
}

// "va" on the line before: every top-level value of the document matches.
void BM_CompletionEveryName(benchmark::State& state) {
  const Fixture& f = fixture();
  run(state, "textDocument/completion", at(f.last_line, 2));
}

void BM_SemanticTokens(benchmark::State& state) {
  run(state, "textDocument/semanticTokens/full", Json{{"textDocument", {{"uri", kUri}}}});
}

}  // namespace

BENCHMARK(BM_Hover)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Definition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_References)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignatureHelp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionEveryName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticTokens)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

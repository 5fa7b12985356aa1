// From a didChange notification to the reply of the diagnostic request that follows it,
// through the framing and routing of the server over pipes, for generated documents of
// 100 KB and 1 MB in both syntaxes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "memory_mode.h"
#include "server/analysis/analyzer.h"
#include "server/protocol/backend.h"
#include "server/protocol/rpc.h"
#include "server/protocol/transport.h"
#include "support/fs.h"

using tarn::server::Json;

namespace {

// Functions with parameters and locals, calls, queries, conditionals, loops, dictionaries and
// comments, with names that differ from chunk to chunk as in a real module, and a few warnings.
std::string ormel_document(size_t bytes) {
  std::string out = "/* generated module */\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    out += "orders" + n + ": ([] sym: `a`b`c, qty: 100 200 300, px: 10.5 20.25 30.75);\n";
    out += "notional" + n + ": function(t, w) {\n  m: sum(t * w) % count(t);\n  return m + 1\n}\n";
    out += "big" + n + ": select sym, value: qty * px by sym from orders" + n +
           " where qty > 75, px < 100 limit 10;\n";
    out += "if (notional" + n + "(1 2 3, 4 5 6) > 1000) {\n  show(\"large\");\n} else {\n  show(\"small\")\n}\n";
    out += "// counts the rows\ni" + n + ": 0;\nwhile (i" + n + " < count(big" + n + ")) { i" + n +
           ": i" + n + " + 1; }\n";
    out += "cfg" + n + ": {depth: 3, names: [`a, `b], scale: 1.5};\n";
    out += "try { risky(orders" + n + ", , 2) } catch (err) { show(err) }\n";
    // Now and then a function with a parameter it never uses, for a warning to report.
    if (i % 50 == 0) out += "scale" + n + ": function(x, unused) { x * 2 }\n";
  }
  return out;
}

std::string brisel_document(size_t bytes) {
  std::string out = "/* generated module */\n";
  for (size_t i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    out += "orders" + n + ": ([] sym: `a`b`c; qty: 100 200 300; px: 10.5 20.25 30.75);\n";
    out += "notional" + n + ": {[t; w] m: sum[t * w] % count t; m + 1};\n";
    out += "big" + n + ": select sym, value: qty * px by sym from orders" + n +
           " where qty > 75, px < 100 limit 10;\n";
    out += "level" + n + ": $[notional" + n + "[1 2 3; 4 5 6] > 1000; `high; `low];\n";
    out += "// counts the rows\ni" + n + ": 0;\nwhile[i" + n + " < count big" + n + "; i" + n +
           ": i" + n + " + 1];\n";
    out += "cfg" + n + ": {depth: 3; names: (`a; `b); scale: 1.5};\n";
    out += "try[risky[orders" + n + "; ; 2]]catch[show err];\n";
    if (i % 50 == 0) out += "scale" + n + ": {[x; unused] x * 2};\n";
  }
  return out;
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string framed(const Json& message) {
  return tarn::server::frame_message(tarn::server::dump_json(message));
}

// A server on its own thread, spoken to through two pipes.
struct PipedServer {
  tarn::server::Analyzer analyzer = tarn::server::analyzer_new();
  tarn::server::ServerContext context;
  tarn::server::HandlerTable handlers = tarn::server::server_handlers();
  int to_server[2] = {-1, -1};
  int from_server[2] = {-1, -1};
  std::thread thread;
  tarn::server::FrameReader* replies = nullptr;

  PipedServer() {
    context.analyzer = &analyzer;
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) std::abort();
    thread = std::thread([this] {
      tarn::server::serve(context, handlers, to_server[0], from_server[1]);
      ::close(from_server[1]);
    });
    replies = new tarn::server::FrameReader(from_server[0]);
  }
  ~PipedServer() {
    ::close(to_server[1]);
    thread.join();
    delete replies;
    ::close(to_server[0]);
    ::close(from_server[0]);
  }

  // Sends `bytes` and reads messages until the reply with `id`; false if none came.
  bool exchange(const std::string& bytes, int id) {
    if (tarn::fs::write_all(to_server[1], bytes) != 0) return false;
    std::string body;
    std::string error;
    while (replies->next(body, error) == tarn::server::FrameReader::Status::Message) {
      Json message = Json::parse(body, nullptr, false);
      if (message.is_object() && message.contains("id") && message["id"] == id) return true;
    }
    return false;
  }
};

// `language` "orm" or "bri" sends the text as a change, which analyses it; any other language
// sends it as an opening that the server leaves unanalysed, which times the transport alone.
void run(benchmark::State& state, const std::string& text, const char* extension,
         const char* language) {
  tarn::bench::keep_freed_memory();
  std::string uri = std::string("file:///bench/module.") + extension;
  PipedServer server;
  Json initialize = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                     {"params", {{"rootUri", nullptr}, {"capabilities", Json::object()}}}};
  if (!server.exchange(framed(initialize), 0)) return state.SkipWithError("no initialize reply");

  // Two versions of the document, alternated, so that every change is a real one. The
  // client's encoding of the messages is not the server's work: they are framed beforehand.
  std::string changes[2];
  const bool analysed = std::string_view(language) == extension;
  for (int v = 0; v < 2; ++v) {
    std::string version_text = v == 0 ? text : text + "x: 1;\n";
    Json change = {{"jsonrpc", "2.0"},
                   {"method", "textDocument/didChange"},
                   {"params",
                    {{"textDocument", {{"uri", uri}, {"version", v + 2}}},
                     {"contentChanges", Json::array({{{"text", version_text}}})}}}};
    Json open = {{"jsonrpc", "2.0"},
                 {"method", "textDocument/didOpen"},
                 {"params",
                  {{"textDocument",
                    {{"uri", uri}, {"languageId", language}, {"version", v + 2}, {"text", version_text}}}}}};
    changes[v] = framed(analysed ? change : open);
  }
  size_t items = 0;
  int id = 1;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "textDocument/diagnostic"},
                    {"params", {{"textDocument", {{"uri", uri}}}}}};
    if (!server.exchange(changes[id % 2] + framed(request), id)) {
      return state.SkipWithError("no diagnostic reply");
    }
    ++id;
  }
  // Both threads' processor time: on a busy machine the wall time also counts waiting for a core.
  state.counters["process_cpu_ms"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  {
    tarn::server::AnalyzerReader reader = tarn::server::read_analyzer(server.context);
    if (const auto* document = tarn::server::documents_get(reader.analyzer.documents, uri)) {
      items = document->diagnostics.size();
    }
  }
  state.counters["diagnostics"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ChangeToDiagnosticsOrmel(benchmark::State& state) {
  run(state, ormel_document(static_cast<size_t>(state.range(0)) * 1000), "orm", "orm");
}
void BM_ChangeToDiagnosticsBrisel(benchmark::State& state) {
  run(state, brisel_document(static_cast<size_t>(state.range(0)) * 1000), "bri", "bri");
}
// The same messages without the analysis: framing, JSON decoding and routing only.
void BM_TransportOnly(benchmark::State& state) {
  run(state, ormel_document(static_cast<size_t>(state.range(0)) * 1000), "orm", "plaintext");
}

}  // namespace

// Document size in KB; the targets are 16 ms at 100 KB and 100 ms at 1 MB. The server works
// on its own thread, so read the wall time.
BENCHMARK(BM_ChangeToDiagnosticsOrmel)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToDiagnosticsBrisel)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportOnly)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

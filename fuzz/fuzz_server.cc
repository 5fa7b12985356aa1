// Any bytes as the server's input stream, cut into pieces whose size the first byte chooses:
// the framing must never crash or hang, and every message it yields goes through the JSON-RPC
// routing to the real handlers of an initialized server. Replies must always encode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/analysis/analyzer.h"
#include "server/protocol/backend.h"
#include "server/protocol/json.h"
#include "server/protocol/rpc.h"
#include "server/protocol/transport.h"

using namespace tarn::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Analyzer analyzer = analyzer_new();
  // Lookups that probe the disk find nothing there.
  analyzer.library_root_override = "/nonexistent/tarn-fuzz-library";
  ServerContext context;
  context.analyzer = &analyzer;
  const HandlerTable handlers = server_handlers();
  size_t sent_bytes = 0;
  context.send_notification = [&sent_bytes](const Json& message) {
    sent_bytes += dump_json(message).size();
  };
  RpcSession session{context, handlers, [&sent_bytes](std::string_view body) {
                       sent_bytes += body.size();
                       return true;
                     }};
  // Without a root URI, initialize scans nothing; the session then refuses any other one.
  handle_message(session, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");

  FrameDecoder decoder;
  std::string body;
  std::string error;
  for (size_t at = 0; at < input.size() && !session.finished; at += piece) {
    decoder.feed(input.substr(at, piece));
    FrameStatus status;
    while (!session.finished && (status = decoder.next(body, error)) == FrameStatus::Message) {
      handle_message(session, body);
    }
    if (status == FrameStatus::BadHeader) break;
  }
  return 0;
}

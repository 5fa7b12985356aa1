// How a protocol method handler is written, and what it can reach.
//
// A request handler takes the server context and the request's `params` (JSON null when the
// message had none) and returns the `result` to send (JSON null for "no result"). A miss is null
// or an empty result, never a JSON-RPC error, and so are parameters without the members the
// method needs (params.h reads them); the one exception is initialize's InvalidParams below. A
// notification handler returns nothing, or throws InvalidParams when it cannot be handled.
//
// Everything a handler knows comes from the one Analyzer, behind one reader-writer lock:
//
//   Json hover(ServerContext& context, const Json& params) {
//     AnalyzerReader reader = read_analyzer(context);   // shared lock held while `reader` lives
//     const Analyzer& analyzer = reader.analyzer;
//     ...
//   }
//
// A handler that sends something to the client (`log_message`) must not hold the lock while it
// does; release it first (let the guard go out of scope, or call `reader.lock.unlock()`).
//
// Messages are handled one at a time, in arrival order, on one thread, so a handler that takes the
// lock twice in a row sees no change made in between.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "server/protocol/codes.h"
#include "server/protocol/json.h"

namespace tarn::server {

struct Analyzer;

// One per server run; handlers receive it by reference.
struct ServerContext {
  Analyzer* analyzer = nullptr;       // guarded by analyzer_lock
  std::shared_mutex analyzer_lock;
  // Writes one complete JSON-RPC notification to the client.
  std::function<void(const Json& notification)> send_notification;
  // The client does not pull diagnostics (initialize said so): they are pushed to it after
  // every analysis of a document it opened as "orm" or "bri".
  bool push_diagnostics = false;
  // The documents open in the client as "orm" or "bri", by canonical URI.
  std::unordered_set<std::string> opened_documents;
};

// Shared access to the Analyzer for as long as it lives.
struct AnalyzerReader {
  std::shared_lock<std::shared_mutex> lock;
  const Analyzer& analyzer;
};

// Exclusive access to the Analyzer for as long as it lives.
struct AnalyzerWriter {
  std::unique_lock<std::shared_mutex> lock;
  Analyzer& analyzer;
};

inline AnalyzerReader read_analyzer(ServerContext& context) {
  return AnalyzerReader{std::shared_lock<std::shared_mutex>(context.analyzer_lock),
                        *context.analyzer};
}

inline AnalyzerWriter write_analyzer(ServerContext& context) {
  return AnalyzerWriter{std::unique_lock<std::shared_mutex>(context.analyzer_lock),
                        *context.analyzer};
}

// Sends the notification `method` with `params`. Never call it while holding the Analyzer lock.
void notify_client(ServerContext& context, std::string_view method, Json params);

// Sends window/logMessage with `type` and `message` (invalid UTF-8 in the message is replaced).
// Never call it while holding the Analyzer lock.
void log_message(ServerContext& context, MessageType type, std::string_view message);

using RequestHandler = std::function<Json(ServerContext& context, const Json& params)>;
using NotificationHandler = std::function<void(ServerContext& context, const Json& params)>;

// Method name to handler. A request whose method is missing from `requests` is answered
// "Method not found"; a notification missing from `notifications` is ignored.
struct HandlerTable {
  std::map<std::string, RequestHandler, std::less<>> requests;
  std::map<std::string, NotificationHandler, std::less<>> notifications;
};

// Thrown by initialize, for a rootUri that is neither null nor a text: a client that sends that
// gets "Invalid params" (-32602) with the message as its data, rather than a server that
// silently leaves its workspace unread. Thrown by a notification handler whose parameters lack
// what it needs: the notification is logged at ERROR with the message, not dropped silently.
struct InvalidParams : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tarn::server

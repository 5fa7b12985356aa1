// JSON-RPC 2.0 over framed messages: routing to the handler table, the protocol's life-cycle
// checks, and the replies the table has no handler for.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/protocol/handler.h"

namespace tarn::server {

// One client connection's protocol state.
struct RpcSession {
  ServerContext& context;
  const HandlerTable& handlers;
  // Writes one message body to the client; false when the client is gone.
  std::function<bool(std::string_view body)> send;
  bool initialized = false;    // a successful `initialize` has been answered
  bool shutting_down = false;  // `shutdown` has been answered
  bool finished = false;       // `exit` arrived, or the client stopped reading
  bool exit_without_shutdown = false;  // `exit` arrived before `shutdown` was answered
};

// Handles one message body: decodes it, runs its handler and sends the reply, if any.
void handle_message(RpcSession& session, std::string_view body);

// How serving ended.
enum class ServeEnd {
  Finished,             // the input ended, `exit` followed `shutdown`, or the client stopped reading
  ExitWithoutShutdown,  // `exit` arrived before `shutdown`: the protocol makes that a failure
  BrokenStream,         // the input could no longer be framed (logged at ERROR)
};

// Serves framed messages from `in_fd`, writing to `out_fd`, until the input ends, `exit`
// arrives, or the input can no longer be framed. Also sets the context's notification sender.
ServeEnd serve(ServerContext& context, const HandlerTable& handlers, int in_fd, int out_fd);

}  // namespace tarn::server

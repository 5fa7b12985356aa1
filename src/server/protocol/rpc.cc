#include "server/protocol/rpc.h"

#include <exception>
#include <optional>
#include <utility>

#include "server/protocol/transport.h"
#include "support/fs.h"
#include "support/log.h"

namespace tarn::server {
namespace {

constexpr std::string_view kTarget = "tarn_server::server";

Json error_reply(const Json& id, int code, std::string_view message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  reply["error"] = std::move(error);
  return reply;
}

Json result_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

void send_json(RpcSession& session, const Json& message) {
  if (session.finished) return;
  if (!session.send(dump_json(message))) session.finished = true;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_null(); }

void handle_request(RpcSession& session, const std::string& method, const Json& id,
                    const Json& params) {
  if (session.shutting_down) {
    send_json(session, error_reply(id, rpc_error::InvalidRequest, "Invalid Request"));
    return;
  }
  if (!session.initialized && method != "initialize") {
    send_json(session, error_reply(id, rpc_error::ServerNotInitialized, "Server not initialized"));
    return;
  }
  if (session.initialized && method == "initialize") {
    send_json(session, error_reply(id, rpc_error::InvalidRequest, "Invalid Request"));
    return;
  }
  auto handler = session.handlers.requests.find(method);
  if (handler == session.handlers.requests.end()) {
    send_json(session, error_reply(id, rpc_error::MethodNotFound, "Method not found"));
    return;
  }
  Json result;
  try {
    result = handler->second(session.context, params);
  } catch (const InvalidParams& error) {
    Json reply = error_reply(id, rpc_error::InvalidParams, "Invalid params");
    reply["error"]["data"] = error.what();
    send_json(session, reply);
    return;
  } catch (const Json::exception& error) {
    // A handler read its parameters with an accessor that throws, and they did not have the
    // shape the method needs.
    Json reply = error_reply(id, rpc_error::InvalidParams, "Invalid params");
    reply["error"]["data"] = error.what();
    send_json(session, reply);
    return;
  } catch (const std::exception& error) {
    Json reply = error_reply(id, rpc_error::InternalError, "Internal error");
    reply["error"]["data"] = error.what();
    send_json(session, reply);
    return;
  }
  if (method == "initialize") session.initialized = true;
  if (method == "shutdown") session.shutting_down = true;
  send_json(session, result_reply(id, std::move(result)));
}

void handle_notification(RpcSession& session, const std::string& method, const Json& params) {
  if (method == "exit") {
    session.finished = true;
    session.exit_without_shutdown = !session.shutting_down;
    return;
  }
  // Before initialize and after shutdown only `exit` counts.
  if (!session.initialized || session.shutting_down) return;
  auto handler = session.handlers.notifications.find(method);
  if (handler == session.handlers.notifications.end()) return;
  try {
    handler->second(session.context, params);
  } catch (const std::exception& error) {
    log::error(kTarget, "Failed to handle {}: {}", method, error.what());
  }
}

}  // namespace

void notify_client(ServerContext& context, std::string_view method, Json params) {
  if (!context.send_notification) return;
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = method;
  notification["params"] = std::move(params);
  context.send_notification(notification);
}

void log_message(ServerContext& context, MessageType type, std::string_view message) {
  Json params = Json::object();
  params["type"] = static_cast<int>(type);
  params["message"] = std::string(message);
  notify_client(context, "window/logMessage", std::move(params));
}

void handle_message(RpcSession& session, std::string_view body) {
  Json message = Json::parse(body, nullptr, false);
  if (message.is_discarded()) {
    send_json(session, error_reply(nullptr, rpc_error::ParseError, "Parse error"));
    return;
  }
  if (!message.is_object()) {
    send_json(session, error_reply(nullptr, rpc_error::InvalidRequest, "Invalid Request"));
    return;
  }
  auto id = message.find("id");
  auto method = message.find("method");
  if (method == message.end() && id != message.end() &&
      (message.contains("result") || message.contains("error"))) {
    return;  // a reply to a request of ours; this server sends none
  }
  Json reply_id = (id != message.end() && valid_id(*id)) ? *id : Json();
  auto version = message.find("jsonrpc");
  if (method == message.end() || !method->is_string() || version == message.end() ||
      *version != "2.0" || (id != message.end() && !valid_id(*id))) {
    send_json(session, error_reply(reply_id, rpc_error::InvalidRequest, "Invalid Request"));
    return;
  }
  auto params_member = message.find("params");
  Json params = params_member == message.end() ? Json() : std::move(*params_member);
  const std::string& name = method->get_ref<const std::string&>();
  if (id != message.end()) {
    handle_request(session, name, reply_id, params);
  } else {
    handle_notification(session, name, params);
  }
}

ServeEnd serve(ServerContext& context, const HandlerTable& handlers, int in_fd, int out_fd) {
  bool output_broken = false;
  auto send = [out_fd, &output_broken](std::string_view body) {
    if (output_broken) return false;
    if (fs::write_all(out_fd, frame_message(body)) != 0) output_broken = true;
    return !output_broken;
  };
  context.send_notification = [&send](const Json& notification) { send(dump_json(notification)); };
  RpcSession session{context, handlers, send};
  FrameReader reader(in_fd);
  std::string body;
  std::string error;
  ServeEnd end = ServeEnd::Finished;
  while (!session.finished && !output_broken) {
    FrameReader::Status status;
    try {
      status = reader.next(body, error);
    } catch (const std::exception& failure) {
      // Memory for an announced body that the machine does not have.
      log::error(kTarget, "Failed to read message: {}", failure.what());
      end = ServeEnd::BrokenStream;
      break;
    }
    if (status == FrameReader::Status::EndOfInput) break;
    if (status == FrameReader::Status::BadHeader) {
      log::error(kTarget, "Failed to read message: {}", error);
      end = ServeEnd::BrokenStream;
      break;
    }
    try {
      handle_message(session, body);
    } catch (const std::exception& failure) {
      log::error(kTarget, "Failed to handle message: {}", failure.what());
    }
  }
  context.send_notification = nullptr;
  if (end == ServeEnd::Finished && session.exit_without_shutdown) return ServeEnd::ExitWithoutShutdown;
  return end;
}

}  // namespace tarn::server

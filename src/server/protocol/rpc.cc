/*
 * Runs a JSON-RPC 2.0 session over framed messages: serve reads each frame from the input
 * descriptor, handle_message parses and checks it, and requests or notifications are dispatched
 * through the handler table. Flags on the session carry the life cycle: before initialization only
 * initialize is served, a second initialize and every request after shutdown are refused, and exit
 * ends the loop and records whether shutdown came first. Replies and notifications both go through
 * one send function, which stops writing for good after a failed write. A body the JSON parser
 * refuses is parsed once more with lone surrogate escapes replaced.
 */
#include "server/protocol/rpc.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "server/protocol/transport.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/utf8.h"

namespace tarn::server {
namespace {

// The log target of every error this file writes.
constexpr std::string_view kTarget = "tarn_server::server";

// The id is echoed as given; handle_message passes null when it could not read a usable one.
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

// After a failed send the session is marked finished, which ends serve's loop, and every later
// send is skipped.
void send_json(RpcSession& session, const Json& message) {
  if (session.finished) return;
  if (!session.send(dump_json(message))) session.finished = true;
}

// A fractional number, an object or an array is not an id a reply can echo.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_null(); }

// The UTF-16 code unit that the escape "\uXXXX" at `at` stands for, or nothing when there is
// no such escape there.
std::optional<uint16_t> unicode_escape(std::string_view json, size_t at) {
  if (json.size() < at + 6 || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
  uint16_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = json[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    // Each digit shifts the unit one hex place: "D83D" gives 0xD, 0xD8, 0xD83 and then 0xD83D.
    unit = static_cast<uint16_t>(unit * 16 + digit);
  }
  return unit;
}

// A valid pair is a high surrogate, D800 to DBFF, followed directly by a low one, DC00 to DFFF.
bool high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A JavaScript client's text can hold a surrogate without its other half, which JSON.stringify
// writes as an escape such as "\ud800": no character, so the JSON parser refuses the message.
// The text with each such escape as "\ufffd", the replacement character (one UTF-16 unit too,
// so the client's positions stay in step); nothing when there is none.
std::optional<std::string> without_lone_surrogates(std::string_view json) {
  std::string out;
  size_t copied = 0;  // json[0, copied) is in `out`
  bool replaced = false;
  // Only a backslash starts an escape, so the search jumps from one to the next, and each step
  // moves at past the escape it examined.
  for (size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    const std::optional<uint16_t> unit = unicode_escape(json, at);
    if (!unit) {
      at += 2;  // another escape: its second character starts nothing, even a backslash
      continue;
    }
    if (high_surrogate(*unit)) {
      const std::optional<uint16_t> next = unicode_escape(json, at + 6);
      if (next && low_surrogate(*next)) {
        at += 12;  // a pair
        continue;
      }
    }
    if (high_surrogate(*unit) || low_surrogate(*unit)) {
      out.append(json.substr(copied, at - copied));
      out += "\\ufffd";
      // The six characters of the replaced escape are left out of the copy.
      copied = at + 6;
      replaced = true;
    }
    at += 6;
  }
  // Returning nothing when nothing changed spares parse_message a second parse that would fail the
  // same way.
  if (!replaced) return std::nullopt;
  // The tail after the last replaced escape is copied as is.
  out.append(json.substr(copied));
  return out;
}

// The reason in a JSON library error, without the library's "[json.exception...] " prefix.
std::string json_error_reason(const Json::exception& error) {
  std::string_view reason = error.what();
  // When the text starts with '[', everything up to and including the first "] " is dropped;
  // without "] " it is kept whole.
  if (reason.starts_with('[')) {
    const size_t end = reason.find("] ");
    if (end != std::string_view::npos) reason.remove_prefix(end + 2);
  }
  return utf8_lossy(reason);
}

// The JSON value of a message body, or nothing with the reason in `error`.
std::optional<Json> parse_message(std::string_view body, std::string& error) {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& failure) {
    // The first failure's reason stands when there is nothing to repair.
    error = json_error_reason(failure);
  }
  const std::optional<std::string> repaired = without_lone_surrogates(body);
  if (!repaired) return std::nullopt;
  try {
    return Json::parse(*repaired);
  } catch (const Json::parse_error& failure) {
    // When the repaired text fails too, the reason reported is that of the second parse.
    error = json_error_reason(failure);
  }
  return std::nullopt;
}

// Answers a message that cannot be read with an error, and says why on standard error.
void refuse_message(RpcSession& session, const Json& id, int code, std::string_view message,
                    std::string_view reason) {
  // The reason is only logged; the client receives the fixed message text of the code.
  log::error(kTarget, "Failed to read message: {}", reason);
  send_json(session, error_reply(id, code, message));
}

void handle_request(RpcSession& session, const std::string& method, const Json& id,
                    const Json& params) {
  // After shutdown every request is refused, a second shutdown included.
  if (session.shutting_down) {
    send_json(session, error_reply(id, rpc_error::InvalidRequest, "Invalid Request"));
    return;
  }
  // Until initialize succeeds, initialize is the only request dispatched.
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
  // Json::exception is caught before std::exception, so a parameter of the wrong shape is answered
  // as invalid params, not as an internal error; each error reply carries the exception's text as
  // data.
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
  // The flags change only after the handler returned without throwing, so a failed initialize can
  // be sent again and a failed shutdown leaves the session serving.
  if (method == "initialize") session.initialized = true;
  if (method == "shutdown") session.shutting_down = true;
  send_json(session, result_reply(id, std::move(result)));
}

void handle_notification(RpcSession& session, const std::string& method, const Json& params) {
  // exit counts in any state; exit_without_shutdown records that no shutdown request came first.
  if (method == "exit") {
    session.finished = true;
    session.exit_without_shutdown = !session.shutting_down;
    return;
  }
  // Before initialize and after shutdown only `exit` counts.
  if (!session.initialized || session.shutting_down) return;
  auto handler = session.handlers.notifications.find(method);
  // An unknown notification is dropped, since a notification gets no reply.
  if (handler == session.handlers.notifications.end()) return;
  try {
    handler->second(session.context, params);
  } catch (const std::exception& error) {
    // A failing notification handler is only logged; the client is told nothing.
    log::error(kTarget, "Failed to handle {}: {}", method, error.what());
  }
}

}  // namespace

// Does nothing when no sender is installed: serve installs it at its start and clears it before it
// returns.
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
  // The message type is sent as its integer value.
  params["type"] = static_cast<int>(type);
  params["message"] = std::string(message);
  notify_client(context, "window/logMessage", std::move(params));
}

void handle_message(RpcSession& session, std::string_view body) {
  std::string error;
  std::optional<Json> parsed = parse_message(body, error);
  if (!parsed) {
    // No id could be read from an unparsed body, so the error reply carries a null id.
    refuse_message(session, nullptr, rpc_error::ParseError, "Parse error", error);
    return;
  }
  Json& message = *parsed;
  if (!message.is_object()) {
    refuse_message(session, nullptr, rpc_error::InvalidRequest, "Invalid Request",
                   "not a JSON object");
    return;
  }
  auto id = message.find("id");
  auto method = message.find("method");
  // A message with an id, a result or an error, and no method is a reply, dropped before any
  // check.
  if (method == message.end() && id != message.end() &&
      (message.contains("result") || message.contains("error"))) {
    return;  // a reply to a request of ours; this server sends none
  }
  // An id of the wrong type is replaced by null in the error reply.
  Json reply_id = (id != message.end() && valid_id(*id)) ? *id : Json();
  auto version = message.find("jsonrpc");
  const char* invalid = nullptr;
  if (version == message.end() || *version != "2.0") {
    invalid = "jsonrpc is not \"2.0\"";
  } else if (method == message.end() || !method->is_string()) {
    invalid = "method is missing or is not a text";
  } else if (id != message.end() && !valid_id(*id)) {
    invalid = "id is neither a number, a text nor null";
  }
  if (invalid != nullptr) {
    refuse_message(session, reply_id, rpc_error::InvalidRequest, "Invalid Request", invalid);
    return;
  }
  auto params_member = message.find("params");
  // params is moved out of the parsed message, which is not needed afterwards; a missing member
  // becomes JSON null.
  Json params = params_member == message.end() ? Json() : std::move(*params_member);
  const std::string& name = method->get_ref<const std::string&>();
  // An id member, even a null one, makes the message a request; without one it is a notification.
  if (id != message.end()) {
    handle_request(session, name, reply_id, params);
  } else {
    handle_notification(session, name, params);
  }
}

ServeEnd serve(ServerContext& context, const HandlerTable& handlers, int in_fd, int out_fd) {
  bool output_broken = false;
  // The closure writes each body framed and, after the first failed write, refuses every later
  // body without writing.
  auto send = [out_fd, &output_broken](std::string_view body) {
    if (output_broken) return false;
    if (fs::write_all(out_fd, frame_message(body)) != 0) output_broken = true;
    return !output_broken;
  };
  // The sender holds send by reference, so it is only good while serve runs, and it is reset
  // before serve returns.
  context.send_notification = [&send](const Json& notification) { send(dump_json(notification)); };
  RpcSession session{context, handlers, send};
  FrameReader reader(in_fd);
  std::string body;
  std::string error;
  ServeEnd end = ServeEnd::Finished;
  // The loop ends on exit, a broken output, the end of input, a bad header or a failure to read.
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
    // The end of input is a normal finish, not a broken stream.
    if (status == FrameReader::Status::EndOfInput) break;
    if (status == FrameReader::Status::BadHeader) {
      log::error(kTarget, "Failed to read message: {}", error);
      end = ServeEnd::BrokenStream;
      break;
    }
    try {
      // A throw while a message is handled is logged, and the loop reads the next message.
      handle_message(session, body);
    } catch (const std::exception& failure) {
      log::error(kTarget, "Failed to handle message: {}", failure.what());
    }
  }
  context.send_notification = nullptr;
  // An exit without a prior shutdown is reported on its own, but only when the stream did not
  // break first.
  if (end == ServeEnd::Finished && session.exit_without_shutdown) return ServeEnd::ExitWithoutShutdown;
  return end;
}

}  // namespace tarn::server

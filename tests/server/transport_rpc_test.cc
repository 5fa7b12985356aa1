/*
 * Tests the JSON-RPC layer, where `RpcSession` routes each message body to a request or
 * notification handler in a `HandlerTable` and passes every outgoing message to a send callback.
 * The `Session` fixture collects those messages as strings in send order. Each test builds its own
 * `Session` and usually sends "initialize" first. Before it, requests get -32002 and notifications
 * reach no handler; after "shutdown", requests get -32600. Replies are compared byte for byte, so
 * member order, id echoing and escaping are all checked. The last test covers `document_param`,
 * which turns `textDocument.uri` into a canonical key.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/protocol/params.h"
#include "server/protocol/rpc.h"

namespace tarn::server {
namespace {

// A session over a small handler table, collecting everything sent to the client.
struct Session {
  // Its `send_notification` is replaced in the constructor, so log messages land in `sent` between
  // replies, in the order they were produced.
  ServerContext context;
  HandlerTable handlers;
  std::vector<std::string> sent;
  // Members are initialised in declaration order, so `context`, `handlers` and `sent` exist before
  // `rpc` binds to them. The writer records each body and always returns true.
  RpcSession rpc{context, handlers, [this](std::string_view body) {
                   sent.emplace_back(body);
                   return true;
                 }};
  // Holds the dumped params of each "note" that reached its handler, to show which notifications
  // got through the gate.
  std::vector<std::string> notes;

  Session() {
    // This uses `dump_json`, like the replies, so initialize's "hello" log appears as a full
    // message before its own reply in `handle`'s output.
    context.send_notification = [this](const Json& message) { sent.push_back(dump_json(message)); };
    handlers.requests["initialize"] = [](ServerContext& context, const Json&) {
      log_message(context, MessageType::Info, "hello");
      return Json::object({{"capabilities", Json::object()}});
    };
    handlers.requests["shutdown"] = [](ServerContext&, const Json&) { return Json(); };
    handlers.requests["echo"] = [](ServerContext&, const Json& params) { return params; };
    // These bytes are not valid UTF-8, which drives the replacement case in
    // `RoutesRequestsAndNotifications`.
    handlers.requests["bytes"] = [](ServerContext&, const Json&) {
      return Json("bad \xFF\xC3 text");
    };
    handlers.requests["needs/x"] = [](ServerContext&, const Json& params) {
      // `at` throws `json` `out_of_range` when "x" is absent; the session answers -32602 with the
      // exception text as "data".
      return Json(params.at("x").get<int>());
    };
    handlers.requests["throws"] = [](ServerContext&, const Json&) -> Json {
      // The session answers a thrown `std::exception` with -32603 and its `what()` text as "data".
      throw std::runtime_error("no memory left");
    };
    handlers.notifications["note"] = [this](ServerContext&, const Json& params) {
      notes.push_back(params.dump());
    };
  }

  // Handles one body and returns what it sent, joined by line feeds.
  std::string handle(std::string_view body) {
    // `sent` is cleared first, so each call reports only the output of this one body.
    sent.clear();
    handle_message(rpc, body);
    std::string out;
    for (const std::string& message : sent) out += message + "\n";
    return out;
  }
};

struct RoutingCase {
  const char* body;
  const char* reply;
};

TEST(TransportRpc, AnswersBeforeInitialize) {
  Session session;
  // An empty reply means nothing may be sent. A second initialize is refused like a malformed
  // request.
  const RoutingCase cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Server not initialized"}})"},
      {R"({"jsonrpc":"2.0","method":"note","params":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"hello"}})"
       "\n"
       R"({"jsonrpc":"2.0","id":"a","result":{"capabilities":{}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const RoutingCase& c : cases) {
    // The trailing line feed matches how `handle` joins messages; an empty expectation stays
    // empty.
    std::string expected = *c.reply ? std::string(c.reply) + "\n" : "";
    EXPECT_EQ(session.handle(c.body), expected) << c.body;
  }
  EXPECT_TRUE(session.notes.empty());
}

TEST(TransportRpc, RoutesRequestsAndNotifications) {
  Session session;
  // Its output is discarded; it only opens the gate for the cases below.
  session.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  // An id that is not a valid id is echoed as null. An incoming response (a "result" with no
  // "method") gets no answer.
  const RoutingCase cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"echo","params":{"b":1,"a":2}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"b":1,"a":2}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"echo"})", R"({"jsonrpc":"2.0","id":4,"result":null})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"textDocument/codeAction","params":{}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"initialized","params":{}})", ""},
      {R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":3}})", ""},
      {R"({"jsonrpc":"2.0","method":"note","params":{"n":1}})", ""},
      // Malformed messages: answered, and serving goes on.
      {R"({"jsonrpc":"2.0","id":6,"method":"echo",)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"\xFF\xFE", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":3})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":8,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"echo"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":9,"result":null})", ""},
      // Parameters without the members a handler needs.
      {R"({"jsonrpc":"2.0","id":10,"method":"needs/x","params":{"y":1}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params","data":"[json.exception.out_of_range.403] key 'x' not found"}})"},
      // A handler that fails.
      {R"({"jsonrpc":"2.0","id":11,"method":"throws"})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"Internal error","data":"no memory left"}})"},
      // Bytes that are not UTF-8 are replaced, never thrown.
      {R"({"jsonrpc":"2.0","id":12,"method":"bytes"})",
       "{\"jsonrpc\":\"2.0\",\"id\":12,\"result\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD text\"}"},
  };
  for (const RoutingCase& c : cases) {
    std::string expected = *c.reply ? std::string(c.reply) + "\n" : "";
    EXPECT_EQ(session.handle(c.body), expected) << c.body;
  }
  // Only the note with n:1 arrived. "initialized" and "$/cancelRequest" reach no collected handler
  // and send nothing.
  EXPECT_EQ(session.notes, std::vector<std::string>{R"({"n":1})"});
}

// A surrogate escape without its other half reads as U+FFFD, wherever it stands; pairs, other
// escapes and an escaped backslash before "u" stay as they were.
TEST(TransportRpc, ReadsLoneSurrogatesAsReplacementCharacters) {
  Session session;
  session.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  // This is U+FFFD in UTF-8, the expected replacement for each lone surrogate.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* params;
    std::string result;
  } cases[] = {
      {R"(["\ud800"])", "[\"" + fffd + "\"]"},
      {R"(["\uDC00"])", "[\"" + fffd + "\"]"},
      {R"(["a\udbffb\udc00c"])", "[\"a" + fffd + "b" + fffd + "c\"]"},
      {R"(["\ud800\ud800\udc00"])", "[\"" + fffd + "\xF0\x90\x80\x80\"]"},
      {R"(["\udc00\ud800"])", "[\"" + fffd + fffd + "\"]"},
      {R"(["\ud800\u0041\n"])", "[\"" + fffd + "A\\n\"]"},
      {R"(["\ud83d\ude00", "\ud800"])", "[\"\xF0\x9F\x98\x80\",\"" + fffd + "\"]"},
      {R"(["\\ud800\ud800"])", "[\"\\\\ud800" + fffd + "\"]"},
      {R"(["\\\ud800"])", "[\"\\\\" + fffd + "\"]"},
      {R"({"\udfff":1})", "{\"" + fffd + "\":1}"},
  };
  // Each case is spliced in as the params of an echo, so the reply shows what the parser read.
  for (const auto& c : cases) {
    EXPECT_EQ(session.handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)") +
                             c.params + "}"),
              R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}\n")
        << c.params;
  }
  // A message that is broken besides is still refused.
  EXPECT_EQ(session.handle(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":["\ud800",]})"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
}

TEST(TransportRpc, StopsAtShutdownAndExit) {
  Session session;
  session.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  // After shutdown, requests get -32600 and notifications reach no handler, yet the session keeps
  // running.
  EXPECT_EQ(session.handle(R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n");
  EXPECT_EQ(session.handle(R"({"jsonrpc":"2.0","id":2,"method":"echo"})"),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n");
  EXPECT_EQ(session.handle(R"({"jsonrpc":"2.0","method":"note"})"), "");
  EXPECT_TRUE(session.notes.empty());
  // Only "exit" sets `finished`; shutdown alone does not.
  EXPECT_FALSE(session.rpc.finished);
  EXPECT_EQ(session.handle(R"({"jsonrpc":"2.0","method":"exit"})"), "");
  EXPECT_TRUE(session.rpc.finished);
}

// The document a request names is keyed by its canonical URI; one that is missing or not a URI
// reads as absent.
TEST(Params, ReadTheDocumentUri) {
  const RoutingCase cases[] = {
      {R"({"textDocument":{"uri":"file:///a/b.orm"}})", "file:///a/b.orm"},
      {R"({"textDocument":{"uri":"file://localhost/a/./b%2Eorm"}})", "file:///a/b.orm"},
      {R"({"textDocument":{"uri":"no scheme"}})", "<none>"},
      {R"({"textDocument":{"uri":1}})", "<none>"},
      {R"({"textDocument":{}})", "<none>"},
      {R"({"textDocument":"file:///a/b.orm"})", "<none>"},
      {R"(null)", "<none>"},
  };
  for (const RoutingCase& c : cases) {
    const Json params = Json::parse(c.body);
    const std::optional<DocumentParam> document = document_param(params);
    EXPECT_EQ(document ? document->key : "<none>", c.reply) << c.body;
    if (document) {
      // `uri` keeps the text as the client sent it, while `key` is the canonical form used to find
      // the document.
      EXPECT_EQ(document->uri, params["textDocument"]["uri"]);
    }
  }
}

}  // namespace
}  // namespace tarn::server

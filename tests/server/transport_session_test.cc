// Transcripts of the real `tarn server`: framed bytes in, the exact framed bytes out, the log
// records on standard error and the exit status (1 once the input can no longer be framed, or
// when `exit` comes without `shutdown`).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_process.h"

namespace tarn::testing {
namespace {

// Wraps a body in the frame the server reads; the length counts bytes, so "{}" becomes
// "Content-Length: 2\r\n\r\n{}" and a multi-byte body gets its byte count.
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// kShutdownReply echoes id 9 from kShutdown; kExit has no id, so it is a notification and never
// gets a reply.
const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"rootUri":null}})";
const std::string kShutdown = R"({"jsonrpc":"2.0","id":9,"method":"shutdown"})";
const std::string kExit = R"({"jsonrpc":"2.0","method":"exit"})";
// Every transcript expects this notification just before the reply to each initialize, refused
// ones included.
const std::string kGreeting =
    R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"ormel language server initialized!"}})";
const std::string kShutdownReply = R"({"jsonrpc":"2.0","id":9,"result":null})";

// The reply to kInitialize, up to its capability record.
const std::string kInitializeStart = R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"textDocumentSync":1,)";

// One server run: its whole standard input, the reply bodies in the order they must appear, the
// standard-error lines with their timestamps stripped, and the exit status, 0 unless a case gives
// one.
struct Transcript {
  const char* name;
  std::string input;
  std::vector<std::string> replies;  // bodies; one ending in "," is matched as a prefix
  std::vector<std::string> records;  // "LEVEL message"
  int status = 0;
};

// Splits the server's output back into bodies: from each position it finds the blank line ending a
// header, reads the number after the header's first colon and takes that many bytes. For
// "Content-Length: 2\r\n\r\n{}" the blank line is at 17, the body spans 21 to 23 and at ends at
// 23.
std::vector<std::string> bodies_of(const std::string& out) {
  std::vector<std::string> bodies;
  size_t at = 0;
  while (at < out.size()) {
    size_t blank = out.find("\r\n\r\n", at);
    if (blank == std::string::npos) break;
    std::string header = out.substr(at, blank - at);
    size_t length = std::stoul(header.substr(header.find(':') + 1));
    bodies.push_back(out.substr(blank + 4, length));
    at = blank + 4 + length;
  }
  // at reaches out.size() only when the output ends on a frame boundary; bytes with no blank line
  // after them fail here.
  EXPECT_EQ(at, out.size()) << "stray output: " << out;
  return bodies;
}

// "[2025-03-01T09:05:07.042Z INFO ] text" lines become "INFO text".
std::vector<std::string> records_of(const std::string& err) {
  // \S+ takes the timestamp, (\w+) the level and " *" its padding before "]"; a line that does not
  // match is kept unchanged.
  static const std::regex header(R"(^\[\S+ (\w+) *\] )");
  std::vector<std::string> records;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    records.push_back(std::regex_replace(line, header, "$1 "));
  }
  return records;
}

TEST(TransportSession, Transcripts) {
  // The unrecognized token "§" follows "𝔸", a character that takes two UTF-16 units.
  const std::string did_open =
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///nowhere/caf%C3%A9.orm","languageId":"orm","version":1,"text":"x: \"\ud835\udd38\u20ac\" \u00a7 1\n"}}})";
  // The request names the document with a literal é while didOpen escaped it as %C3%A9; the pull
  // reply still carries the opened document's item, so both spellings must lead to one document.
  const std::string diagnostic =
      R"({"jsonrpc":"2.0","id":2,"method":"textDocument/diagnostic","params":{"textDocument":{"uri":"file:///nowhere/café.orm"}}})";
  // A client that pulls diagnostics and counts in scalar values.
  const std::string initialize_pulling_utf32 =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"rootUri":null,"capabilities":{"general":{"positionEncodings":["utf-16","utf-32"]},"textDocument":{"diagnostic":{}}}}})";
  // In the text x: "𝔸€" § 1 the token § comes after x, colon, space, quote, 𝔸, €, quote and space,
  // so it starts at character 8 in scalar values and at 9 in UTF-16 units, where 𝔸 counts twice;
  // each range ends one later. Frames after the point where serving stops, such as the kInitialize
  // after exit, must get no reply.
  const Transcript cases[] = {
      {"nothing in, nothing out", "", {}, {"INFO starting ormel language server"}},
      {"shutdown and exit",
       frame(kInitialize) + frame(kShutdown) + frame(kExit) + frame(kInitialize),
       {kGreeting, kInitializeStart, kShutdownReply},
       {"INFO starting ormel language server", "INFO shutting down ormel language server"}},
      {"invalid JSON is answered, logged, and serving goes on",
       frame(R"({"jsonrpc":"2.0","id":1,"method":)") + frame(kInitialize) + frame(kShutdown),
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", kGreeting,
        kInitializeStart, kShutdownReply},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: parse error at line 1, column 34: syntax error while "
        "parsing value - unexpected end of input; expected '[', '{', or a literal",
        "INFO shutting down ormel language server"}},
      {"messages that are no request and notifications that lack what they need are logged",
       frame(kInitialize) + frame(R"({"id":8,"method":"shutdown"})") +
           frame(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///a.orm","languageId":"orm"}}})") +
           frame(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"a.orm"},"contentChanges":[{"text":""}]}})"),
       {kGreeting, kInitializeStart,
        R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request"}})"},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: jsonrpc is not \"2.0\"",
        "ERROR Failed to handle textDocument/didOpen: textDocument.languageId or "
        "textDocument.text is missing",
        "ERROR Failed to handle textDocument/didChange: textDocument.uri is missing or is not a "
        "URI"}},
      {"a request before initialize",
       frame(R"({"jsonrpc":"2.0","id":"x","method":"shutdown"})") + frame(kInitialize),
       {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32002,"message":"Server not initialized"}})",
        kGreeting, kInitializeStart},
       {"INFO starting ormel language server"}},
      {"a first initialize whose rootUri is not a text is refused, and may be sent again",
       frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"rootUri":7}})") +
           frame(kInitialize),
       {kGreeting,
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"rootUri is not a text"}})",
        kGreeting, kInitializeStart},
       {"INFO starting ormel language server"}},
      {"multi-byte bodies, positions in scalar values, diagnostics pulled",
       frame(initialize_pulling_utf32) + frame(did_open) + frame(diagnostic),
       {kGreeting, kInitializeStart,
        R"({"jsonrpc":"2.0","id":2,"result":{"kind":"full","items":[{"range":{"start":{"line":0,"character":8},"end":{"line":0,"character":9}},"message":"Unrecognized token"}]}})"},
       {"INFO starting ormel language server"}},
      {"multi-byte bodies, positions in UTF-16 units, diagnostics pushed as well",
       frame(kInitialize) + frame(did_open) + frame(diagnostic),
       {kGreeting, kInitializeStart,
        R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///nowhere/caf%C3%A9.orm","version":1,"diagnostics":[{"range":{"start":{"line":0,"character":9},"end":{"line":0,"character":10}},"message":"Unrecognized token"}]}})",
        R"({"jsonrpc":"2.0","id":2,"result":{"kind":"full","items":[{"range":{"start":{"line":0,"character":9},"end":{"line":0,"character":10}},"message":"Unrecognized token"}]}})"},
       {"INFO starting ormel language server"}},
      {"exit without shutdown ends serving as well, with status 1",
       frame(kInitialize) + frame(kExit) + frame(kShutdown),
       {kGreeting, kInitializeStart},
       {"INFO starting ormel language server"},
       1},
      {"exit before initialize has no shutdown before it either", frame(kExit), {},
       {"INFO starting ormel language server"}, 1},
      {"a header without Content-Length stops serving",
       frame(kInitialize) + "Content-Type: application/json\r\n\r\n{}" + frame(kShutdown),
       {kGreeting, kInitializeStart},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: message header without Content-Length"},
       1},
      {"an absurd Content-Length stops serving",
       frame(kInitialize) + "Content-Length: 99999999999999\r\n\r\n{}" + frame(kShutdown),
       {kGreeting, kInitializeStart},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: invalid Content-Length: 99999999999999"},
       1},
      {"a negative Content-Length stops serving", "Content-Length: -2\r\n\r\n{}",
       {},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: invalid Content-Length: -2"},
       1},
      {"a header line without a colon stops serving",
       frame(kInitialize) + "Content-Length 2\r\n\r\n{}" + frame(kShutdown),
       {kGreeting, kInitializeStart},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: malformed message header: Content-Length 2"},
       1},
      {"garbage before the header stops serving", "garbage" + frame(kInitialize),
       {},
       {"INFO starting ormel language server",
        "ERROR Failed to read message: message header without Content-Length"},
       1},
      {"input that ends inside a frame", frame(kInitialize) + "Content-Length: 50\r\n\r\n{\"js",
       {kGreeting, kInitializeStart},
       {"INFO starting ormel language server"}},
  };
  // One scratch directory is the working directory and HOME for every run, with TARNPATH pointing
  // inside it; NO_COLOR asks for plain log lines, so the records compare as text.
  ScratchDir home;
  for (const Transcript& c : cases) {
    // c.input is the server's whole standard input; run.out and run.err hold what it wrote to each
    // stream.
    RunResult run = run_process({TARN_BIN, "server"},
                                Launch{home.path(), {{"HOME", home.path().string()},
                                                     {"TARNPATH", (home.path() / "lib").string()},
                                                     {"NO_COLOR", "1"}}, false, {}},
                                c.input);
    EXPECT_EQ(run.exit_code, c.status) << c.name;
    std::vector<std::string> bodies = bodies_of(run.out);
    // A count mismatch ends the whole test, not just this case, so the indexing below never runs
    // past either vector.
    ASSERT_EQ(bodies.size(), c.replies.size()) << c.name << "\n" << run.out;
    for (size_t i = 0; i < bodies.size(); ++i) {
      // Replies ending in "," are prefixes, as kInitializeStart is, whose capability record goes
      // on past textDocumentSync.
      if (c.replies[i].ends_with(",")) {
        EXPECT_TRUE(bodies[i].starts_with(c.replies[i])) << c.name << "\n" << bodies[i];
      } else {
        EXPECT_EQ(bodies[i], c.replies[i]) << c.name;
      }
    }
    // Records are compared in full and in order, so any extra or missing log line fails the case.
    EXPECT_EQ(records_of(run.err), c.records) << c.name << "\n" << run.err;
  }
}

}  // namespace
}  // namespace tarn::testing

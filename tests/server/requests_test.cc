// The request handlers run through the handler table over a real Analyzer.
#include "server/protocol/requests.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "server/analysis/analyzer.h"
#include "server/analysis/uri.h"
#include "server/protocol/requests_format.h"

namespace tarn::server {
namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string file_uri(const stdfs::path& path) { return path_to_uri(path).value(); }

// A server without a transport: the handler table, an Analyzer and the notifications sent.
class Requests : public ::testing::Test {
 protected:
  Requests() {
    context_.analyzer = &analyzer_;
    context_.send_notification = [this](const Json& n) { notifications_.push_back(n); };
    register_request_handlers(table_);
    analyzer_.library_root_override = library_;
  }

  void open(std::string_view uri, std::string text) {
    analyzer_parse(analyzer_, uri, syntax::syntax_for_file_name(uri), std::move(text));
  }

  Json request(std::string_view method, const Json& params) {
    const auto handler = table_.requests.find(method);
    EXPECT_NE(handler, table_.requests.end()) << method;
    return handler->second(context_, params);
  }

  static Json at(std::string_view uri, uint32_t line, uint32_t character) {
    return Json{{"textDocument", {{"uri", uri}}},
                {"position", {{"line", line}, {"character", character}}}};
  }
  static Json document(std::string_view uri) { return Json{{"textDocument", {{"uri", uri}}}}; }

  tarn::testing::ScratchDir scratch_{"tarn-requests"};
  const stdfs::path project_ = scratch_.path() / "project";
  const stdfs::path library_ = scratch_.path() / "library";
  Analyzer analyzer_ = analyzer_new();
  ServerContext context_;
  HandlerTable table_;
  std::vector<Json> notifications_;
};

Json range_of(uint32_t line, uint32_t start, uint32_t end) {
  return Json{{"start", {{"line", line}, {"character", start}}},
              {"end", {{"line", line}, {"character", end}}}};
}

Json edit(uint32_t line, uint32_t start, uint32_t end, std::string_view text) {
  return Json{{"range", range_of(line, start, end)}, {"newText", text}};
}

TEST_F(Requests, RenameGivesSymbolsTheirBackquote) {
  const std::string uri = "file:///p/a.bri";
  open(uri, "x: 1;\ny: x + count[`x]\n");
  const Json reply = request("textDocument/rename", [&] {
    Json p = at(uri, 1, 3);
    p["newName"] = "total";
    return p;
  }());
  EXPECT_EQ(reply, (Json{{"changes",
                          {{uri, Json::array({edit(0, 0, 1, "total"), edit(1, 3, 4, "total"),
                                              edit(1, 13, 15, "`total")})}}}}));
}

// A text that starts with white space leaves the end of its first token out of the position
// index, so that token's reference has no width: renaming must not insert the new name there.
TEST_F(Requests, RenameSkipsReferencesWithoutWidth) {
  const std::string uri = "file:///p/a.orm";
  open(uri, " x : 1\ny: x\n");
  const Json references = request("textDocument/references", at(uri, 1, 3));
  ASSERT_EQ(references.size(), 2u) << references.dump();
  EXPECT_EQ(references[0]["range"], (Json{{"start", {{"line", 0}, {"character", 1}}},
                                          {"end", {{"line", 0}, {"character", 1}}}}));

  Json params = at(uri, 1, 3);
  params["newName"] = "z";
  EXPECT_EQ(request("textDocument/rename", params),
            (Json{{"changes", {{uri, Json::array({edit(1, 3, 4, "z")})}}}}));

  // A brisel catch names no error: the name it stands for occurs nowhere in the text.
  const std::string bri = "file:///p/c.bri";
  open(bri, "try[f[1]]catch[show err]\n");
  params = at(bri, 0, 21);
  params["newName"] = "e";
  EXPECT_EQ(request("textDocument/rename", params),
            (Json{{"changes", {{bri, Json::array({edit(0, 20, 23, "e")})}}}}));
}

// Away from any word a highlight asks about the empty word, the name of a lone backquote; the
// other requests about a word have no answer there.
TEST_F(Requests, HighlightAwayFromAWordFindsTheLoneBackquotes) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "a: `;\nb: `;\n");
  const Json highlights = Json::array(
      {Json{{"range", range_of(0, 3, 4)}}, Json{{"range", range_of(1, 3, 4)}}});
  EXPECT_EQ(request("textDocument/documentHighlight", at(uri, 0, 3)), highlights);
  EXPECT_EQ(request("textDocument/documentHighlight", at(uri, 1, 1)), highlights);
  EXPECT_EQ(request("textDocument/references", at(uri, 0, 3)), nullptr);
}

TEST_F(Requests, MissesAreNullOrEmptyNeverErrors) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "x: 1 + 2\n");
  const std::string unknown = "file:///p/none.orm";
  const Json garbage = Json{{"textDocument", 3}};
  for (const Json& params : {at(uri, 0, 1), at(unknown, 0, 0), garbage, Json()}) {
    SCOPED_TRACE(params.dump());
    const bool known = params == at(uri, 0, 1);
    for (std::string_view method :
         {"textDocument/definition", "textDocument/references", "textDocument/rename",
          "textDocument/documentHighlight", "textDocument/prepareCallHierarchy",
          "textDocument/hover", "textDocument/signatureHelp", "textDocument/completion",
          "textDocument/documentLink"}) {
      EXPECT_EQ(request(method, params), nullptr) << method;
    }
    if (known) continue;
    EXPECT_EQ(request("textDocument/documentSymbol", params), Json::array());
    EXPECT_EQ(request("textDocument/semanticTokens/full", params),
              (Json{{"data", Json::array()}}));
  }
  EXPECT_EQ(request("workspace/symbol", Json{{"query", "nothing"}}), nullptr);
  EXPECT_EQ(request("callHierarchy/incomingCalls", Json{{"item", {{"name", "x"}}}}), nullptr);
  EXPECT_EQ(request("callHierarchy/outgoingCalls", Json{{"item", 7}}), nullptr);
  // A word without a signature gets empty contents; a negative or oversized position is none.
  EXPECT_EQ(request("textDocument/hover", at(uri, 0, 0)), (Json{{"contents", ""}}));
  Json negative = at(uri, 0, 0);
  negative["position"]["character"] = -1;
  EXPECT_EQ(request("textDocument/hover", negative), nullptr);
  negative["position"]["character"] = 1ull << 40;
  EXPECT_EQ(request("textDocument/hover", negative), nullptr);
}

TEST_F(Requests, DocumentLinksStayInsideTheirRoots) {
  analyzer_.project_root = project_;
  analyzer_.dependencies["dep"] = "1.0.0";
  analyzer_.dependencies["@acme/tools"] = "2.0.0";
  analyzer_.dependencies["bad"] = "../../outside";
  write_file(project_ / "src/util/math.orm", "");
  write_file(project_ / "src/util/math.bri", "");
  write_file(project_ / "lib.bri", "");
  write_file(library_ / "dep/1.0.0/src/a.orm", "");
  write_file(library_ / "@acme/tools/2.0.0/src/fmt.bri", "");
  // Files that the refused imports below would reach.
  write_file(scratch_.path() / "secret.orm", "");
  write_file(scratch_.path() / "outside/src/x.orm", "");

  const std::string uri = file_uri(project_ / "main.orm");
  const std::string secret = (scratch_.path() / "secret").string();
  open(uri,
       "import \"util/math\"; import(\"lib\")\n"
       "import [\"dep/a\"]\n"
       "import \"@acme/tools/fmt\" import \"@acme/tools\"\n"
       "import \"../secret\"\n"
       "import \"" + secret + "\"\n"
       "import \"util/../../../secret\"\n"
       "import \"bad/x\"\n"
       "import \"missing\"\n");
  auto link = [](uint32_t line, uint32_t start, uint32_t end, const stdfs::path& file) {
    return Json{{"range", range_of(line, start, end)}, {"target", file_uri(file)}};
  };
  EXPECT_EQ(request("textDocument/documentLink", document(uri)),
            Json::array({link(0, 8, 17, project_ / "src/util/math.orm"),
                          link(0, 28, 31, project_ / "lib.bri"),
                          link(1, 9, 14, library_ / "dep/1.0.0/src/a.orm"),
                          link(2, 8, 23, library_ / "@acme/tools/2.0.0/src/fmt.bri")}));
}

TEST_F(Requests, ImportCompletionOffersProjectAndDependencyModules) {
  analyzer_.project_root = project_;
  analyzer_.dependencies["x"] = "1.0.0";
  analyzer_.dependencies["bad"] = "../outside";
  write_file(project_ / "src/util/math.orm", "");
  write_file(project_ / "lib.bri", "");
  write_file(project_ / "main.orm", "");
  write_file(library_ / "x/1.0.0/src/a.orm", "");
  write_file(library_ / "outside/src/leak.orm", "");
  const std::string uri = file_uri(project_ / "main.orm");
  open(uri, "m: import(\"\")\nn: import \"a\"\n");

  auto item = [](std::string_view label) { return Json{{"label", label}, {"kind", 17}}; };
  const Json expected = Json::array({item("lib"), item("util/math"), item("x/a")});
  EXPECT_EQ(request("textDocument/completion", at(uri, 0, 11)), expected);
  EXPECT_EQ(request("textDocument/completion", at(uri, 1, 11)), expected);
  // Before the quote there is no import context, and no word either.
  EXPECT_EQ(request("textDocument/completion", at(uri, 0, 10)), nullptr);
  // The brisel opener, with white space before the cursor.
  const std::string bri = file_uri(project_ / "other.bri");
  open(bri, "m: import[\"  \"]\n");
  EXPECT_EQ(request("textDocument/completion", at(bri, 0, 13)),
            Json::array({item("lib"), item("main"), item("util/math"), item("x/a")}));
}

TEST_F(Requests, NameCompletion) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "cosine: function(coef) { coef }\nco\nm\n");
  open("file:///p/b.bri", "corr2: 1\n");
  const Json items = request("textDocument/completion", at(uri, 1, 2));
  ASSERT_TRUE(items.is_array());
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0], (Json{{"label", "cosine"}, {"kind", 3}}));
  EXPECT_EQ(items[1], (Json{{"label", "corr2"}, {"kind", 6}}));
  std::vector<std::string> builtins;
  for (size_t i = 2; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["kind"], 3);
    builtins.push_back(items[i]["label"].get<std::string>());
  }
  std::sort(builtins.begin(), builtins.end());
  EXPECT_EQ(builtins, (std::vector<std::string>{"col", "collect", "cols", "concat", "console",
                                                "corr", "cos", "cosh", "cot", "count", "cov0",
                                                "cov1"}));
  // Inside the function only its own names, then the others and the built-ins.
  EXPECT_EQ(request("textDocument/completion", at(uri, 0, 29))[0],
            (Json{{"label", "coef"}, {"kind", 6}}));
  // One letter is not enough; character 0 has no word before it.
  EXPECT_EQ(request("textDocument/completion", at(uri, 2, 1)), nullptr);
  EXPECT_EQ(request("textDocument/completion", at(uri, 1, 0)), nullptr);
}

TEST_F(Requests, FormattingReplacesTheWholeText) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "x:1\ny:  2 // two\n");
  EXPECT_EQ(request("textDocument/formatting", document(uri)),
            Json::array({Json{{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                         {"end", {{"line", 2}, {"character", 0}}}}},
                              {"newText", "x: 1;\ny: 2; // two\n"}}}));
  // The syntax follows the URI: brisel for any name not ending in ".orm".
  const std::string bri = "file:///p/a.ORM";
  open(bri, "f: {[a;b] a+b};\nf[1;2]");
  EXPECT_EQ(request("textDocument/formatting", document(bri)),
            Json::array({Json{{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                         {"end", {{"line", 1}, {"character", 6}}}}},
                              {"newText", "f: {[a; b] a + b };\nf[1; 2];\n"}}}));
  EXPECT_TRUE(notifications_.empty());
  EXPECT_EQ(request("textDocument/formatting", document("file:///p/never.orm")), nullptr);
}

Json warning(std::string_view message) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "window/logMessage"},
              {"params", {{"type", 2}, {"message", message}}}};
}

TEST_F(Requests, FormattingThatFailsWarnsAndAnswersNull) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "x: (\n");
  EXPECT_EQ(request("textDocument/formatting", document(uri)), nullptr);
  ASSERT_EQ(notifications_.size(), 1u);
  const std::string message = notifications_[0]["params"]["message"];
  EXPECT_TRUE(message.starts_with("Failed to format source: ParseExpr(\"found end of input"))
      << message;
  EXPECT_EQ(notifications_[0]["params"]["type"], 2);
}

// The printer leaves out comments inside expressions: such a text is not formatted at all.
TEST_F(Requests, FormattingNeverDropsAComment) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "y: 2 // kept\nf: function(a){a+ /* in */ 1}\n");
  EXPECT_EQ(request("textDocument/formatting", document(uri)), nullptr);
  EXPECT_EQ(notifications_,
            std::vector<Json>{warning(
                "Failed to format source: the comment on line 2 would be lost: /* in */")});
}

// A layout that would pass the output limit (here about 128 MB of indent for a 128 KB text)
// is not sent: null, with a warning.
TEST_F(Requests, FormattingPastTheOutputLimitWarnsAndAnswersNull) {
  const std::string uri = "file:///p/deep.orm";
  std::string deep;
  for (int i = 0; i < 8000; ++i) deep += "f: function() {";
  open(uri, deep + "1" + std::string(8000, '}') + "\n");
  EXPECT_EQ(request("textDocument/formatting", document(uri)), nullptr);
  EXPECT_EQ(notifications_,
            std::vector<Json>{warning("Failed to format source: the formatted text would pass "
                                      "the limit of 67108864 bytes")});
}

// Formatting runs without the lock: a change analysed meanwhile must not be overwritten by an
// edit made for the old text.
TEST_F(Requests, FormattingOfATextChangedMeanwhileAnswersNull) {
  const std::string uri = "file:///p/a.orm";
  open(uri, "x:1\n");
  const std::optional<FormattingSnapshot> snapshot =
      take_formatting_snapshot(context_, DocumentParam{uri, uri});
  ASSERT_TRUE(snapshot.has_value());
  FormattingOutcome outcome = format_snapshot(*snapshot);
  ASSERT_EQ(outcome.formatted, "x: 1;\n");

  open(uri, "x:1\ny:2\n");
  EXPECT_EQ(formatting_edit(context_, *snapshot, *outcome.formatted), nullptr);
  // The same text analysed again is still the text that was formatted.
  open(uri, "x:1\n");
  EXPECT_EQ(formatting_edit(context_, *snapshot, *outcome.formatted),
            Json::array({Json{{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                         {"end", {{"line", 1}, {"character", 0}}}}},
                              {"newText", "x: 1;\n"}}}));
}

}  // namespace
}  // namespace tarn::server

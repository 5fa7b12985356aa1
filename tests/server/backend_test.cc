#include "server/protocol/backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer_dump.h"
#include "common/run_process.h"
#include "server/analysis/analyzer.h"
#include "server/analysis/workspace.h"
#include "server/protocol/rpc.h"

namespace tarn::server {
namespace {

using tarn::testing::ScratchDir;
using tarn::testing::write_whole;

std::vector<std::string> records_of(const std::string& err) {
  static const std::regex header(R"(^\[\S+ (\w+) *\] )");
  std::vector<std::string> records;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) records.push_back(std::regex_replace(line, header, "$1 "));
  return records;
}

// The scan walks with the project's one wildcard walker, which passes over names that are not
// UTF-8 (as `fmt` and `pack` do): such a file is neither analysed nor named in a record.
TEST(Backend, PassesOverNamesThatAreNotUtf8) {
  ScratchDir dir;
  std::filesystem::path root = dir.path() / "w";
  write_whole(root / "caf\xE9.orm", "x: (1 +\n");
  write_whole(root / "b.bri", "y: 1\n");
  Analyzer analyzer = analyzer_new();
  ::testing::internal::CaptureStderr();
  scan_workspace(analyzer, root);
  std::vector<std::string> records = records_of(::testing::internal::GetCapturedStderr());
  std::string shown = root.string();
  EXPECT_EQ(records, (std::vector<std::string>{
                         "INFO analyzing project path: " + shown,
                         "INFO analyzing file: " + shown + "/b.bri",
                     }));
  EXPECT_EQ(analyzer.project_root, root);
  EXPECT_EQ(documents_get(analyzer.documents, "file://" + shown + "/caf%E9.orm"), nullptr);
  EXPECT_NE(documents_get(analyzer.documents, "file://" + shown + "/b.bri"), nullptr);
}

TEST(Backend, DevicesAndPipesAreNotRead) {
  ScratchDir dir;
  std::filesystem::path root = dir.path() / "w";
  write_whole(root / "a.orm", "x: 1\n");
  ASSERT_EQ(::mkfifo((root / "pipe.orm").c_str(), 0600), 0);
  // A device reached through a link lies outside the root, and so is not even looked at.
  std::filesystem::create_symlink("/dev/zero", root / "zero.bri");
  // A manifest that is a pipe would block its read too.
  ASSERT_EQ(::mkfifo((root / "tarn.json").c_str(), 0600), 0);
  Analyzer analyzer = analyzer_new();
  ::testing::internal::CaptureStderr();
  scan_workspace(analyzer, root);
  scan_dependencies(analyzer, root);
  std::string shown = root.string();
  EXPECT_EQ(records_of(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "INFO analyzing project path: " + shown,
                "INFO analyzing file: " + shown + "/a.orm",
                "INFO analyzing file: " + shown + "/pipe.orm",
                "ERROR Failed to read file: " + shown + "/pipe.orm is not a regular file",
                "WARN skipping link to a file outside " + shown + ": " + shown + "/zero.bri",
                "INFO found tarn.json, analyzing dependencies",
            }));
  EXPECT_EQ(analyzer.documents.size(), 2u);
}

TEST(Backend, MissingRootsMatchNothing) {
  ScratchDir dir;
  write_whole(dir.path() / "file.orm", "x: 1\n");
  for (const std::filesystem::path& root : {dir.path() / "missing", dir.path() / "file.orm"}) {
    Analyzer analyzer = analyzer_new();
    ::testing::internal::CaptureStderr();
    scan_workspace(analyzer, root);
    EXPECT_EQ(records_of(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"INFO analyzing project path: " + root.string()});
    EXPECT_EQ(analyzer.project_root, root);
    EXPECT_EQ(analyzer.documents.size(), 1u);
  }
}

TEST(Backend, DependencyFoldersStayInsideTheLibrary) {
  ScratchDir dir;
  std::filesystem::path project = dir.path() / "p";
  std::filesystem::path library = dir.path() / "lib";
  write_whole(project / "tarn.json",
              R"({"dependencies":{"@team/util":"2.1.0","/etc":"1","a":"..","b":"1/../../..","c":"x/..y"}})");
  write_whole(library / "@team/util/2.1.0/src/u.orm", "u: 1\n");
  Analyzer analyzer = analyzer_new();
  analyzer.library_root_override = library;
  ::testing::internal::CaptureStderr();
  scan_dependencies(analyzer, project);
  std::vector<std::string> records = records_of(::testing::internal::GetCapturedStderr());
  std::string lib = library.string();
  EXPECT_EQ(records, (std::vector<std::string>{
                         "INFO found tarn.json, analyzing dependencies",
                         "WARN skipping dependency outside the library: /etc@1",
                         "INFO analyzing dependency: @team/util@2.1.0",
                         "INFO analyzing dep file: " + lib + "/@team/util/2.1.0/src/u.orm",
                         "WARN skipping dependency outside the library: a@..",
                         "WARN skipping dependency outside the library: b@1/../../..",
                         "INFO dependency src not found: " + lib + "/c/x/..y/src",
                     }));
  EXPECT_EQ(analyzer.dependencies.size(), 2u);
  EXPECT_EQ(analyzer.dependencies.at("@team/util"), "2.1.0");
  EXPECT_EQ(analyzer.dependencies.at("c"), "x/..y");
}

TEST(Backend, ManifestsWithoutDependenciesAreSkippedQuietly) {
  const char* manifests[] = {"{", "[]", R"({"dependencies":[1]})", R"({"name":"x"})"};
  for (const char* manifest : manifests) {
    ScratchDir dir;
    write_whole(dir.path() / "tarn.json", manifest);
    Analyzer analyzer = analyzer_new();
    ::testing::internal::CaptureStderr();
    scan_dependencies(analyzer, dir.path());
    EXPECT_EQ(records_of(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"INFO found tarn.json, analyzing dependencies"})
        << manifest;
    EXPECT_TRUE(analyzer.dependencies.empty());
  }
}

// The language a document is opened as picks its syntax, and any other language leaves the
// document as it was; a change takes the syntax from the URI instead.
TEST(Backend, OpenAndChangePickTheSyntax) {
  Analyzer analyzer = analyzer_new();
  ServerContext context;
  context.analyzer = &analyzer;
  HandlerTable handlers = server_handlers();
  auto open = [&](std::string_view uri, std::string_view language, std::string_view text) {
    handlers.notifications.at("textDocument/didOpen")(
        context, Json{{"textDocument", {{"uri", uri}, {"languageId", language}, {"text", text}}}});
  };
  auto change = [&](std::string_view uri, std::string_view text) {
    handlers.notifications.at("textDocument/didChange")(
        context, Json{{"textDocument", {{"uri", uri}}},
                      {"contentChanges", Json::array({Json{{"text", text}}})}});
  };
  auto label = [&](std::string_view uri) {
    const DocumentState* state = documents_get(analyzer.documents, uri);
    return state == nullptr ? std::string("<none>") : signature_of(*state, "f").value().label;
  };
  open("file:///w/a.orm", "orm", "f: function(a) { a }\n");
  open("file:///w/a.orm", "txt", "f: {[b] b}\n");
  open("file:///w/b.txt", "plaintext", "f: {[b] b}\n");
  EXPECT_EQ(label("file:///w/a.orm"), "f(a)");
  EXPECT_EQ(label("file:///w/b.txt"), "<none>");
  EXPECT_EQ(analyzer.documents.size(), 2u);

  open("file:///w/c.bri", "orm", "f: function(a) { a }\n");
  EXPECT_EQ(label("file:///w/c.bri"), "f(a)");
  change("file:///w/b.txt", "f: {[b] b}\n");
  EXPECT_EQ(label("file:///w/b.txt"), "f[b]");
  change("file:///w/d.ORM", "f: {[b] b}\n");
  EXPECT_EQ(label("file:///w/d.ORM"), "f[b]");
}

// Parameters without the members a method needs read as a miss: the diagnostics are an empty
// report, a notification is refused with its reason and changes nothing, and initialize scans
// nothing.
TEST(Backend, MalformedParametersAreMisses) {
  Analyzer analyzer = analyzer_new();
  ServerContext context;
  context.analyzer = &analyzer;
  HandlerTable handlers = server_handlers();
  const Json empty_report = Json{{"kind", "full"}, {"items", Json::array()}};
  const Json document = Json{{"uri", "file:///w/a.orm"}, {"languageId", "orm"}, {"text", "x: 1\n"}};
  // A notification that cannot be handled says why (the server logs it) and changes nothing;
  // an empty list of changes is nothing to do.
  auto handled = [&](const char* method, const Json& params) {
    try {
      handlers.notifications.at(method)(context, params);
      return true;
    } catch (const InvalidParams&) {
      return false;
    }
  };
  const struct {
    Json params;
    bool change_handled = false;
  } cases[] = {
      {Json()},
      {Json::array()},
      {Json{{"textDocument", 3}}},
      {Json{{"textDocument", {{"uri", 3}}}}},
      {Json{{"textDocument", {{"uri", "no scheme"}, {"languageId", "orm"}, {"text", "x: 1\n"}}}}},
      {Json{{"textDocument", {{"uri", "file:///w/a.orm"}, {"languageId", "orm"}}}}},
      {Json{{"textDocument", {{"uri", "file:///w/a.orm"}}}, {"contentChanges", {{"text", 1}}}}},
      {Json{{"textDocument", {{"uri", "file:///w/a.orm"}}}, {"contentChanges", Json::array({1})}}},
      {Json{{"textDocument", {{"uri", "file:///w/a.orm"}}}, {"contentChanges", Json::array()}},
       true},
  };
  for (const auto& [params, change_handled] : cases) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(handlers.requests.at("textDocument/diagnostic")(context, params), empty_report);
    EXPECT_FALSE(handled("textDocument/didOpen", params));
    EXPECT_EQ(handled("textDocument/didChange", params), change_handled);
    EXPECT_EQ(analyzer.documents.size(), 1u);
  }
  handlers.notifications.at("textDocument/didOpen")(context, Json{{"textDocument", document}});
  EXPECT_EQ(analyzer.documents.size(), 2u);

  // The one refused request: a root that is neither null nor a text is not read as "no root".
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(handlers.requests.at("initialize")(context, Json{{"rootUri", 7}}), InvalidParams);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(analyzer.project_root);
}

// A project and one dependency whose files are scanned by one worker and by many: the records
// come out in the same order and every document gets the same tables and diagnostics, whatever
// order the files finish in. Sources of all sizes, with errors, warnings, unreadable files and
// files the scan passes over between them.
TEST(Backend, ScansOnManyWorkersAsOnOne) {
  const std::string sources[] = {
      "f: function(a, b) {\n  c: a + g(b, );\n  return c;\n  d\n};\nx: f(1, 2)\n",
      "f: {[a; b] c: a + g[b; ]; :c; d};\nx: f[1; 2]\n",
      "x: (1 +\n",
      "if (x > 1) { } else { show(`sym) }\nwhile (x) { }\n.os.getenv(\"HOME\")\n",
      "t: select a, b by c from tbl where d > 1 limit 10;\neach(function(r) { r }, t)\n",
      "$[a; b];\ntry[risky[x; ; 2]]catch[show err];\nz: {[p] {[q] p + q}}\n",
      "x: \"caf\xC3\xA9\";\r\ny: x\r\n// comment\r\n",
      "x: 1 @ 2 ~~ 3\n",
  };
  ScratchDir dir;
  const std::filesystem::path root = dir.path() / "p";
  const std::filesystem::path library = dir.path() / "lib";
  const char* folders[] = {"", "src", "src/util", "test/deep/er"};
  for (size_t i = 0; i < 48; ++i) {
    const std::string& text = sources[i % std::size(sources)];
    // Larger files now and then, so that files finish out of their order.
    std::string repeated;
    for (size_t k = 0; k < (i % 5 == 0 ? 200 : 1); ++k) repeated += text;
    const std::string name = "m" + std::to_string(i) + (i % 3 == 0 ? ".bri" : ".orm");
    write_whole(root / folders[i % std::size(folders)] / name, repeated);
  }
  write_whole(root / "src/bad.orm", "x: \"\xFF\";\n");
  ASSERT_EQ(::mkfifo((root / "src/pipe.bri").c_str(), 0600), 0);
  std::filesystem::create_symlink("/etc/hostname", root / "src/outside.orm");
  write_whole(root / "tarn.json", R"({"dependencies":{"a":"1.0.0","b":"2.0.0","c":"3"}})");
  for (const char* dependency : {"a/1.0.0", "c/3"}) {
    for (size_t i = 0; i < 6; ++i) {
      write_whole(library / dependency / "src" / ("d" + std::to_string(i) + ".orm"), sources[i]);
    }
  }

  struct Scan {
    std::vector<std::string> records;
    std::map<std::string, std::string> documents;  // URI -> its text, diagnostics and tables
  };
  auto scan = [&](size_t workers) {
    Analyzer analyzer = analyzer_new();
    analyzer.library_root_override = library;
    ::testing::internal::CaptureStderr();
    scan_workspace(analyzer, root, workers);
    scan_dependencies(analyzer, root, workers);
    Scan result{records_of(::testing::internal::GetCapturedStderr()), {}};
    for (const auto& [uri, state] : analyzer.documents) {
      result.documents[uri] = std::string(state.source_text()) + "\n--\n" +
                              testing::diagnostics_text(state) + "--\n" +
                              testing::tables_text(state);
    }
    return result;
  };
  const Scan one = scan(1);
  ASSERT_EQ(one.documents.size(), 1 + 48 + 1 + 12u);  // the built-ins, the project, bad.orm, the dependencies
  EXPECT_EQ(std::count_if(one.records.begin(), one.records.end(),
                          [](const std::string& r) { return r.starts_with("ERROR"); }),
            2);
  for (int run = 0; run < 3; ++run) {
    const Scan many = scan(8);
    EXPECT_EQ(many.records, one.records);
    ASSERT_EQ(many.documents.size(), one.documents.size());
    for (const auto& [uri, text] : one.documents) {
      EXPECT_EQ(many.documents.at(uri), text) << uri;
    }
  }
}

// Under a limit on the address space, a file too large to analyse even alone is skipped with a
// warning, on many workers as on one, and the scan goes on with the files after it.
TEST(Backend, AFileTooLargeForTheMemoryIsSkipped) {
  ScratchDir dir;
  const std::filesystem::path root = dir.path() / "w";
  write_whole(root / "a.orm", "x: 1\n");
  std::string huge;
  while (huge.size() < (size_t{40} << 20)) huge += "f: function(a, b) { c: a + b * 2; return c };\n";
  write_whole(root / "b.orm", huge);
  huge.clear();
  huge.shrink_to_fit();
  write_whole(root / "c.orm", "y: 2\n");
  const std::string shown = root.string();
  for (const size_t workers : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(workers);
    tarn::testing::RunResult run = tarn::testing::run_forked(
        [&] {
          if (!tarn::testing::limit_address_space(size_t{300} << 20)) return 2;
          Analyzer analyzer = analyzer_new();
          scan_workspace(analyzer, root, workers);
          for (const auto& [uri, state] : analyzer.documents) std::printf("%s\n", uri.c_str());
          return 0;
        },
        {});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(records_of(run.err), (std::vector<std::string>{
                                       "INFO analyzing project path: " + shown,
                                       "INFO analyzing file: " + shown + "/a.orm",
                                       "INFO analyzing file: " + shown + "/b.orm",
                                       "WARN skipping file, not enough memory to analyze it: " + shown + "/b.orm",
                                       "INFO analyzing file: " + shown + "/c.orm",
                                   }));
    EXPECT_NE(run.out.find("file://" + shown + "/c.orm\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("/b.orm"), std::string::npos) << run.out;
  }
}

TEST(Backend, RootsThatAreNotLocalFilesAreNotScanned) {
  Analyzer analyzer = analyzer_new();
  ServerContext context;
  context.analyzer = &analyzer;
  std::vector<std::string> sent;
  context.send_notification = [&sent](const Json& message) { sent.push_back(dump_json(message)); };
  HandlerTable handlers = server_handlers();
  // The reply of an initialize without a root: the capabilities and nothing else.
  const Json plain = handlers.requests.at("initialize")(context, Json::object());
  ASSERT_TRUE(plain.at("capabilities").is_object());
  for (const char* uri : {"https://example.invalid/w", "file://elsewhere/w", "not a uri"}) {
    sent.clear();
    ::testing::internal::CaptureStderr();
    Json result = handlers.requests.at("initialize")(context, Json::object({{"rootUri", uri}}));
    EXPECT_EQ(records_of(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{std::string("ERROR cannot analyze project: ") + uri +
                                       " is not a local file URI"});
    EXPECT_EQ(result, plain);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(analyzer.project_root);
  }
}

}  // namespace
}  // namespace tarn::server

/*
 * Runs documents through analyzer_parse and analyze_file, each time on a fresh Analyzer, and
 * compares the resulting DocumentState with the text forms from analyzer_dump.h or with is_empty.
 * The cases cover diagnostics from the lexer, parser and walker, position lookup across comments
 * and CR LF breaks, replacement of an earlier analysis, very deep trees, and file reads that fail.
 * Further tests check how library_root picks between TARNPATH, HOME and the analyzer's override.
 * The JSON encoders are checked for member order and for handling invalid UTF-8.
 */
#include "server/analysis/analyzer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer_dump.h"
#include "server/position_oracle.h"
#include "server/analysis/workspace.h"
#include "server/protocol/encode.h"

namespace tarn::server {
namespace {

using testing::diagnostics_text;
using testing::tables_text;

// The extension picks the syntax through syntax_for_file_name.
constexpr std::string_view kOrm = "file:///w/a.orm";
constexpr std::string_view kBri = "file:///w/a.bri";

// Parses the text under the URI's syntax and returns that URI's stored state.
const DocumentState& analyze(Analyzer& analyzer, std::string_view uri, std::string text) {
  analyzer_parse(analyzer, uri, syntax::syntax_for_file_name(uri), std::move(text));
  return *documents_get(analyzer.documents, uri);
}

// Checks every table, so a pass shows that nothing of an earlier analysis survived.
bool is_empty(const DocumentState& state) {
  return state.diagnostics.empty() && state.source_text().empty() && state.positions.empty() &&
         state.semantic_tokens.empty() && state.names.size() == 0 && state.definitions.empty() &&
         state.function_ranges.empty() && state.lambda_ranges.empty() &&
         state.signatures.empty() && state.signature_parameters.empty() &&
         state.signature_labels.empty() && state.calls.empty() &&
         state.references.empty() && state.reference_spans.empty() && state.call_graph.empty() &&
         state.name_rows.empty();
}

TEST(AnalyzerParse, Diagnostics) {
  struct Case {
    const char* name;
    std::string_view uri;
    std::string text;
    const char* expected;
  };
  // Each case holds the diagnostics text expected for one input. For example, the unclosed string
  // gives a zero-width error at the start of the next line.
  const Case cases[] = {
      {"lexer error only: the walk still runs", kBri, "x: 1 \\ 2\n",
       "0:5-0:6 - Unrecognized token\n"},
      {"a parse error replaces the lexer errors", kBri, "x: 1 \\ 2 +;\n",
       "0:10-0:11 - found 'Punc';'' expected 'Op'$'', call, function, bracket, dataframe, "
       "matrix, dictionary, list, literal, identifier, inline_expr, or arguments\n"},
      {"parse error", kOrm, "x: 1;\ny: 2 +;\n",
       "1:6-1:7 - found 'Punc';'' expected operand, or arguments\n"},
      {"CR LF breaks and characters, not bytes", kOrm, "x: \"\xC3\xA9\xC3\xA9\";\r\ny: 2 +;\r\n",
       "1:6-1:7 - found 'Punc';'' expected operand, or arguments\n"},
      {"unclosed string", kOrm, "x: \"abc\n", "1:0-1:0 - Unrecognized token\n"},
      {"validation error with a tree, then the walker's warnings", kOrm,
       "c(): 2;\nf: function(a) { 1 }\n",
       "0:1-0:3 - required at least one index for indices assignment\n"
       "1:12-1:13 2 Unused variable\n"},
      {"correct text", kOrm, "x: 1;\n// note\n/* block */ y: x;\n", ""},
  };
  // A fresh analyzer per case keeps one case's state out of the next.
  for (const Case& c : cases) {
    Analyzer analyzer = analyzer_new();
    EXPECT_EQ(diagnostics_text(analyze(analyzer, c.uri, c.text)), c.expected) << c.name;
  }
}

TEST(AnalyzerParse, StoresTextIndexAndTables) {
  Analyzer analyzer = analyzer_new();
  const DocumentState& state = analyze(analyzer, kOrm, "x: 1;\n// note\n/* b */ y: x;\n");
  EXPECT_EQ(state.source_text(), "x: 1;\n// note\n/* b */ y: x;\n");
  // Comments are token boundaries too.
  EXPECT_EQ(boundary_position(state.positions, 6), (LinePosition{1, 0}));
  EXPECT_EQ(boundary_position(state.positions, 14), (LinePosition{2, 0}));
  EXPECT_EQ(boundary_position(state.positions, 28), (LinePosition{3, 0}));
  EXPECT_EQ(tables_text(state),
            "def x 16 0:0-0:1\n"
            "def y 13 2:8-2:9\n"
            "ref x [] 0:0-0:1 2:11-2:12\n"
            "ref y [] 2:8-2:9\n");
}

TEST(AnalyzerParse, BlankAndEmptyTextsLeaveAnEmptyState) {
  // Each of the three texts must leave an empty state.
  for (const char* text : {"", "  \n\t\r\n", "\xC2\xA0\xE3\x80\x80\n"}) {
    Analyzer analyzer = analyzer_new();
    EXPECT_TRUE(is_empty(analyze(analyzer, kOrm, text))) << text;
  }
}

TEST(AnalyzerParse, ASecondAnalysisReplacesTheFirst) {
  Analyzer analyzer = analyzer_new();
  analyze(analyzer, kOrm, "f: function(a) { a };\n");
  const DocumentState& state = analyze(analyzer, kOrm, "g: 2;\n");
  // The same URI counts once however often it is analyzed.
  EXPECT_EQ(analyzer.documents.size(), 2u);
  EXPECT_EQ(tables_text(state), "def g 16 0:0-0:1\nref g [] 0:0-0:1\n");
  // A text that does not parse keeps nothing of the earlier analysis but its own errors.
  const DocumentState& broken = analyze(analyzer, kOrm, "g: 2 +;\n");
  EXPECT_TRUE(broken.definitions.empty());
  EXPECT_EQ(broken.diagnostics.size(), 1u);
  EXPECT_EQ(broken.source_text(), "g: 2 +;\n");
}

TEST(AnalyzerParse, TheSystemDocumentIsReplacedLikeAnyOther) {
  Analyzer analyzer = analyzer_new();
  analyze(analyzer, kSystemUri, "x: 1\n");
  // After replacement the system document's signatures come only from the new text, which defines
  // none.
  EXPECT_TRUE(documents_get(analyzer.documents, kSystemUri)->signatures.empty());
}

TEST(AnalyzerParse, DeepTreesAreWalkedWithoutRecursion) {
  // Deep enough that a recursive walk would risk exhausting the stack.
  constexpr size_t kLevels = 100000;
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  {
    Analyzer analyzer = analyzer_new();
    // "x: x: ... 1" chains assignments, so every x, kLevels of them, is a reference in the top
    // scope.
    const DocumentState& state = analyze(analyzer, kOrm, repeat("x: ", kLevels) + "1\n");
    EXPECT_TRUE(state.diagnostics.empty());
    EXPECT_EQ(references_get(state, "x", "").size(), kLevels);
  }
  {
    Analyzer analyzer = analyzer_new();
    // In Brisel, "f f ... x" nests applications, so every f is a reference.
    const DocumentState& state = analyze(analyzer, kBri, repeat("f ", kLevels) + "x\n");
    EXPECT_TRUE(state.diagnostics.empty());
    EXPECT_EQ(references_get(state, "f", "").size(), kLevels);
  }
  {
    constexpr size_t kFunctions = 10000;
    Analyzer analyzer = analyzer_new();
    const DocumentState& state = analyze(
        analyzer, kOrm, repeat("f: function(a) {", kFunctions) + "a" + repeat("}", kFunctions));
    // Every level but the innermost leaves its parameter and its local f unused.
    EXPECT_EQ(state.diagnostics.size(), 2 * (kFunctions - 1));
    // With 10000 functions this means 19998 diagnostics, and 10001 references to "a" in scope "f".
    EXPECT_EQ(references_get(state, "a", "f").size(), kFunctions + 1);
    EXPECT_EQ(state.semantic_tokens.size(), kFunctions + 1);
  }
}

// The folder is named after the process id and removed in TearDown.
class AnalyzeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-analyze-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    // Binary mode writes the bytes exactly as given, with no newline translation.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(AnalyzeFile, ReadsTheFile) {
  Analyzer analyzer = analyzer_new();
  const auto path = write("a.bri", "f: {[a] a}\n");
  // analyze_file takes the syntax as an argument instead of deriving it from the URI.
  analyze_file(analyzer, "file:///w/a.bri", syntax::Syntax::Brisel, path);
  const DocumentState& state = *documents_get(analyzer.documents, "file:///w/a.bri");
  EXPECT_EQ(state.source_text(), "f: {[a] a}\n");
  // The Brisel signature label uses brackets: "f[a]".
  EXPECT_EQ(signature_of(state, "f").value().label, "f[a]");
}

TEST_F(AnalyzeFile, FailuresLeaveAnEmptyState) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string log;
  };
  // A missing file and a path through a file log nothing, while a folder and a file that is not
  // UTF-8 log the reason.
  const Case cases[] = {
      {"missing file", dir_ / "missing.orm", ""},
      {"a path through a file", write("plain", "x") / "a.orm", ""},
      {"a folder", dir_, "Failed to read file: Is a directory (os error 21)"},
      {"not UTF-8", write("bad.orm", "x: \"\xFF\";\n"),
       "Failed to read file: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Analyzer analyzer = analyzer_new();
    // An earlier analysis is stored first, so each failure must clear it.
    analyze(analyzer, kOrm, "x: 1;\n");
    ::testing::internal::CaptureStderr();
    analyze_file(analyzer, kOrm, syntax::Syntax::Ormel, c.path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr(c.log)) << c.name;
    }
    EXPECT_TRUE(is_empty(*documents_get(analyzer.documents, kOrm))) << c.name;
  }
}

// TARNPATH wins, without it HOME/tarn is used, and the analyzer's override wins over both. The
// test saves and restores both variables.
TEST(LibraryRoot, FromTheEnvironment) {
  const char* saved_path = std::getenv("TARNPATH");
  const char* saved_home = std::getenv("HOME");
  const std::string old_path = saved_path ? saved_path : "";
  const std::string old_home = saved_home ? saved_home : "";
  ::setenv("TARNPATH", "/opt/lib", 1);
  EXPECT_EQ(library_root(), std::filesystem::path("/opt/lib"));
  ::unsetenv("TARNPATH");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(library_root(), std::filesystem::path("/home/u/tarn"));
  Analyzer analyzer = analyzer_new();
  analyzer.library_root_override = "/elsewhere";
  EXPECT_EQ(library_root(analyzer), std::filesystem::path("/elsewhere"));
  if (saved_path) ::setenv("TARNPATH", old_path.c_str(), 1);
  if (saved_home) ::setenv("HOME", old_home.c_str(), 1); else ::unsetenv("HOME");
}

TEST(AnalyzerJson, MembersInProtocolOrder) {
  // A severity of nullopt leaves the "severity" member out entirely.
  const Diagnostic lexer{{{0, 1}, {0, 2}}, std::nullopt, "Unrecognized token"};
  EXPECT_EQ(diagnostic_json(lexer).dump(),
            R"({"range":{"start":{"line":0,"character":1},"end":{"line":0,"character":2}},)"
            R"("message":"Unrecognized token"})");
  const Diagnostic warning{{{1, 0}, {1, 3}}, Severity::Warning, "Unused variable"};
  EXPECT_EQ(diagnostic_json(warning).dump(),
            R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":3}},)"
            R"("severity":2,"message":"Unused variable"})");
  // The container is written as "containerName", after the location.
  const SymbolDefinition symbol{"a", SymbolKind::Variable, {"file:///w/a.orm", {{0, 1}, {0, 2}}}, "f"};
  EXPECT_EQ(symbol_information_json(symbol).dump(),
            R"({"name":"a","kind":13,"location":{"uri":"file:///w/a.orm","range":)"
            R"({"start":{"line":0,"character":1},"end":{"line":0,"character":2}}},)"
            R"("containerName":"f"})");
  const FunctionSignature signature{"f(a, b)", {{"a"}, {"b"}}};
  EXPECT_EQ(signature_information_json(signature).dump(),
            R"j({"label":"f(a, b)","parameters":[{"label":"a"},{"label":"b"}]})j");
  // Tokens are flattened to five integers each, in order.
  EXPECT_EQ(semantic_tokens_data_json({{0, 3, 1, 0, 0}, {2, 1, 4, 0, 0}}).dump(),
            "[0,3,1,0,0,2,1,4,0,0]");
}

TEST(AnalyzerJson, InvalidUtf8IsReplaced) {
  // dump() of nlohmann::json throws on invalid UTF-8 by default, so location_json must replace the
  // bad byte before dump is called.
  const Location location{"file:///w/\xFF.orm", {}};
  std::string dumped;
  EXPECT_NO_THROW(dumped = location_json(location).dump());
  EXPECT_THAT(dumped, ::testing::HasSubstr("file:///w/\xEF\xBF\xBD.orm"));
}

}  // namespace
}  // namespace tarn::server

/*
 * Tests the lookups an analyzer answers over its parsed documents: references to a name, the
 * function scope of a position, definitions, workspace symbols, signatures, call edges and
 * completion candidates. The helper analyzed parses each document with the syntax chosen from its
 * file name. It fails the test on any diagnostic that is not a warning, so every case starts from
 * a clean parse. Documents ending in .orm are ormel and those ending in .bri are brisel, as the
 * case names show. Ranges are built on one line, and their end column is exclusive: a one-letter
 * name at column 12 is range(0, 12, 13).
 */
#include "server/analysis/lookups.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/analysis/analyzer.h"

namespace tarn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Two documents, one of each syntax by extension, for the lookups that span documents.
constexpr std::string_view kMain = "file:///p/main.orm";
constexpr std::string_view kOther = "file:///p/other.bri";

Range range(uint32_t line, uint32_t start, uint32_t end) {
  return Range{{line, start}, {line, end}};
}

Analyzer analyzed(std::initializer_list<std::pair<std::string_view, std::string_view>> documents) {
  Analyzer analyzer = analyzer_new();
  for (const auto& [uri, text] : documents) {
    // The syntax comes from the uri's extension, so the same helper serves ormel and brisel cases.
    analyzer_parse(analyzer, uri, syntax::syntax_for_file_name(uri), std::string(text));
    const DocumentState* state = documents_get(analyzer.documents, uri);
    // A document left without state records a failure and is skipped rather than dereferenced.
    if (state == nullptr) {
      ADD_FAILURE() << "no state for " << uri;
      continue;
    }
    for (const Diagnostic& d : state->diagnostics) {
      EXPECT_EQ(d.severity, Severity::Warning) << text << ": " << d.message;
    }
  }
  return analyzer;
}

std::vector<std::string> names_of(const std::vector<SymbolDefinition>& definitions) {
  std::vector<std::string> names;
  // Keeps only the names, in the order returned, for checks that ignore location and kind.
  for (const SymbolDefinition& d : definitions) names.push_back(d.name);
  return names;
}

// Two functions with a parameter of the same name: each use belongs to its own function.
TEST(Lookups, ReferencesStayInTheirFunctionInBothSyntaxes) {
  struct Case {
    std::string_view uri;
    std::string_view text;
    std::vector<Range> in_f;  // the references of `a` at the first use inside f
    std::vector<Range> top;   // the references of `x` at top level
  };
  const Case cases[] = {
      {"file:///p/a.orm", "f: function(a) { a + x }\ng: function(a) { a }\nx: 1\ny: x\n",
       {range(0, 12, 13), range(0, 17, 18)},
       {range(2, 0, 1), range(3, 3, 4)}},
      {"file:///p/a.bri", "f: {[a] a + x};\ng: {[a] a};\nx: 1;\ny: x\n",
       {range(0, 5, 6), range(0, 8, 9)},
       {range(2, 0, 1), range(3, 3, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Analyzer analyzer = analyzed({{c.uri, c.text}});
    // in_f[1] is the use of a in f's body: column 17 in the ormel text, 8 in the brisel one. From
    // there the scope must be f, and the references must be f's own parameter and use, never g's
    // a.
    const Range use = c.in_f[1];
    EXPECT_EQ(scope_at_position(analyzer, c.uri, use.start.line, use.start.column), "f");
    std::vector<Range> found;
    for (const Location& l : find_references(analyzer, c.uri, use.start.line, use.start.column)) {
      EXPECT_EQ(l.uri, c.uri);
      found.push_back(l.range);
    }
    EXPECT_EQ(found, c.in_f);

    // x is used inside f too, but under f's scope: top-level lookups see only the top level.
    found.clear();
    for (const Location& l : find_references(analyzer, c.uri, 3, 3)) found.push_back(l.range);
    EXPECT_EQ(found, c.top);
    // A top-level position has no scope: nullopt, not an empty name.
    EXPECT_EQ(scope_at_position(analyzer, c.uri, 3, 3), std::nullopt);
  }
}

// Which function a position lies in, and so which references it finds. A function range on
// one line holds only the positions between its ends; a longer one holds the rest of its first
// line, the lines between and its last line up to its end.
TEST(Lookups, ScopeOfAPositionAndItsReferences) {
  struct Case {
    const char* name;
    std::string_view uri;
    std::string_view text;
    uint32_t line;
    uint32_t character;
    std::optional<std::string> scope;
    std::vector<Range> references;
  };
  const Case cases[] = {
      {"the name of a one-line ormel function", "file:///p/a.orm",
       "f: function(a, b) { a }\nf(1, 2)\n", 0, 0, std::nullopt,
       {range(0, 0, 1), range(1, 0, 1)}},
      {"the name of a one-line brisel function", "file:///p/a.bri", "f: {[a; b] a};\nf[1; 2]\n",
       0, 0, std::nullopt, {range(0, 0, 1), range(1, 0, 1)}},
      {"a use inside a one-line function", "file:///p/a.orm", "f: function(a, b) { a }\n", 0,
       20, "f", {range(0, 12, 13), range(0, 20, 21)}},
      {"the second of two functions on one line", "file:///p/a.bri", "f: {[a] a}; g: {[a] a}\n",
       0, 20, "g", {range(0, 17, 18), range(0, 20, 21)}},
      // Only the parameters of a literal outside any function are looked up inside it; every
      // other reply treats it as top level.
      {"a parameter of a top-level lambda, from its use", "file:///p/a.orm",
       "map(function(x) { x }, y)\n", 0, 18, std::nullopt, {range(0, 13, 14), range(0, 18, 19)}},
      {"a parameter of a top-level lambda, from its definition", "file:///p/a.bri",
       "each[{[x] x}; y]\n", 0, 7, std::nullopt, {range(0, 7, 8), range(0, 10, 11)}},
      {"a top-level name used inside a top-level lambda", "file:///p/a.orm",
       "h: 1;\nmap(function(x) { h }, y)\n", 1, 18, std::nullopt, {range(0, 0, 1)}},
      {"the call around a top-level lambda", "file:///p/a.orm", "map(function(x) { x }, y)\n",
       0, 23, std::nullopt, {range(0, 23, 24)}},
      {"before a multi-line function on its first line", "file:///p/a.orm",
       "f: function(a) {\n  a\n}\nf(1)\n", 0, 0, std::nullopt,
       {range(0, 0, 1), range(3, 0, 1)}},
      {"inside a multi-line function", "file:///p/a.orm", "f: function(a) {\n  a\n}\n", 1, 2,
       "f", {range(0, 12, 13), range(1, 2, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analyzer analyzer = analyzed({{c.uri, c.text}});
    // Each case gives the expected scope and the references in the order find_references returns
    // them.
    EXPECT_EQ(scope_at_position(analyzer, c.uri, c.line, c.character), c.scope);
    std::vector<Range> found;
    for (const Location& l : find_references(analyzer, c.uri, c.line, c.character)) {
      found.push_back(l.range);
    }
    EXPECT_EQ(found, c.references);
  }
  // The ends of a range belong to it, on one line and on several.
  const Analyzer analyzer =
      analyzed({{kMain, "f: function(a) { a }\ng: function(b) {\n  b\n}\n"}});
  const std::pair<LinePosition, std::optional<std::string>> positions[] = {
      {{0, 2}, std::nullopt}, {{0, 3}, "f"}, {{0, 20}, "f"}, {{0, 21}, std::nullopt},
      {{1, 2}, std::nullopt}, {{1, 3}, "g"}, {{1, 30}, "g"}, {{3, 1}, "g"},
      {{3, 2}, std::nullopt},
  };
  for (const auto& [at, scope] : positions) {
    EXPECT_EQ(scope_at_position(analyzer, kMain, at.line, at.column), scope)
        << at.line << ":" << at.column;
  }
}

TEST(Lookups, MissesGiveNothing) {
  // Each miss gives an empty result or nullopt, not an error. The misses are a column between
  // tokens, the operator, a line past the text, an unknown document and an unknown name. The last
  // is references to x in scope f, which this document does not define.
  const Analyzer analyzer = analyzed({{kMain, "x: 1 + 2\n"}});
  EXPECT_TRUE(find_references(analyzer, kMain, 0, 1).empty());    // between tokens
  EXPECT_TRUE(find_references(analyzer, kMain, 0, 5).empty());    // the operator
  EXPECT_TRUE(find_references(analyzer, kMain, 9, 0).empty());    // past the text
  EXPECT_TRUE(find_references(analyzer, "file:///p/unknown.orm", 0, 0).empty());
  EXPECT_EQ(scope_at_position(analyzer, "file:///p/unknown.orm", 0, 0), std::nullopt);
  EXPECT_TRUE(find_definitions(analyzer, "nothing", std::nullopt).empty());
  EXPECT_TRUE(references_get(*documents_get(analyzer.documents, kMain), "x", "f").empty());
}

TEST(Lookups, DottedNamesAreFoundInEveryDocument) {
  const Analyzer analyzer = analyzed({
      {kMain, "f: function(k) { .os.getenv(k) }\n"},
      {kOther, ".os.getenv[`HOME]\n"},
  });
  // Column 17 is the start of .os.getenv inside f. The dotted name's references still come from
  // both documents, whatever the scope.
  std::vector<Location> found = find_references(analyzer, kMain, 0, 17);
  // Sorting by uri keeps the check independent of the order in which documents are visited.
  std::sort(found.begin(), found.end(),
            [](const Location& a, const Location& b) { return a.uri < b.uri; });
  EXPECT_THAT(found, ElementsAre(Location{std::string(kMain), range(0, 17, 27)},
                                 Location{std::string(kOther), range(0, 0, 10)}));
}

TEST(Lookups, DefinitionsFilteredByScope) {
  const Analyzer analyzer = analyzed({
      {kMain, "a: 1\nf: function(a) { a }\n"},
      {kOther, "g: {[a] a}\n"},
  });
  const std::vector<SymbolDefinition> in_f = find_definitions(analyzer, "a", "f");
  ASSERT_EQ(in_f.size(), 1u);
  EXPECT_EQ(in_f[0].location, (Location{std::string(kMain), range(1, 12, 13)}));
  EXPECT_EQ(in_f[0].container_name, "f");
  EXPECT_EQ(in_f[0].kind, SymbolKind::Variable);

  // Without a scope (or with the empty one) every document's definition of the name comes back:
  // one per document, the later definition of a document replacing the earlier.
  for (const std::optional<std::string_view> scope :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    std::vector<std::string> containers;
    for (const SymbolDefinition& d : find_definitions(analyzer, "a", scope)) {
      // "<top>" would mark a definition with no container. It never appears, because main's
      // top-level a is replaced by f's later parameter.
      containers.push_back(d.container_name.value_or("<top>"));
    }
    EXPECT_THAT(containers, UnorderedElementsAre("f", "g"));
  }
  const std::vector<SymbolDefinition> f = find_definitions(analyzer, "f", std::nullopt);
  ASSERT_EQ(f.size(), 1u);
  // f is itself defined at top level: kind Function and no container.
  EXPECT_EQ(f[0].kind, SymbolKind::Function);
  EXPECT_EQ(f[0].container_name, std::nullopt);
}

TEST(Lookups, WorkspaceSymbolsBySubstring) {
  // Matching is by substring and is case-sensitive. "ab" finds cab, abc and xaby across both
  // documents but not AB. An empty query matches all four definitions, and an unmatched one gives
  // nothing.
  const Analyzer analyzer = analyzed({{kMain, "cab: 1\nabc: 2\nAB: 3\n"}, {kOther, "xaby: 4\n"}});
  EXPECT_THAT(names_of(filter_workspace_symbols(analyzer, "ab")),
              UnorderedElementsAre("cab", "abc", "xaby"));
  EXPECT_EQ(filter_workspace_symbols(analyzer, "").size(), 4u);
  EXPECT_TRUE(filter_workspace_symbols(analyzer, "zz").empty());
}

TEST(Lookups, SignaturesAndHoverLabelsFromEveryDocument) {
  const Analyzer analyzer = analyzed({
      {kMain, "count: function(x, y) { x + y }\n"},
      {kOther, "count: {[p] p}\n"},
  });
  std::vector<std::string> labels;
  DocumentsCursor cursor = documents_cursor(analyzer);
  // Each call returns the next signature of the name and advances the cursor through the
  // documents, returning nullopt once all are visited. The cursor is reset with documents_cursor
  // before each new walk.
  while (std::optional<FunctionSignature> signature = find_signature(analyzer, "count", cursor)) {
    labels.push_back(signature->label);
  }
  // count is found in both user documents and among the built-ins. Each label follows its syntax:
  // parentheses for ormel, brackets for brisel.
  EXPECT_THAT(labels, UnorderedElementsAre("count(x, y)", "count[p]", "count(collection)"));

  std::vector<FunctionSignature> signatures;
  cursor = documents_cursor(analyzer);
  while (std::optional<FunctionSignature> s = find_signature(analyzer, ".job.list", cursor)) {
    signatures.push_back(*s);
  }
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0].label, ".job.list()");
  // A zero-parameter built-in's single parameter is the empty one, as stored in its signature.
  EXPECT_EQ(signatures[0].parameters, std::vector<ParamInfo>{ParamInfo{""}});

  cursor = documents_cursor(analyzer);
  EXPECT_EQ(find_signature(analyzer, "nothing", cursor), std::nullopt);
}

TEST(Lookups, CallEdgesOfOneCallee) {
  constexpr NameId f = 0, g = 1, h = 2, caller = 3;
  const std::vector<CallEdge> edges = {
      {caller, f, TextSpan{0, 1}}, {caller, g, TextSpan{4, 5}}, {caller, f, TextSpan{9, 10}}};
  std::vector<TextSpan> found;
  size_t cursor = 0;
  while (std::optional<TextSpan> s = call_edge_span_next(edges, f, cursor)) found.push_back(*s);
  EXPECT_THAT(found, ElementsAre(TextSpan{0, 1}, TextSpan{9, 10}));
  cursor = 0;
  EXPECT_EQ(call_edge_span_next(edges, h, cursor), std::nullopt);
}

// Own definitions (top-level ones, those of the scope, or any for a dotted word), then other
// documents', then the built-ins.
TEST(Lookups, CompletionCandidates) {
  const Analyzer analyzer = analyzed({
      {kMain, "zq_a: 1\nf: function(zq_p) { zq_local: zq_p }\n.zq.x: 2\ncosy: 3\n"},
      {kOther, "zq_other: `s\n"},
  });
  using Kind = SymbolKind;
  struct Case {
    const char* word;
    std::optional<std::string_view> scope;
    std::vector<CompletionCandidate> expected;
  };
  // With no scope, main offers zq_a but not f's zq_p or zq_local, then the other document's
  // zq_other. With scope f, only f's local and parameter come from main, and zq_a is left out.
  // Scope g, which main does not define, gives only zq_other. A name bound to a number is Number,
  // while one bound to a symbol or a name is Variable. For "cos", main's cosy comes before the
  // built-ins cos and cosh.
  const Case cases[] = {
      {"zq", std::nullopt, {{"zq_a", Kind::Number}, {"zq_other", Kind::Variable}}},
      {"zq", "f",
       {{"zq_local", Kind::Variable}, {"zq_p", Kind::Variable}, {"zq_other", Kind::Variable}}},
      {"zq", "g", {{"zq_other", Kind::Variable}}},
      // A dotted word offers definitions from any scope.
      {".zq", std::nullopt, {{".zq.x", Kind::Number}}},
      {".zq", "f", {{".zq.x", Kind::Number}}},
      {"cos", std::nullopt,
       {{"cosy", Kind::Number}, {"cos", Kind::Function}, {"cosh", Kind::Function}}},
      {"z", std::nullopt, {}},  // too short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_symbol_completions(analyzer, kMain, c.word, c.scope), c.expected)
        << c.word << " in " << c.scope.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarn::server

#include <string>

#include <gtest/gtest.h>

#include "analyzer_dump.h"
#include "server/analysis/analyzer.h"
#include "server/analysis/walk.h"

namespace tarn::server {
namespace {

using testing::diagnostics_text;
using testing::tables_text;

// One row of a table-driven walk test; the name labels failures through SCOPED_TRACE, and the
// other fields are used or compared verbatim.
struct WalkCase {
  const char* name;
  const char* file;  // ends in .orm or .bri
  const char* text;
  // Expected output of diagnostics_text, one line per diagnostic as start-end range, a number and
  // the message; an empty string means the walk must raise none.
  const char* diagnostics;
  // Expected output of tables_text, listed in plain byte order, which is why "call @16" comes
  // before "call @8" and "def" lines come before "fn", "ref" and "sig". Token tuples are relative:
  // in "f: function(a, b) { a }", a at column 12, b three columns later at 15 and the use of a
  // five later at 20 give (0,12,...) (0,3,...) (0,5,...).
  const char* tables;
};

// Runs one case in a fresh Analyzer, so no documents or definitions carry over from an earlier
// case.
void check(const WalkCase& c) {
  SCOPED_TRACE(c.name);
  Analyzer analyzer = analyzer_new();
  // The URI ends in the case's file name, so syntax_for_file_name sees the .orm or .bri suffix,
  // and the same URI is the key the document is fetched by afterwards.
  const std::string uri = std::string("file:///w/") + c.file;
  analyzer_parse(analyzer, uri, syntax::syntax_for_file_name(uri), c.text);
  const DocumentState& state = *documents_get(analyzer.documents, uri);
  EXPECT_EQ(diagnostics_text(state), c.diagnostics);
  EXPECT_EQ(tables_text(state), c.tables);
  // Beyond the dumps, every diagnostic range must be well formed, its end not before its start;
  // the message is printed to name the offending diagnostic.
  for (const Diagnostic& d : state.diagnostics) {
    EXPECT_FALSE(d.range.end < d.range.start) << d.message;
  }
}

// Parameters and bare-name locals: a name that is bound but never read afterwards draws "Unused
// variable" at its last binding, while names bound at top level are not locals and are never
// warned.
TEST(Walk, FunctionsParametersAndLocals) {
  const WalkCase cases[] = {
      {"ormel function with an unused parameter", "a.orm", "f: function(a, b) { a }\n",
       "0:15-0:16 2 Unused variable\n",
       "def a 13 0:12-0:13 in f\n"
       "def b 13 0:15-0:16 in f\n"
       "def f 12 0:0-0:1\n"
       "fn f 0:3-0:23\n"
       "ref a [f] 0:12-0:13 0:20-0:21\n"
       "ref b [f] 0:15-0:16\n"
       "ref f [] 0:0-0:1\n"
       "sig f f(a, b) 2\n"
       "tokens (0,12,1,0,0) (0,3,1,0,0) (0,5,1,0,0)\n"},
      {"brisel labels use brackets and semicolons", "a.bri", "f: {[a; b] a}\n",
       "0:8-0:9 2 Unused variable\n",
       "def a 13 0:5-0:6 in f\n"
       "def b 13 0:8-0:9 in f\n"
       "def f 12 0:0-0:1\n"
       "fn f 0:3-0:13\n"
       "ref a [f] 0:5-0:6 0:11-0:12\n"
       "ref b [f] 0:8-0:9\n"
       "ref f [] 0:0-0:1\n"
       "sig f f[a; b] 2\n"
       "tokens (0,5,1,0,0) (0,3,1,0,0) (0,3,1,0,0)\n"},
      {"rebinding resets the used flag; an assigned parameter is no longer coloured", "a.orm",
       "f: function(p) {\n  x: 1;\n  x: 2;\n  p: 3;\n  p\n}\n",
       "2:2-2:3 2 Unused variable\n",
       "def f 12 0:0-0:1\n"
       "def p 16 3:2-3:3 in f\n"
       "def x 16 2:2-2:3 in f\n"
       "fn f 0:3-5:1\n"
       "ref f [] 0:0-0:1\n"
       "ref p [f] 0:12-0:13 3:2-3:3 4:2-4:3\n"
       "ref x [f] 1:2-1:3 2:2-2:3\n"
       "sig f f(p) 1\n"
       "tokens (0,12,1,0,0)\n"},
      {"each top-level statement has its own locals; top level has none", "a.orm",
       "f: function(a) { x: 1; a };\nf: function(b) { x: 2; b };\nx: 3;\n",
       "0:17-0:18 2 Unused variable\n"
       "1:17-1:18 2 Unused variable\n",
       "def a 13 0:12-0:13 in f\n"
       "def b 13 1:12-1:13 in f\n"
       "def f 12 1:0-1:1\n"
       "def x 16 2:0-2:1\n"
       "fn f 1:3-1:26\n"
       "ref a [f] 0:12-0:13 0:23-0:24\n"
       "ref b [f] 1:12-1:13 1:23-1:24\n"
       "ref f [] 0:0-0:1 1:0-1:1\n"
       "ref x [] 2:0-2:1\n"
       "ref x [f] 0:17-0:18 1:17-1:18\n"
       "sig f f(b) 1\n"
       "tokens (0,12,1,0,0) (0,11,1,0,0) (1,12,1,0,0) (0,11,1,0,0)\n"},
      {"an inner function neither sees nor marks the outer locals", "a.bri",
       "g: {[a] {[b] a}};\n",
       "0:10-0:11 2 Unused variable\n"
       "0:5-0:6 2 Unused variable\n",
       "def a 13 0:5-0:6 in g\n"
       "def b 13 0:10-0:11 in g\n"
       "def g 12 0:0-0:1\n"
       "fn g 0:3-0:16\n"
       "ref a [g] 0:5-0:6 0:13-0:14\n"
       "ref b [g] 0:10-0:11\n"
       "ref g [] 0:0-0:1\n"
       "sig g g[b] 1\n"
       "tokens (0,5,1,0,0) (0,5,1,0,0)\n"},
      {"unused names are warned in source order, not in the order they were first bound",
       "a.orm", "f: function(a, b) {\n  b: 1;\n  a: 2\n}\n",
       "1:2-1:3 2 Unused variable\n"
       "2:2-2:3 2 Unused variable\n",
       "def a 16 2:2-2:3 in f\n"
       "def b 16 1:2-1:3 in f\n"
       "def f 12 0:0-0:1\n"
       "fn f 0:3-3:1\n"
       "ref a [f] 0:12-0:13 2:2-2:3\n"
       "ref b [f] 0:15-0:16 1:2-1:3\n"
       "ref f [] 0:0-0:1\n"
       "sig f f(a, b) 2\n"
       "tokens (0,12,1,0,0) (0,3,1,0,0)\n"},
      {"a dotted name is a global, never an unused local", "a.orm",
       "f: function(a) { .g.x: a }\n", "",
       "def .g.x 13 0:17-0:21 in f\n"
       "def a 13 0:12-0:13 in f\n"
       "def f 12 0:0-0:1\n"
       "fn f 0:3-0:26\n"
       "ref .g.x [] 0:17-0:21\n"
       "ref a [f] 0:12-0:13 0:23-0:24\n"
       "ref f [] 0:0-0:1\n"
       "sig f f(a) 1\n"
       "tokens (0,12,1,0,0) (0,11,1,0,0)\n"},
      {"literals choose the kind", "a.orm",
       "n: 0n;\nb: true;\ni: 1;\nh: 0x1f;\nf: 1.5;\ns: \"t\";\nd: 2024.01.02;\nv: w;\n", "",
       "def b 17 1:0-1:1\n"
       "def d 13 6:0-6:1\n"
       "def f 16 4:0-4:1\n"
       "def h 16 3:0-3:1\n"
       "def i 16 2:0-2:1\n"
       "def n 21 0:0-0:1\n"
       "def s 15 5:0-5:1\n"
       "def v 13 7:0-7:1\n"
       "ref b [] 1:0-1:1\n"
       "ref d [] 6:0-6:1\n"
       "ref f [] 4:0-4:1\n"
       "ref h [] 3:0-3:1\n"
       "ref i [] 2:0-2:1\n"
       "ref n [] 0:0-0:1\n"
       "ref s [] 5:0-5:1\n"
       "ref v [] 7:0-7:1\n"
       "ref w [] 7:3-7:4\n"},
  };
  // Cases run in order but are independent, because check starts a new analyzer for each.
  for (const WalkCase& c : cases) check(c);
}

// Lambdas, call sites and reference scopes: a lambda at top level gets its own scope named from
// its span (LAMBDA_5_22 for columns 5 to 22), while one inside g is folded into g. Each call adds
// a graph edge from the calling scope to the callee's name and range.
TEST(Walk, LambdasCallsAndReferences) {
  const WalkCase cases[] = {
      {"a lambda is named by its span at top level and by its function inside one", "a.orm",
       "each(function(v) { v }, xs);\ng: function(y) { each(function(v) { v }, y) }\n", "",
       "def g 12 1:0-1:1\n"
       "def v 13 1:31-1:32 in g\n"
       "def y 13 1:12-1:13 in g\n"
       "fn g 1:3-1:45\n"
       "graph __top_level__ -> each@0:0-0:4\n"
       "graph g -> each@1:17-1:21\n"
       "lambda LAMBDA_5_22 0:5-0:22\n"
       "ref each [] 0:0-0:4\n"
       "ref each [g] 1:17-1:21\n"
       "ref g [] 1:0-1:1\n"
       "ref v [LAMBDA_5_22] 0:14-0:15 0:19-0:20\n"
       "ref v [g] 1:31-1:32 1:36-1:37\n"
       "ref xs [] 0:24-0:26\n"
       "ref y [g] 1:12-1:13 1:41-1:42\n"
       "sig LAMBDA_5_22 LAMBDA_5_22(v) 1\n"
       "sig g g(v) 1\n"
       "tokens (0,14,1,0,0) (0,5,1,0,0) (1,12,1,0,0) (0,19,1,0,0) (0,5,1,0,0) (0,5,1,0,0)\n"},
      {"call sites: none with arguments, the list start without, omitted arguments", "a.orm",
       "f(1); g(); h(1, , 2)\n", "",
       "call @16 h 1\n"
       "call @8 g 0\n"
       "graph __top_level__ -> f@0:0-0:1 g@0:6-0:7 h@0:11-0:12\n"
       "ref f [] 0:0-0:1\n"
       "ref g [] 0:6-0:7\n"
       "ref h [] 0:11-0:12\n"},
      {"brisel call sites", "a.bri", "f[1]; g[]; h[1;;2]\n", "",
       "call @15 h 1\n"
       "call @8 g 0\n"
       "graph __top_level__ -> f@0:0-0:1 g@0:6-0:7 h@0:11-0:12\n"
       "ref f [] 0:0-0:1\n"
       "ref g [] 0:6-0:7\n"
       "ref h [] 0:11-0:12\n"},
      {"indexed assignments define nothing and walk neither side", "a.bri",
       "a[i; j]: b\n", "", "ref a [] 0:0-0:1\n"},
      {"symbols are references; joined symbols are not", "a.orm",
       "x: `abc;\ny: `a`b;\n", "",
       "def x 13 0:0-0:1\n"
       "def y 13 1:0-1:1\n"
       "ref abc [] 0:3-0:7\n"
       "ref x [] 0:0-0:1\n"
       "ref y [] 1:0-1:1\n"},
      {"dotted names are referenced under the empty scope", "a.bri",
       "x: .os.getenv[\"HOME\"];\ng: {[] .os.getenv[\"X\"]}\n", "",
       "def g 12 1:0-1:1\n"
       "def x 13 0:0-0:1\n"
       "fn g 1:3-1:23\n"
       "graph __top_level__ -> .os.getenv@0:3-0:13\n"
       "graph g -> .os.getenv@1:7-1:17\n"
       "ref .os.getenv [] 0:3-0:13 1:7-1:17\n"
       "ref g [] 1:0-1:1\n"
       "ref x [] 0:0-0:1\n"
       "sig g g[] 0\n"},
      {"the error name a brisel catch leaves out is no reference", "a.bri",
       "try[f[x]]catch[err]\n", "",
       "graph __top_level__ -> f@0:4-0:5\n"
       "ref err [] 0:15-0:18\n"
       "ref f [] 0:4-0:5\n"
       "ref x [] 0:6-0:7\n"},
      {"an ormel catch name is a reference", "a.orm", "try { f(x) } catch (e) { g(e) }\n", "",
       "graph __top_level__ -> f@0:6-0:7 g@0:25-0:26\n"
       "ref e [] 0:20-0:21 0:27-0:28\n"
       "ref f [] 0:6-0:7\n"
       "ref g [] 0:25-0:26\n"
       "ref x [] 0:8-0:9\n"},
  };
  for (const WalkCase& c : cases) check(c);
}

// Warning diagnostics: code after a return or raise is reported as one unreachable range from the
// first following statement to the end of the last. Empty if and while bodies are reported over
// the whole statement. A brisel $ list with an even count or fewer than three parts is rejected
// with its count.
TEST(Walk, Warnings) {
  const WalkCase cases[] = {
      {"code after a return", "a.orm", "f: function(x) {\n  return x;\n  y: 1;\n  z(y)\n}\n",
       "2:2-3:6 2 Unreachable code\n",
       "def f 12 0:0-0:1\n"
       "def x 13 0:12-0:13 in f\n"
       "fn f 0:3-4:1\n"
       "ref f [] 0:0-0:1\n"
       "ref x [f] 0:12-0:13 1:9-1:10\n"
       "sig f f(x) 1\n"
       "tokens (0,12,1,0,0) (1,9,1,0,0)\n"},
      {"code after a raise", "a.bri", "f: {[x]\n  raise x;\n  y\n  }\n",
       "2:2-2:3 2 Unreachable code\n",
       "def f 12 0:0-0:1\n"
       "def x 13 0:5-0:6 in f\n"
       "fn f 0:3-3:3\n"
       "ref f [] 0:0-0:1\n"
       "ref x [f] 0:5-0:6 1:8-1:9\n"
       "sig f f[x] 1\n"
       "tokens (0,5,1,0,0) (1,8,1,0,0)\n"},
      {"a return before the implicit empty value is not unreachable", "a.orm",
       "f: function(x) {\n  return x;\n}\n", "",
       "def f 12 0:0-0:1\n"
       "def x 13 0:12-0:13 in f\n"
       "fn f 0:3-2:1\n"
       "ref f [] 0:0-0:1\n"
       "ref x [f] 0:12-0:13 1:9-1:10\n"
       "sig f f(x) 1\n"
       "tokens (0,12,1,0,0) (1,9,1,0,0)\n"},
      {"nor before an empty last slot", "a.bri", "f: {[x] :x; }\n", "",
       "def f 12 0:0-0:1\n"
       "def x 13 0:5-0:6 in f\n"
       "fn f 0:3-0:13\n"
       "ref f [] 0:0-0:1\n"
       "ref x [f] 0:5-0:6 0:9-0:10\n"
       "sig f f[x] 1\n"
       "tokens (0,5,1,0,0) (0,4,1,0,0)\n"},
      {"empty if and while bodies", "a.bri", "if[x]; while[x]\n",
       "0:0-0:5 2 Empty block statement, nothing happens if the condition is true\n"
       "0:7-0:15 2 Empty block statement, nothing happens while the condition is true\n",
       "ref x [] 0:3-0:4 0:13-0:14\n"},
      {"empty ormel bodies hold only their implicit nil", "a.orm",
       "if (x) { }\nwhile (x) {}\nif (x) { y; }\nwhile (x) { y }\n",
       "0:0-0:10 2 Empty block statement, nothing happens if the condition is true\n"
       "1:0-1:12 2 Empty block statement, nothing happens while the condition is true\n",
       "ref x [] 0:4-0:5 1:7-1:8 2:4-2:5 3:7-3:8\n"
       "ref y [] 2:9-2:10 3:12-3:13\n"},
      {"the else part is walked after an empty then part", "a.orm",
       "if (x) {} else { y }\n",
       "0:0-0:20 2 Empty block statement, nothing happens if the condition is true\n",
       "ref x [] 0:4-0:5\n"
       "ref y [] 0:17-0:18\n"},
      {"conditional lists need an odd count of at least three", "a.bri",
       "$[a; b]; $[a; b; c; d]; $[a;b;c]\n",
       "0:0-0:7 2 Invalid if else block, requires odd number and at least 3 statements, got 2 "
       "statements\n"
       "0:9-0:22 2 Invalid if else block, requires odd number and at least 3 statements, got 4 "
       "statements\n",
       "ref a [] 0:2-0:3 0:11-0:12 0:26-0:27\n"
       "ref b [] 0:5-0:6 0:14-0:15 0:28-0:29\n"
       "ref c [] 0:17-0:18 0:30-0:31\n"
       "ref d [] 0:20-0:21\n"},
  };
  for (const WalkCase& c : cases) check(c);
}

// The select reads a at column 27 and t at 34, so the tokens are the two parameters and then a and
// t, each column relative to the one before: 27 minus 15 gives 12 and 34 minus 27 gives 7.
TEST(Walk, QueryPartsAreWalkedFromFirstAndTokensComeOutSorted) {
  check({"query", "a.orm", "f: function(a, t) { select a from t }\n", "",
         "def a 13 0:12-0:13 in f\n"
         "def f 12 0:0-0:1\n"
         "def t 13 0:15-0:16 in f\n"
         "fn f 0:3-0:37\n"
         "ref a [f] 0:12-0:13 0:27-0:28\n"
         "ref f [] 0:0-0:1\n"
         "ref t [f] 0:15-0:16 0:34-0:35\n"
         "sig f f(a, t) 2\n"
         "tokens (0,12,1,0,0) (0,3,1,0,0) (0,12,1,0,0) (0,7,1,0,0)\n"});
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// encode_semantic_tokens works in place. It sorts by line and then column, keeping tokens at equal
// positions in their input order. It then rewrites each line as the difference from the previous
// token's line, and each column as the difference from the previous column only when the line is
// unchanged. Here (0,3) comes first; (2,1) keeps column 1 because the line changed; the second
// token at (2,1) becomes (0,0); and (2,5) becomes (0,4), since 5 minus 1 is 4.
TEST(SemanticTokens, SortedStablyThenRelative) {
  std::vector<SemanticToken> tokens = {
      {2, 5, 1, 0, 0}, {0, 3, 2, 0, 0}, {2, 1, 3, 0, 0}, {2, 1, 4, 0, 0}};
  encode_semantic_tokens(tokens);
  EXPECT_EQ(tokens, (std::vector<SemanticToken>{
                        {0, 3, 2, 0, 0}, {2, 1, 3, 0, 0}, {0, 0, 4, 0, 0}, {0, 4, 1, 0, 0}}));
  // An empty list stays empty rather than failing.
  std::vector<SemanticToken> none;
  encode_semantic_tokens(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// Bodies with many names are searched through an index rather than in place: the results
// must not change.
TEST(Walk, FunctionsWithManyNames) {
  std::string params;
  std::string uses;
  for (int i = 0; i < 30; ++i) {
    // The first name gets no leading separator, giving "p0, p1, ..., p29".
    params += (i ? ", p" : "p") + std::to_string(i);
    // Uses stop at p28, so p29 is the only parameter never read and must be the single unused
    // variable.
    if (i < 29) uses += (i ? " + p" : "p") + std::to_string(i);
  }
  const std::string text = "f: function(" + params + ") {\n  p5: 1;\n  " + uses + "\n}\n";
  Analyzer analyzer = analyzer_new();
  analyzer_parse(analyzer, "file:///w/m.orm", syntax::Syntax::Ormel, text);
  const DocumentState& state = *documents_get(analyzer.documents, "file:///w/m.orm");
  // Only p29 is unread; p5's rebinding is read by the sum, so it draws no warning.
  ASSERT_EQ(state.diagnostics.size(), 1u);
  EXPECT_EQ(state.diagnostics[0].message, "Unused variable");
  EXPECT_EQ(text.substr(state.diagnostics[0].range.start.column, 3), "p29");
  // Thirty parameters where they are declared, then every use but that of the reassigned p5.
  EXPECT_EQ(state.semantic_tokens.size(), 30u + 28u);
  // The definition kept for p5 is the later numeric binding, not the parameter, just as assigning
  // a literal changed the kind in the rebinding cases above.
  const Definition* p5 = find_definition(state, "p5");
  ASSERT_NE(p5, nullptr);
  EXPECT_EQ(p5->kind, SymbolKind::Number);
}

}  // namespace
}  // namespace tarn::server

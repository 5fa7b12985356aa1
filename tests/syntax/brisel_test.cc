
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"

#include "syntax/golden.h"

namespace tarn::syntax {
namespace {

// Lexes and parses `source`; the token list stays alive as long as the result, since the tree
// refers to token texts.
struct Parsed {
  std::string source;
  TokenList tokens;
  ParseOutput output;
};

Parsed parse(std::string source, ParseOptions options = {}) {
  Parsed parsed{std::move(source), {}, {}};
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, parsed.source);
  EXPECT_TRUE(lexed.errors.empty()) << "lexer errors in: " << parsed.source;
  if (lexed.tokens) parsed.tokens = std::move(*lexed.tokens);
  remove_comments(parsed.tokens);
  parsed.output = parse_program(BriselGrammar{}, parsed.tokens, parsed.source.size(), options);
  return parsed;
}

// The error texts, each as "error: TEXT", then the printed tree.
std::vector<std::string> outline(const ParseOutput& output) {
  std::vector<std::string> lines;
  for (const ParseError& error : output.errors) lines.push_back("error: " + parse_error_display(error));
  if (output.program) {
    for (std::string& line : golden::outline_lines(*output.program, output.program->root(), 0)) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

const std::string kGoldenTrees = std::string(TARN_TEST_DATA) + "/brisel_trees.txt";

golden::GoldenOutput golden_output(const std::string& source) {
  Parsed parsed = parse(source);
  golden::GoldenOutput out{joined(outline(parsed.output)), {}};
  if (parsed.output.program) out.dump = golden::dump_tree(*parsed.output.program);
  return out;
}

// Statements, expressions, right folds, omitted arguments, functions, conditionals,
// collections, queries, both validations and the syntax-error texts.
TEST(BriselGrammar, GoldenTreesAndErrors) { golden::check_golden(kGoldenTrees, golden_output); }

// The memo replays a rule's whole effect (node, end, errors, recorded validation errors);
// without it the same trees and the same texts must come out.
TEST(BriselGrammar, MemoDoesNotChangeResults) {
  std::vector<std::string> extra = {
      "((f[g[(x)]]))",
      "{[a] $[a; (b); {[c] c[]: (d)}[e]]}[f g h]",
      "x: ((a + (b: c[]: 1)) - d",
      "select a, (b) by {[x] x[]: 1} from (t) where (u",
  };
  for (const golden::Case& c : golden::read_file(kGoldenTrees).cases) {
    extra.push_back(c.source);
  }
  for (const std::string& source : extra) {
    Parsed memoised = parse(source);
    Parsed plain = parse(source, ParseOptions{.memoize = false});
    EXPECT_EQ(joined(outline(memoised.output)), joined(outline(plain.output)))
        << "source: " << source;
    if (memoised.output.program && plain.output.program) {
      EXPECT_EQ(golden::dump_tree(*memoised.output.program),
                golden::dump_tree(*plain.output.program))
          << "source: " << source;
    }
  }
}

// The node reached from the root Block by following child positions (in the printer's order).
ExprId node_at(const ExprTree& tree, const std::vector<size_t>& path) {
  ExprId id = tree.root();
  for (size_t position : path) {
    std::vector<ExprId> children;
    for_each_child(tree, id, [&](ExprId child) { children.push_back(child); });
    if (position >= children.size()) return ExprId::none();
    id = children[position];
  }
  return id;
}

struct SpanCase {
  std::string source;
  std::vector<size_t> path;
  ExprKind kind;
  Span span;
  std::optional<std::string> name = std::nullopt;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << '"' << c.source << '"'; }

class BriselSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(BriselSpans, NodeHasSpan) {
  const SpanCase& c = GetParam();
  Parsed parsed = parse(c.source);
  ASSERT_TRUE(parsed.output.program) << joined(outline(parsed.output));
  const ExprTree& tree = *parsed.output.program;
  ExprId id = node_at(tree, c.path);
  ASSERT_TRUE(id) << "no node at that path";
  EXPECT_EQ(tree.kind(id), c.kind);
  Span span = expr_span(tree, id);
  EXPECT_EQ(span.start, c.span.start);
  EXPECT_EQ(span.end, c.span.end);
  if (c.name) {
    EXPECT_EQ(golden::id_name(tree, id), c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, BriselSpans,
    ::testing::Values(
        // The program ends with its last token, not with the text.
        SpanCase{"a; b  ", {}, ExprKind::Block, {0, 4}},
        SpanCase{"// only a comment\n", {}, ExprKind::Block, {18, 18}},
        // Every Binary of a chain ends where the chain ends.
        SpanCase{"a + b * c - d", {0}, ExprKind::Binary, {0, 13}},
        SpanCase{"a + b * c - d", {0, 1}, ExprKind::Binary, {4, 13}},
        SpanCase{"a + b * c - d", {0, 1, 1}, ExprKind::Binary, {8, 13}},
        SpanCase{"a + b * c - d", {0, 1, 1, 1}, ExprKind::Id, {12, 13}, "d"},
        SpanCase{"f g x", {0, 1}, ExprKind::Unary, {2, 5}},
        // Empty slots run from the next token's start to the previous token's end.
        SpanCase{"f[ ;x]", {0, 1}, ExprKind::DelayedArg, {3, 2}},
        SpanCase{"f[x; ]", {0, 2}, ExprKind::DelayedArg, {5, 4}},
        SpanCase{"$[ ]", {0, 0}, ExprKind::Nil, {3, 2}},
        SpanCase{"{[x]  }", {0, 1}, ExprKind::Block, {6, 4}},
        SpanCase{"{[x]  }", {0, 1, 0}, ExprKind::Nil, {6, 4}},
        SpanCase{"{[x] a; b }", {0, 1}, ExprKind::Block, {5, 9}},
        SpanCase{"f[x; y]", {0}, ExprKind::Call, {0, 7}},
        // Control forms: blocks take the span of their brackets.
        SpanCase{"if[c; a; b]", {0}, ExprKind::If, {0, 11}},
        SpanCase{"if[c; a; b]", {0, 1}, ExprKind::Block, {2, 11}},
        SpanCase{"if[c; a; b]", {0, 2}, ExprKind::Nil, {11, 11}},
        SpanCase{"while[c; a]", {0, 1}, ExprKind::Block, {5, 11}},
        SpanCase{"try[a] catch[b]", {0}, ExprKind::Try, {0, 15}},
        SpanCase{"try[a] catch[b]", {0, 1}, ExprKind::Id, {0, 0}, "err"},
        SpanCase{"try[a] catch[b]", {0, 2}, ExprKind::Block, {12, 15}},
        SpanCase{"$[c; a; b]", {0}, ExprKind::IfElse, {0, 10}},
        SpanCase{": x", {0}, ExprKind::Return, {0, 3}},
        SpanCase{"raise x", {0}, ExprKind::Raise, {0, 7}},
        // Wrappers keep the span of their own rule.
        SpanCase{"(x)", {0}, ExprKind::Bracket, {0, 3}},
        SpanCase{"{a: x + 1}", {0, 0}, ExprKind::Pair, {4, 9}},
        SpanCase{"{a: x + 1}", {0, 0, 0}, ExprKind::Id, {1, 2}, "a"},
        SpanCase{"([] a: 1 2)", {0}, ExprKind::DataFrame, {0, 11}},
        SpanCase{"[[1; 2]]", {0}, ExprKind::Matrix, {0, 8}},
        SpanCase{"x[1]: f y", {0}, ExprKind::Assign, {0, 9}},
        SpanCase{"(+; -)", {0, 1}, ExprKind::Id, {4, 5}, "-"},
        SpanCase{"{[x; y] x}", {0}, ExprKind::Fn, {0, 10}},
        SpanCase{"select a from t limit 3 ", {0}, ExprKind::Query, {0, 23}}));

// The argument span of a call, also when "f[]" leaves no arguments at all.
TEST(BriselGrammar, CallArgumentSpan) {
  struct Row {
    std::string source;
    Span args;
    size_t count;
  };
  for (const Row& row : {Row{"f[ ]", {3, 2}, 0}, Row{"f[]", {2, 2}, 0}, Row{"f[x; ]", {1, 6}, 2},
                         Row{"g[a;b;c]", {1, 8}, 3}}) {
    Parsed parsed = parse(row.source);
    ASSERT_TRUE(parsed.output.program) << row.source;
    const ExprTree& tree = *parsed.output.program;
    const auto& call = tree.get<expr::Call>(node_at(tree, {0}));
    EXPECT_EQ(call.args.size, row.count) << row.source;
    EXPECT_EQ(call.args_span.start, row.args.start) << row.source;
    EXPECT_EQ(call.args_span.end, row.args.end) << row.source;
  }
}

// Validation errors point at the offending text and come before the syntax error.
TEST(BriselGrammar, ValidationErrorSpansAndOrder) {
  Parsed params = parse("{[x; mod; +] x}");
  ASSERT_TRUE(params.output.program);
  ASSERT_EQ(params.output.errors.size(), 2u);
  EXPECT_EQ(params.output.errors[0].span, (Span{5, 8}));
  EXPECT_EQ(params.output.errors[1].span, (Span{10, 11}));
  // The offending parameters stay in the function.
  const ExprTree& tree = *params.output.program;
  EXPECT_EQ(tree.get<expr::Fn>(node_at(tree, {0})).params.size, 3u);

  Parsed indices = parse("x[ ]: 5");
  ASSERT_TRUE(indices.output.program);
  ASSERT_EQ(indices.output.errors.size(), 1u);
  EXPECT_EQ(indices.output.errors[0].span, (Span{1, 4}));

  // A surviving validation error followed by the syntax error of a failed parse.
  Parsed both = parse("x[]: 1; )");
  EXPECT_FALSE(both.output.program);
  ASSERT_EQ(both.output.errors.size(), 2u);
  EXPECT_EQ(parse_error_display(both.output.errors[0]),
            "required at least one index for indices assignment in assignment at 0..6");
  EXPECT_EQ(parse_error_display(both.output.errors[1]),
            "found 'Punc')'' expected statement, or end of input");
}

// Nesting far deeper than the thread's stack allows parses, through the memo and the stack
// guard, in time linear in the depth.
TEST(BriselGrammar, DeepNesting) {
  struct Row {
    const char* what;
    std::function<std::string()> source;
    size_t depth;  // at least this many nested nodes below the program
  };
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const Row rows[] = {
      {"brackets", [&] { return repeat("(", 10000) + "x" + repeat(")", 10000); }, 10000},
      {"assignments", [&] { return repeat("x: ", 100000) + "1"; }, 100000},
      {"applications", [&] { return repeat("f ", 100000) + "x"; }, 100000},
      {"calls", [&] { return repeat("f[", 10000) + "x" + repeat("]", 10000); }, 10000},
      {"conditionals", [&] { return repeat("$[c; ", 10000) + "x" + repeat("]", 10000); }, 10000},
      {"function bodies", [&] { return repeat("{[a] ", 10000) + "a" + repeat("}", 10000); },
       10000},
      {"if slots", [&] { return repeat("if[c; ", 10000) + "x" + repeat("]", 10000); }, 10000},
  };
  for (const Row& row : rows) {
    Parsed parsed = parse(row.source());
    ASSERT_TRUE(parsed.output.program) << row.what << ": " << joined(outline(parsed.output));
    EXPECT_TRUE(parsed.output.errors.empty()) << row.what;
    // Measure the depth with an explicit stack.
    const ExprTree& tree = *parsed.output.program;
    size_t deepest = 0;
    std::vector<std::pair<ExprId, size_t>> work{{tree.root(), 0}};
    while (!work.empty()) {
      auto [id, depth] = work.back();
      work.pop_back();
      deepest = std::max(deepest, depth);
      for_each_child(tree, id, [&](ExprId child) { work.emplace_back(child, depth + 1); });
    }
    EXPECT_GE(deepest, row.depth) << row.what;
  }
}

// A deep source that fails at its innermost point reports that point.
TEST(BriselGrammar, DeepFailureIsReportedWhereItIs) {
  std::string source(10000, '(');
  source += "x;;";
  Parsed parsed = parse(source);
  EXPECT_FALSE(parsed.output.program);
  ASSERT_EQ(parsed.output.errors.size(), 1u);
  EXPECT_EQ(parsed.output.errors[0].span, (Span{10002, 10003}));
}

}  // namespace
}  // namespace tarn::syntax

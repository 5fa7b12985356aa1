// The ormel grammar, case by case: each case in testdata/ormel_cases.txt is a source, then
// one "error: " line per parse error (one-line text) and the printed tree when there is a
// program, then the tree dump (see golden.h).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"

#include "syntax/golden.h"

namespace tarn::syntax {

void PrintTo(const Span& span, std::ostream* out) { *out << span.start << ".." << span.end; }

namespace {

using golden::GoldenOutput;

const std::string kGoldenCases = std::string(TARN_TEST_DATA) + "/ormel_cases.txt";

GoldenOutput parse_and_show(const std::string& source, ParseOptions options = {}) {
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  GoldenOutput out;
  for (const ParseError& e : lexed.errors) out.printed += "lexer error: " + parse_error_display(e) + "\n";
  if (!lexed.tokens) return out;
  remove_comments(*lexed.tokens);
  ParseOutput parsed = parse_program(OrmelGrammar{}, *lexed.tokens, source.size(), options);
  for (const ParseError& e : parsed.errors) out.printed += "error: " + parse_error_display(e) + "\n";
  if (parsed.program) {
    for (const std::string& line : golden::outline_lines(*parsed.program, parsed.program->root(), 2)) {
      out.printed += line + "\n";
    }
    out.dump = golden::dump_tree(*parsed.program);
  }
  return out;
}

TEST(OrmelGrammar, GoldenCases) {
  golden::check_golden(kGoldenCases, [](const std::string& source) { return parse_and_show(source); });
}

// The memo must be invisible: same trees, same errors (recorded ones included).
TEST(OrmelGrammar, MemoOffGivesTheSameResults) {
  for (const golden::Case& c : golden::read_file(kGoldenCases).cases) {
    GoldenOutput out = parse_and_show(c.source, ParseOptions{.memoize = false});
    ASSERT_TRUE(c.section("") && c.section("dump")) << "case: " << c.name;
    EXPECT_EQ(out.printed, *c.section("")) << "case: " << c.name;
    EXPECT_EQ(out.dump, *c.section("dump")) << "case: " << c.name;
  }
}

TEST(OrmelGrammar, EmptyTokenListExpectsStatements) {
  ParseOutput out = parse_program(OrmelGrammar{}, {}, 7);
  EXPECT_FALSE(out.program);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(parse_error_display(out.errors[0]), "found end of input expected statements");
  EXPECT_EQ(out.errors[0].span, (Span{7, 7}));
}

struct SpanCase {
  const char* source;
  std::vector<Span> spans;  // preorder spans of the first statement's node and its children
};

void collect_spans(const ExprTree& tree, ExprId id, std::vector<Span>& out) {
  out.push_back(expr_span(tree, id));
  for_each_child(tree, id, [&](ExprId child) { collect_spans(tree, child, out); });
}

TEST(OrmelGrammar, NodeSpans) {
  const SpanCase cases[] = {
      // Call span runs to ")", the empty argument list has the span between the parentheses.
      {"f( )", {{0, 4}, {0, 4}, {0, 1}}},
      // An empty slot spans from the next token's start to the previous token's end.
      {"f( ,x)", {{0, 6}, {0, 6}, {0, 1}, {3, 2}, {4, 5}}},
      // Statement wraps the core's span; the Pair's span is its value's.
      {"{a: x + 1}", {{0, 10}, {0, 10}, {4, 9}, {1, 2}, {4, 9}, {4, 5}, {8, 9}}},
      // Nil of an if without else sits at the end of the statement; the block Nil at "}".
      {"if (c) { }", {{0, 10}, {4, 5}, {7, 10}, {9, 9}, {10, 10}}},
      // The bracket's span covers the parentheses.
      {"( x )", {{0, 5}, {0, 5}, {2, 3}}},
  };
  for (const SpanCase& c : cases) {
    std::string source = c.source;
    TokenLexer lexer = build_token_lexer();
    LexResult lexed = lex_source(lexer, source);
    ASSERT_TRUE(lexed.tokens) << source;
    ParseOutput out = parse_program(OrmelGrammar{}, *lexed.tokens, source.size());
    ASSERT_TRUE(out.program) << source;
    const ExprTree& tree = *out.program;
    ExprId first = tree.items(tree.get<expr::Block>(tree.root()).items)[0];
    std::vector<Span> spans;
    collect_spans(tree, first, spans);
    EXPECT_EQ(spans, c.spans) << source;
  }
}

TEST(OrmelGrammar, ProgramBlockEndsAtTheLastToken) {
  std::string source = "x: 1;  \n\n";
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  ASSERT_TRUE(lexed.tokens);
  ParseOutput out = parse_program(OrmelGrammar{}, *lexed.tokens, source.size());
  ASSERT_TRUE(out.program);
  EXPECT_EQ(expr_span(*out.program, out.program->root()), (Span{0, 5}));
}

}  // namespace
}  // namespace tarn::syntax

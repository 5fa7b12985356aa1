// Nesting far deeper than the thread's own stack allows: parsing moves to fresh stacks, and
// printing, copying and freeing the tree never recurse.
#include <gtest/gtest.h>

#include <string>

#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/tree_printer.h"

namespace tarn::syntax {
namespace {

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Parses `source`, expects a program, and walks it: depth of the deepest node.
size_t parse_depth(const std::string& source, bool ormel) {
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  EXPECT_TRUE(lexed.errors.empty());
  if (!lexed.tokens) return 0;
  ParseOutput out = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, source.size())
                          : parse_program(BriselGrammar{}, *lexed.tokens, source.size());
  EXPECT_TRUE(out.errors.empty());
  if (!out.program) return 0;
  ExprTree copy = *out.program;  // copying is flat
  size_t deepest = 0;
  std::vector<std::pair<ExprId, size_t>> stack{{copy.root(), 0}};
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for_each_child(copy, id, [&](ExprId child) { stack.emplace_back(child, depth + 1); });
  }
  if (source.size() < 100000) {
    // The printer walks with its own stack too (the outline is quadratic in size, so only
    // for the smaller cases).
    size_t printed = 0;
    print_ast_tree_lines(copy, copy.root(), 0, [&](std::string_view line) {
      printed = std::max(printed, line.find_first_not_of(' ') / 2);
      return true;
    });
    EXPECT_GE(printed, deepest);
  }
  return deepest;
}

struct DeepCase {
  const char* name;
  std::string source;
  bool ormel;
  size_t min_depth;
};

TEST(DeepNesting, ParsesWithoutExhaustingTheStack) {
  const size_t kLevels = 100000;
  const size_t kBrackets = 10000;
  const DeepCase cases[] = {
      {"ormel assignments", repeat("x: ", kLevels) + "1", true, kLevels},
      {"brisel assignments", repeat("x: ", kLevels) + "1", false, kLevels},
      {"brisel applications", repeat("f ", kLevels) + "x", false, kLevels},
      {"ormel calls", repeat("f(", kBrackets) + "x" + repeat(")", kBrackets), true, kBrackets},
      {"ormel brackets", repeat("(", kBrackets) + "x" + repeat(")", kBrackets), true, kBrackets},
      {"brisel brackets", repeat("(", kBrackets) + "x" + repeat(")", kBrackets), false,
       kBrackets},
      {"ormel else-if chain", repeat("if (c) {1} else ", kBrackets) + "{2}", true, kBrackets},
      {"ormel blocks", repeat("f: function() {", kBrackets) + "1" + repeat("}", kBrackets), true,
       kBrackets},
  };
  for (const DeepCase& c : cases) {
    EXPECT_GE(parse_depth(c.source, c.ormel), c.min_depth) << c.name;
  }
}

// Juxtaposition in ormel is a list of statements: 100,000 of them in one flat block.
TEST(DeepNesting, OrmelJuxtapositionIsFlat) {
  std::string source = repeat("f ", 100000) + "x";
  EXPECT_EQ(parse_depth(source, true), 2u);
}

// A deep failure still reports its one error.
TEST(DeepNesting, UnclosedBracketsReportTheEnd) {
  std::string source = repeat("(", 10000) + "x";
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  ASSERT_TRUE(lexed.tokens);
  ParseOutput out = parse_program(OrmelGrammar{}, *lexed.tokens, source.size());
  EXPECT_FALSE(out.program);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].span, (Span{static_cast<uint32_t>(source.size()), static_cast<uint32_t>(source.size())}));
}

}  // namespace
}  // namespace tarn::syntax

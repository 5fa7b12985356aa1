#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/expr.h"

#include "syntax/golden.h"

namespace tarn::syntax {
namespace {

// Lit and Id nodes may be kept in their id alone; whichever way a node is kept, it must read
// back as exactly the node that was added, with the token's span.
TEST(ExprTree, TokenNodesReadBackAsAdded) {
  TokenList tokens(R"(x 42 + "s")");
  tokens.items() = {
      {Span{0, 1}, TokenKind::Id},
      {Span{2, 4}, TokenKind::Int},
      {Span{5, 6}, TokenKind::Op},
      {Span{7, 10}, TokenKind::Str},
  };
  struct Case {
    const char* what;
    Expr node;
    ExprKind kind;
  };
  const Case cases[] = {
      {"identifier", expr::Id{TokenId{0}}, ExprKind::Id},
      {"literal", expr::Lit{TokenId{1}}, ExprKind::Lit},
      {"operator as a name", expr::Id{TokenId{2}}, ExprKind::Id},
      {"text literal", expr::Lit{TokenId{3}}, ExprKind::Lit},
      // Unusual pairings stay what they were made as.
      {"literal of a name token", expr::Lit{TokenId{0}}, ExprKind::Lit},
      {"name of a value token", expr::Id{TokenId{1}}, ExprKind::Id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExprTree tree(tokens);
    const ExprId filler = tree.add(expr::Nil{Span{9, 9}});
    const ExprId id = tree.add(c.node);
    ASSERT_TRUE(static_cast<bool>(id));
    EXPECT_NE(id, filler);
    EXPECT_EQ(tree.kind(id), c.kind);
    EXPECT_EQ(tree[id].index(), c.node.index());
    const TokenId token = c.kind == ExprKind::Lit ? std::get<expr::Lit>(c.node).token
                                                  : std::get<expr::Id>(c.node).token;
    if (c.kind == ExprKind::Lit) {
      ASSERT_TRUE(tree.get_if<expr::Lit>(id).has_value());
      EXPECT_EQ(tree.get<expr::Lit>(id).token, token);
      EXPECT_FALSE(tree.get_if<expr::Id>(id).has_value());
    } else {
      ASSERT_TRUE(tree.get_if<expr::Id>(id).has_value());
      EXPECT_EQ(tree.get<expr::Id>(id).token, token);
      EXPECT_FALSE(tree.get_if<expr::Lit>(id).has_value());
    }
    EXPECT_FALSE(tree.get_if<expr::Nil>(id).has_value());
    EXPECT_EQ(expr_span(tree, id), tokens[token.value].span);
    // The node before it is untouched.
    EXPECT_EQ(tree.kind(filler), ExprKind::Nil);
  }
}

TEST(ExprTree, NamesOfTheTreeOwnTokensAndOfUnknownTokens) {
  TokenList tokens("x");
  tokens.items() = {{Span{0, 1}, TokenKind::Id}};
  ExprTree tree(tokens);
  const ExprId own = tree.add(expr::Id{tree.add_token({Token{TokenKind::Id, 0, "err"}, {}})});
  EXPECT_EQ(golden::id_name(tree, own), "err");
  const ExprId source_name = tree.add(expr::Id{TokenId{0}});
  EXPECT_EQ(golden::id_name(tree, source_name), "x");
  EXPECT_NE(own, source_name);

  // A token id past every token the tree knows is kept as it is, never read.
  ExprTree bare;
  const ExprId unknown = bare.add(expr::Lit{TokenId{7}});
  EXPECT_EQ(bare.kind(unknown), ExprKind::Lit);
  EXPECT_EQ(bare.get<expr::Lit>(unknown).token, TokenId{7});
}

}  // namespace
}  // namespace tarn::syntax

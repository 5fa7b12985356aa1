#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// The node with its own span (the one expr_span reads) set to `span`.
Expr with_span(Expr node, Span span) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (requires { n.span; }) {
          n.span = span;
        } else if constexpr (requires { n.inner; }) {
          n.inner.span = span;
        } else if constexpr (std::is_same_v<T, expr::Pair>) {
          n.value.span = span;
        }
      },
      node);
  return node;
}

bool same_node(const Expr& a, const Expr& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::has_unique_object_representations_v<T>) {
          return std::memcmp(&x, &y, sizeof(T)) == 0;
        } else {
          static_assert(std::is_same_v<T, expr::Query>, "compare the fields of the new type");
          return x.span == y.span && x.cmd == y.cmd && x.sections == y.sections;
        }
      },
      a);
}

// Every node kind, with every field set to a value of its own, reads back as added whatever
// its span: ordinary, empty, reversed (rules that consume nothing), or too long to be kept
// short. All are added before any is read, so a node written over its neighbour shows.
TEST(ExprTree, EveryNodeKindReadsBackAsAddedWithAnySpan) {
  const ExprId a{11}, b{12}, c{13};
  const ExprList list{21, 3}, other_list{24, 2};
  const Span inner{5, 6};
  const Expr kinds[] = {
      expr::Nil{},
      expr::DelayedArg{},
      expr::Block{list, {}},
      expr::Statement{SpannedExpr{a, {}}},
      expr::Error{},
      expr::Unary{{}, a, b},
      expr::Binary{{}, a, TokenId{31}, b},
      expr::Assign{{}, a, list, b},
      expr::Call{{}, a, list, inner},
      expr::If{{}, a, b, c},
      expr::While{{}, a, b},
      expr::IfElse{list, {}},
      expr::Try{{}, a, b, c},
      expr::Return{SpannedExpr{a, {}}},
      expr::Raise{SpannedExpr{b, {}}},
      expr::Bracket{SpannedExpr{c, {}}},
      expr::DataFrame{list, {}},
      expr::Matrix{other_list, {}},
      expr::Dict{list, {}},
      expr::List{other_list, {}},
      expr::Pair{a, SpannedExpr{b, {}}},
      expr::Query{{}, expr::QueryCmd::Update, 7},
      expr::Fn{{}, list, a},
  };
  const Span spans[] = {
      {3, 9},                      // ordinary
      {4, 4},                      // empty
      {7, 6},                      // reversed
      {0, 0},                      // at the start
      {1, 1 + (uint32_t{1} << 26)},  // too long to be kept short
      {0, UINT32_MAX},
      {UINT32_MAX, 0},
  };
  std::vector<Expr> added;
  std::vector<ExprId> ids;
  ExprTree tree;
  for (const Expr& kind : kinds) {
    for (const Span span : spans) {
      added.push_back(with_span(kind, span));
      ids.push_back(tree.add(added.back()));
    }
  }
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + " of kind " + std::to_string(added[i].index()));
    const Expr read = tree[ids[i]];
    EXPECT_TRUE(same_node(read, added[i]));
    EXPECT_EQ(tree.kind(ids[i]), expr_kind(added[i]));
    EXPECT_EQ(expr_span(tree, ids[i]), spans[i % std::size(spans)]);
  }
  // Typed reads see the kind that was added and no other.
  const ExprId call = ids[8 * std::size(spans)];
  ASSERT_TRUE(tree.get_if<expr::Call>(call).has_value());
  EXPECT_EQ(tree.get<expr::Call>(call).args_span, inner);
  EXPECT_FALSE(tree.get_if<expr::Binary>(call).has_value());
  EXPECT_FALSE(tree.get_if<expr::Lit>(call).has_value());
}

// The arena is capped so that no node id reaches the leaf mark: a capped array takes items up
// to its cap, however they come, and refuses more.
TEST(ExprTree, CappedArrayRefusesToGrowPastItsCap) {
  detail::PodVector<uint32_t, 40> items;
  items.reserve(1000);
  EXPECT_EQ(items.reserved(), 40u);
  for (uint32_t i = 0; i < 30; ++i) items.push_back(i);
  uint32_t* more = items.extend(10);
  more[9] = 99;
  EXPECT_EQ(items.size(), 40u);
  EXPECT_EQ(items.back(), 99u);
  EXPECT_THROW(items.push_back(1), std::length_error);
  EXPECT_THROW(items.extend(1), std::length_error);
  EXPECT_EQ(items.size(), 40u);

  detail::PodVector<uint32_t, 40> grown;
  for (uint32_t i = 0; i < 40; ++i) grown.push_back(i);
  EXPECT_EQ(grown.capacity(), 40u);
  EXPECT_THROW(grown.append(grown.data(), 1), std::length_error);
  EXPECT_EQ(grown[39], 39u);
}

}  // namespace
}  // namespace tarn::syntax

#include "syntax/expr.h"

#include <cstdint>

#include "support/huge_pages.h"

namespace tarn::syntax {

void ExprTree::reserve(size_t nodes, size_t list_items) {
  // No node takes more words than an Expr value has.
  nodes_.reserve(nodes * (sizeof(Expr) / sizeof(uint32_t)));
  list_items_.reserve(list_items);
  prefer_huge_pages(nodes_.data(), nodes_.reserved() * sizeof(uint32_t));
  prefer_huge_pages(list_items_.data(), list_items_.reserved() * sizeof(ExprId));
}

ExprList ExprTree::add_list(std::span<const ExprId> items, ExprId extra) {
  // `items` may be a view into list_items_ itself, which the insertion below can move.
  const ExprId* data = list_items_.data();
  if (!items.empty() && items.data() >= data && items.data() < data + list_items_.size()) {
    std::vector<ExprId> copy(items.begin(), items.end());
    return add_list(copy, extra);
  }
  ExprList list{static_cast<uint32_t>(list_items_.size()), static_cast<uint32_t>(items.size())};
  list_items_.append(items.data(), items.size());
  if (extra) {
    list_items_.push_back(extra);
    ++list.size;
  }
  return list;
}

std::string_view query_cmd_name(expr::QueryCmd cmd) {
  switch (cmd) {
    case expr::QueryCmd::Select: return "Select";
    case expr::QueryCmd::Update: return "Update";
    case expr::QueryCmd::Delete: return "Delete";
  }
  return {};
}

Span expr_span(const ExprTree& tree, ExprId id) {
  if (id.value < ExprTree::kLeafMark) {
    // A node with a short span: its start comes first, its length is in the head.
    const uint32_t* node = tree.nodes_.data() + id.value;
    if ((node[0] & ExprTree::kShortSpan) != 0) {
      return Span{node[1], node[1] + (node[0] >> ExprTree::kLengthShift)};
    }
  }
  // A Lit or an Id, or a node with a long span.
  return std::visit(
      [&](const auto& n) -> Span {
        if constexpr (requires { n.token; }) {
          return tree.token(n.token).span;
        } else {
          return std::get<0>(ExprTree::node_fields(n));
        }
      },
      tree[id]);
}

Span expr_key_span(const ExprTree& tree, ExprId id) {
  while (const auto pair = tree.get_if<expr::Pair>(id)) id = pair->name;
  return expr_span(tree, id);
}

ExprId push_implicit_nil(ExprTree& tree, std::span<const ExprId> items, Span span) {
  ExprId nil;
  if (items.empty() || tree.kind(items.back()) != ExprKind::Statement) {
    uint32_t at = span.end > 0 ? span.end - 1 : 0;
    nil = tree.add(expr::Nil{Span{at, at}});
  }
  ExprList list = tree.add_list(items, nil);
  return tree.add(expr::Block{list, span});
}

}  // namespace tarn::syntax

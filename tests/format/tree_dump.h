// A dump of a syntax tree for "same program" comparisons: spans are left out, and so is what
// the formatter rewrites on purpose: the ormel Statement wrapper and the empty statement the
// grammar adds at the end of an ormel block (both decided by the terminating ";"), and the
// white space between the items of a vector literal.
#pragma once

#include <string>
#include <vector>

#include "syntax/expr.h"
#include "syntax/parsed_file.h"

namespace tarn::format::testing {

inline std::string vector_text(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const bool is_space = c == ' ' || (c >= '\t' && c <= '\r');
    if (is_space) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// One line per node in pre-order: depth, kind, what it carries and how many children follow.
// Walks with its own stack, so any depth is fine.
inline std::string dump_tree(const syntax::ParsedFile& file) {
  using namespace tarn::syntax;
  const ExprTree* tree = file.tree();
  if (tree == nullptr) return "<no tree>";
  const bool ormel = file.syntax() == Syntax::Ormel;
  std::string out;
  std::vector<std::pair<ExprId, size_t>> stack{{tree->root(), 0}};
  std::vector<ExprId> children;
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    if (ormel) {
      while (const auto statement = tree->get_if<expr::Statement>(id)) id = statement->inner.expr;
    }
    const Expr node = (*tree)[id];
    children.clear();
    for_each_child(*tree, id, [&](ExprId child) { children.push_back(child); });
    const ExprKind kind = expr_kind(node);
    if (ormel && (kind == ExprKind::Block || kind == ExprKind::IfElse) && !children.empty() &&
        tree->kind(children.back()) == ExprKind::Nil) {
      children.pop_back();
    }
    out += std::to_string(depth) + " " + std::to_string(static_cast<int>(kind));
    if (const auto* lit = std::get_if<expr::Lit>(&node)) {
      const Token token = tree->token(lit->token).token;
      out += " " + std::to_string(static_cast<int>(token.kind)) + " " + vector_text(token.text());
    } else if (const auto* name = std::get_if<expr::Id>(&node)) {
      out += " " + std::string(tree->token(name->token).token.text());
    } else if (const auto* binary = std::get_if<expr::Binary>(&node)) {
      out += " " + std::string(tree->token(binary->op).token.text());
    } else if (const auto* query = std::get_if<expr::Query>(&node)) {
      const expr::QuerySections& q = tree->sections(*query);
      out += " " + std::string(query_cmd_name(query->cmd)) + " " + std::to_string(q.op.size) +
             "/" + std::to_string(q.by.size) + "/" + std::to_string(q.where_.size) + "/" +
             (q.limit ? "1" : "0");
    } else if (const auto* assign = std::get_if<expr::Assign>(&node)) {
      out += " " + std::to_string(assign->indices.size);
    }
    out += " (" + std::to_string(children.size()) + ")\n";
    for (size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], depth + 1);
  }
  return out;
}

}  // namespace tarn::format::testing

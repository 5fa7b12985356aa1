// The syntax suites' golden files (see common/golden.h): each case is a source, then the
// suite's printout (error texts, then the tree as `parse` prints it), then "--- dump" and the
// tree as dump_tree writes it (nothing when there is no tree).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/golden.h"
#include "syntax/expr.h"
#include "syntax/token.h"
#include "syntax/tree_printer.h"

namespace tarn::syntax::golden {

using ::tarn::golden::Case;
using ::tarn::golden::read_file;

// The outline of the tree under `node` as `parse` prints it, one line each.
inline std::vector<std::string> outline_lines(const ExprTree& tree, ExprId node, size_t depth) {
  std::vector<std::string> lines;
  print_ast_tree_lines(tree, node, depth, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

// The text of an Id node's token; nothing for every other node.
inline std::optional<std::string> id_name(const ExprTree& tree, ExprId id) {
  const auto name = tree.get_if<expr::Id>(id);
  if (!name) return std::nullopt;
  return std::string(tree.token(name->token).token.text());
}

inline std::string kind_name(ExprKind kind) {
  static constexpr const char* kNames[] = {
      "Lit",  "Nil",    "DelayedArg", "Block",  "Statement", "Error",     "Unary",
      "Binary", "Assign", "Id",       "Call",   "If",        "While",     "IfElse",
      "Try",  "Return", "Raise",      "Bracket", "DataFrame", "Matrix",   "Dict",
      "List", "Pair",   "Query",      "Fn"};
  return kNames[static_cast<size_t>(kind)];
}

inline std::string span_text(Span span) {
  return std::to_string(span.start) + ".." + std::to_string(span.end);
}

// Every node of the tree under `id`, one line each, indented by depth: its kind, its span and,
// where the node holds a token (a literal, a name, a binary operator), the token as
// token_display writes it, so that a wrong name or operator shows. A query names its sections.
inline void dump_node(const ExprTree& tree, ExprId id, size_t depth, std::string& out) {
  const Expr node = tree[id];
  out += std::string(depth, ' ') + kind_name(expr_kind(node)) + " " + span_text(expr_span(tree, id));
  auto token = [&](TokenId t) { return " " + token_display(tree.token(t).token); };
  if (const auto* lit = std::get_if<expr::Lit>(&node)) out += token(lit->token);
  if (const auto* name = std::get_if<expr::Id>(&node)) out += token(name->token);
  if (const auto* binary = std::get_if<expr::Binary>(&node)) out += token(binary->op);
  if (const auto* call = std::get_if<expr::Call>(&node)) out += " args " + span_text(call->args_span);
  const auto* query = std::get_if<expr::Query>(&node);
  if (query) out += " " + std::string(query_cmd_name(query->cmd));
  out += "\n";
  if (query) {
    const expr::QuerySections& sections = tree.sections(*query);
    auto section = [&](const char* name, std::vector<ExprId> items) {
      if (items.empty()) return;
      out += std::string(depth + 2, ' ') + name + ":\n";
      for (ExprId item : items) dump_node(tree, item, depth + 4, out);
    };
    auto list = [&](ExprList l) {
      auto items = tree.items(l);
      return std::vector<ExprId>(items.begin(), items.end());
    };
    section("op", list(sections.op));
    section("by", list(sections.by));
    section("from", {sections.from});
    section("where", list(sections.where_));
    section("limit", sections.limit ? std::vector<ExprId>{sections.limit} : std::vector<ExprId>{});
    return;
  }
  for_each_child(tree, id, [&](ExprId child) { dump_node(tree, child, depth + 2, out); });
}

inline std::string dump_tree(const ExprTree& tree) {
  std::string out;
  dump_node(tree, tree.root(), 0, out);
  return out;
}

// What one case gives: the suite's printout, and the dump when there is a tree.
struct GoldenOutput {
  std::string printed;
  std::string dump;
};

// Checks every case of the golden file at `path` against `run`, or, with TARN_UPDATE_GOLDEN
// set, writes the outputs back.
inline void check_golden(const std::string& path,
                         const std::function<GoldenOutput(const std::string& source)>& run) {
  ::tarn::golden::check_golden(path, [&](const Case& c) {
    GoldenOutput out = run(c.source);
    return std::vector<::tarn::golden::Section>{{"", std::move(out.printed)},
                                                {"dump", std::move(out.dump)}};
  });
}

}  // namespace tarn::syntax::golden

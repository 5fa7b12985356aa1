/*
 * Prints a syntax tree as an indented outline without recursion. A stack holds pending Work items:
 * nodes to print and ready label lines. Each popped node first has its own line sent to the sink.
 * Its children and labels are then gathered into `parts` in output order and pushed reversed, so
 * the first part is popped next. This gives a preorder walk.
 */
#include "syntax/tree_printer.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarn::syntax {
namespace {

// One pending piece of output: a node to print, or a ready label line.
struct Work {
  // An empty id marks a label line; the loop tests it with `!work.node`.
  ExprId node;            // none for a label line
  std::string_view label;  // label lines only
  size_t depth;
};

// Lit and Query fall through to an empty label because their lines are built from the token and
// the query command instead.
std::string_view node_label(ExprKind kind) {
  switch (kind) {
    case ExprKind::Nil: return "nil";
    case ExprKind::DelayedArg: return "delayed arg";
    case ExprKind::Block: return "block";
    case ExprKind::Statement: return "statement";
    case ExprKind::Error: return "error";
    case ExprKind::Unary: return "unary";
    case ExprKind::Binary: return "binary";
    case ExprKind::Assign: return "assign";
    case ExprKind::Id: return "id";
    case ExprKind::Call: return "call";
    case ExprKind::If: return "if";
    case ExprKind::While: return "while";
    case ExprKind::IfElse: return "if else";
    case ExprKind::Try: return "try";
    case ExprKind::Return: return "return";
    case ExprKind::Raise: return "raise";
    case ExprKind::Bracket: return "bracket";
    case ExprKind::DataFrame: return "table";
    case ExprKind::Matrix: return "matrix";
    case ExprKind::Dict: return "dict";
    case ExprKind::List: return "list";
    case ExprKind::Pair: return "column";
    case ExprKind::Fn: return "fn";
    case ExprKind::Lit:
    case ExprKind::Query: break;
  }
  return {};
}

}  // namespace

bool print_ast_tree_lines(const ExprTree& tree, ExprId root, size_t depth,
                          const std::function<bool(std::string_view)>& sink) {
  // The root is printed at the caller's depth, and every line below is indented relative to it.
  std::vector<Work> stack{{root, {}, depth}};
  std::vector<Work> parts;  // the parts of one node, in output order
  while (!stack.empty()) {
    Work work = stack.back();
    stack.pop_back();
    // Indentation is `depth` spaces. For example, a root at depth 0 puts its children at 2 and
    // their children at 4.
    std::string line(work.depth, ' ');
    if (!work.node) {
      line += work.label;
      if (!sink(line)) return false;
      continue;
    }
    const Expr& node = tree[work.node];
    const size_t child = work.depth + 2;
    // One buffer is reused for every node and must be cleared here, or the parts of earlier nodes
    // would be pushed again.
    parts.clear();
    auto add_node = [&](ExprId id, size_t d) { parts.push_back(Work{id, {}, d}); };
    auto add_label = [&](std::string_view text) {
      // Labels always sit two columns right of the node that adds them, whatever depth its
      // children use.
      parts.push_back(Work{ExprId::none(), text, work.depth + 2});
    };
    auto add_list = [&](ExprList list, size_t d) {
      for (ExprId id : tree.items(list)) add_node(id, d);
    };

    if (const auto* lit = std::get_if<expr::Lit>(&node)) {
      line += token_display(tree.token(lit->token).token);
    } else if (const auto* query = std::get_if<expr::Query>(&node)) {
      line += query_cmd_name(query->cmd);
      line += " query";
      // Section contents go four columns in, under their labels at two. A query at depth 0 prints
      // "from" at 2 and its table at 4.
      const size_t section = work.depth + 4;
      const expr::QuerySections& sections = tree.sections(*query);
      if (!sections.op.empty()) {
        add_label("op");
        add_list(sections.op, section);
      }
      if (!sections.by.empty()) {
        add_label("by");
        add_list(sections.by, section);
      }
      // "from" is printed for every query; the other sections appear only when they hold
      // something.
      add_label("from");
      add_node(sections.from, section);
      if (!sections.where_.empty()) {
        add_label("where");
        add_list(sections.where_, section);
      }
      if (sections.limit) {
        add_label("limit");
        add_node(sections.limit, section);
      }
    } else {
      line += node_label(expr_kind(node));
      if (const auto* binary = std::get_if<expr::Binary>(&node)) {
        add_node(binary->lhs, child);
        // The operator appears as a fixed label line between the two operands, not as its own
        // text.
        add_label("binary op");
        add_node(binary->rhs, child);
      } else if (const auto* call = std::get_if<expr::Call>(&node)) {
        add_node(call->f, child);
        // An empty argument list still gets a line, so a call with no arguments can be told from a
        // bare function node.
        if (call->args.empty()) add_label("(0 arg)");
        add_list(call->args, child);
      } else if (std::holds_alternative<expr::Return>(node) ||
                 std::holds_alternative<expr::Raise>(node) ||
                 std::holds_alternative<expr::Id>(node)) {
        // printed without children
      } else {
        // The remaining kinds print every child at the child depth, in the order for_each_child
        // visits them.
        for_each_child(tree, work.node, [&](ExprId id) { add_node(id, child); });
      }
    }
    // The node's line goes out before any child line, and a false return stops the walk at once
    // without printing the parts.
    if (!sink(line)) return false;
    // Reversed so that the first part ends on top. Parts [lhs, "binary op", rhs] are pushed as
    // rhs, label, lhs, and lhs pops next.
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

}  // namespace tarn::syntax

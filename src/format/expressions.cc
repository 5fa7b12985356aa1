// The node rules of the expressions: literals, names, operators, assignments, calls,
// brackets, collections, pairs and queries; and the entry of every node rule.

#include "format/printer.h"
#include "support/fresh_stack.h"
#include "support/utf8.h"

namespace tarn::format {

using syntax::ExprKind;
using syntax::TokenKind;
namespace expr = syntax::expr;

namespace {

// Kinds whose text a following number can extend into one vector when only one white-space
// character stands between them. A boolean or hexadecimal literal takes no further item.
bool is_vector_item(TokenKind kind) {
  switch (kind) {
    case TokenKind::Null:
    case TokenKind::Timestamp:
    case TokenKind::Datetime:
    case TokenKind::Duration:
    case TokenKind::Date:
    case TokenKind::Time:
    case TokenKind::Int:
    case TokenKind::Float: return true;
    default: return false;
  }
}

// The items of a vector literal separated by single spaces, whatever white space the source
// had between them. The vector stays one token: the width rule moves all of it or none, since
// a line break inside it would read as a separator of its own.
std::string_view normalized_literal(FormatterState& s, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t p = 0;
  size_t first_space = std::string_view::npos;
  while (p < text.size()) {
    if (whitespace_length(bytes, text.size(), p) != 0) {
      first_space = p;
      break;
    }
    ++p;
  }
  if (first_space == std::string_view::npos) return text;
  std::string& out = s.scratch;
  out.assign(text.substr(0, first_space));
  p = first_space;
  while (p < text.size()) {
    const size_t space = whitespace_length(bytes, text.size(), p);
    if (space == 0) {
      out.push_back(text[p]);
      ++p;
      continue;
    }
    while (p < text.size()) {
      const size_t more = whitespace_length(bytes, text.size(), p);
      if (more == 0) break;
      p += more;
    }
    out.push_back(' ');
  }
  return out;
}

void print_literal(FormatterState& s, const syntax::Token& token) {
  const std::string_view text = token.text();
  switch (token.kind) {
    case TokenKind::Str:
    case TokenKind::Column: {
      const char quote = token.kind == TokenKind::Str ? '"' : '\'';
      s.scratch.clear();
      s.scratch.push_back(quote);
      s.scratch.append(text);
      s.scratch.push_back(quote);
      fmt_write_token(s, s.scratch);
      return;
    }
    default: break;
  }
  const std::string_view written = normalized_literal(s, text);
  // One blank would join this literal to the one just written into a single vector, which
  // is another program: keep two, and never let the width rule put a line break between.
  if (s.error) return;
  if (s.after_vector_item && !written.empty() &&
      ((written[0] >= '0' && written[0] <= '9') || written[0] == '-')) {
    s.output.append("  ");
    s.output.append(written);
    s.column += 2 + written.size();
    s.space_pending = true;
    s.at_line_start = false;
    s.after_block_comment = false;
    fmt_check_output_size(s);
  } else {
    fmt_write_token(s, written);
  }
  s.after_vector_item = is_vector_item(token.kind);
}

void print_binary_parts(FormatterState& s, const expr::Binary& node, bool break_before_op) {
  const syntax::SpannedToken op = s.tree.token(node.op);
  fmt_print_node(s, node.lhs);
  if (break_before_op) {
    fmt_raise_indent(s);
    fmt_newline(s);
  }
  fmt_write_token(s, op.token.text());
  if (op.span.end != 0) s.last_pos = op.span.end;
  fmt_print_node(s, node.rhs);
  if (break_before_op) fmt_lower_indent(s);
}

void print_binary(FormatterState& s, const expr::Binary& node) {
  const size_t length = node.span.end - std::min(node.span.start, node.span.end);
  if (fmt_fits_on_line(s, node.span.start, node.span.end)) {
    print_binary_parts(s, node, false);
  } else if (s.indent + length + 1 < s.max_width) {
    fmt_raise_indent(s);
    fmt_newline(s);
    print_binary_parts(s, node, false);
    fmt_lower_indent(s);
  } else {
    print_binary_parts(s, node, true);
  }
}

void print_assign(FormatterState& s, const expr::Assign& node) {
  fmt_print_node(s, node.id);
  const auto indices = s.tree.items(node.indices);
  if (!indices.empty()) {
    fmt_write_raw(s, s.brisel_syntax ? "[" : "(");
    for (size_t i = 0; i < indices.size(); ++i) {
      if (i > 0) fmt_write_raw(s, s.separator);
      fmt_print_node(s, indices[i]);
    }
    fmt_write_raw(s, s.brisel_syntax ? "]" : ")");
  }
  fmt_write_raw(s, ":");
  fmt_print_node(s, node.value);
}

void print_call(FormatterState& s, const expr::Call& node) {
  fmt_print_node(s, node.f);
  s.space_pending = false;
  const size_t width = s.column + (node.span.end - std::min(node.span.start, node.span.end)) + 1;
  fmt_write_raw(s, s.brisel_syntax ? "[" : "(");
  const auto args = s.tree.items(node.args);
  if (width < s.max_width) {
    fmt_print_sequence(s, args, true, s.separator, false, node.span.end);
  } else {
    fmt_raise_indent(s);
    fmt_newline(s);
    fmt_print_sequence(s, args, false, s.separator, false, node.span.end);
    fmt_lower_indent(s);
    fmt_newline_if_needed(s);
  }
  fmt_write_raw(s, s.brisel_syntax ? "]" : ")");
  s.space_pending = true;
}

uint32_t span_end(const FormatterState& s, ExprId id) { return syntax::expr_span(s.tree, id).end; }

// A clause list of a query in the multi-line layout: inline after one space when its source
// fits, else one item per line two levels below the command.
void print_query_clause(FormatterState& s, std::span<const ExprId> items, uint32_t fit_start,
                        uint32_t fit_end, bool trailing, uint32_t end) {
  if (fmt_fits_on_line(s, fit_start, fit_end)) {
    fmt_write_raw(s, " ");
    fmt_print_sequence(s, items, true, ",", false, end);
  } else {
    fmt_raise_indent(s);
    fmt_newline(s);
    fmt_print_sequence(s, items, false, ",", trailing, end);
    fmt_lower_indent(s);
  }
}

void print_query(FormatterState& s, const expr::Query& node) {
  const expr::QuerySections& q = s.tree.sections(node);
  const auto op = s.tree.items(q.op);
  const auto by = s.tree.items(q.by);
  const auto where = s.tree.items(q.where_);
  const std::string_view word = node.cmd == expr::QueryCmd::Select   ? "select"
                                : node.cmd == expr::QueryCmd::Update ? "update"
                                                                     : "delete";
  const uint32_t from_start = fmt_key_start(s, q.from);
  const uint32_t where_end = q.limit ? fmt_key_start(s, q.limit) : node.span.end;

  if (fmt_fits_on_line(s, node.span.start, node.span.end)) {
    fmt_write_token(s, word);
    fmt_write_raw(s, " ");
    if (!by.empty()) {
      fmt_print_sequence(s, op, true, ",", false, fmt_key_start(s, by[0]));
      if (op.empty()) fmt_write_raw(s, "by "); else fmt_write_token(s, "by ");
      fmt_print_sequence(s, by, true, ",", false, from_start);
      fmt_write_token(s, "from");
    } else {
      fmt_print_sequence(s, op, true, ",", false, from_start);
      if (op.empty()) fmt_write_raw(s, "from"); else fmt_write_token(s, "from");
    }
    fmt_print_node(s, q.from);
    if (!where.empty()) {
      fmt_write_token(s, "where ");
      fmt_print_sequence(s, where, true, ",", false, where_end);
    }
    if (q.limit) {
      fmt_write_token(s, "limit");
      fmt_print_node(s, q.limit);
    }
    return;
  }

  fmt_write_token(s, word);
  fmt_raise_indent(s);
  const uint32_t op_end = by.empty() ? from_start : fmt_key_start(s, by[0]);
  const uint32_t op_fit_end = op.empty() ? node.span.start : span_end(s, op.back());
  print_query_clause(s, op, node.span.start, op_fit_end, true, op_end);
  fmt_newline_if_needed(s);
  if (!by.empty()) {
    fmt_write_raw(s, "by");
    print_query_clause(s, by, fmt_key_start(s, by[0]), span_end(s, by.back()), true, from_start);
    fmt_newline_if_needed(s);
  }
  fmt_write_token(s, "from");
  fmt_print_node(s, q.from);
  if (!where.empty()) {
    fmt_newline(s);
    s.last_pos = fmt_key_start(s, where[0]);
    fmt_write_raw(s, "where");
    print_query_clause(s, where, fmt_key_start(s, where[0]), span_end(s, where.back()), false,
                       where_end);
  }
  if (q.limit) {
    fmt_newline(s);
    fmt_write_raw(s, "limit");
    s.space_pending = true;
    fmt_print_node(s, q.limit);
  }
  fmt_lower_indent(s);
}

// Whether the source text of a list item begins with `c`.
bool item_starts_with(const FormatterState& s, ExprId id, char c) {
  const uint32_t start = fmt_key_start(s, id);
  return start < s.source.size() && s.source[start] == c;
}

void print_rule(FormatterState& s, const syntax::Expr& node) {
  if (fmt_print_control(s, node)) return;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Lit>) {
          print_literal(s, s.tree.token(n.token).token);
        } else if constexpr (std::is_same_v<T, expr::Id>) {
          fmt_write_token(s, s.tree.token(n.token).token.text());
        } else if constexpr (std::is_same_v<T, expr::DelayedArg>) {
          if (s.in_inline) fmt_write_token(s, "");
        } else if constexpr (std::is_same_v<T, expr::Statement>) {
          fmt_print_node(s, n.inner.expr);
        } else if constexpr (std::is_same_v<T, expr::Block>) {
          fmt_fail(s, "Unexpected block");
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          fmt_print_node(s, n.op);
          fmt_print_node(s, n.rhs);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          print_binary(s, n);
        } else if constexpr (std::is_same_v<T, expr::Assign>) {
          print_assign(s, n);
        } else if constexpr (std::is_same_v<T, expr::Call>) {
          print_call(s, n);
        } else if constexpr (std::is_same_v<T, expr::Bracket>) {
          fmt_write_token(s, "(");
          s.space_pending = false;
          fmt_print_node(s, n.inner.expr);
          fmt_write_raw(s, ")");
        } else if constexpr (std::is_same_v<T, expr::DataFrame>) {
          const auto items = s.tree.items(n.items);
          // An ormel table whose one column begins with "(" would read back as a call of the
          // empty list, "([](e))", in a bracket: the separator after the column keeps it a table.
          const bool column_in_bracket =
              !s.brisel_syntax && items.size() == 1 && item_starts_with(s, items[0], '(');
          fmt_print_delimited(s, items, n.span, "([]", ")", column_in_bracket);
        } else if constexpr (std::is_same_v<T, expr::Matrix>) {
          fmt_print_delimited(s, s.tree.items(n.items), n.span, "[[", "]]");
        } else if constexpr (std::is_same_v<T, expr::Dict>) {
          fmt_print_delimited(s, s.tree.items(n.items), n.span, "{", "}");
        } else if constexpr (std::is_same_v<T, expr::List>) {
          const auto items = s.tree.items(n.items);
          // A list of one item must not read back as something else: in brisel "(a)" is a
          // bracket, in ormel "[[1, 2]]" a matrix. The separator after the item keeps it a list.
          const bool one_item_kept =
              items.size() == 1 && (s.brisel_syntax || item_starts_with(s, items[0], '['));
          fmt_print_delimited(s, items, n.span, s.brisel_syntax ? "(" : "[",
                              s.brisel_syntax ? ")" : "]", one_item_kept);
        } else if constexpr (std::is_same_v<T, expr::Pair>) {
          fmt_print_node(s, n.name);
          fmt_write_raw(s, ":");
          fmt_print_node(s, n.value.expr);
        } else if constexpr (std::is_same_v<T, expr::Query>) {
          print_query(s, n);
        }
        // Nil and Error print nothing.
      },
      node);
}

// The end of the node's span, read from the node already at hand.
uint32_t node_end(const FormatterState& s, const syntax::Expr& node) {
  return std::visit(
      [&](const auto& n) -> uint32_t {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Lit> || std::is_same_v<T, expr::Id>) {
          return s.tree.token(n.token).span.end;
        } else if constexpr (std::is_same_v<T, expr::Statement> ||
                             std::is_same_v<T, expr::Return> || std::is_same_v<T, expr::Raise> ||
                             std::is_same_v<T, expr::Bracket>) {
          return n.inner.span.end;
        } else if constexpr (std::is_same_v<T, expr::Pair>) {
          return n.value.span.end;
        } else {
          return n.span.end;
        }
      },
      node);
}

void print_node_here(FormatterState& s, ExprId id) {
  const syntax::Expr node = s.tree[id];
  print_rule(s, node);
  const uint32_t end = node_end(s, node);
  if (end != 0) s.last_pos = end;
}

}  // namespace

// Trees nest as deep as their source: when the stack runs low, the rest of the subtree is
// printed on a fresh one.
void fmt_print_node(FormatterState& s, ExprId id) {
  if (s.error) return;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (stack_room_left(s.stack_low, here)) {
    print_node_here(s, id);
    return;
  }
  struct Call {
    FormatterState* state;
    ExprId id;
  } call{&s, id};
  const uintptr_t outer_low = s.stack_low;
  run_on_fresh_stack(
      [](void* arg) {
        auto* c = static_cast<Call*>(arg);
        c->state->stack_low = stack_low();
        print_node_here(*c->state, c->id);
      },
      &call);
  s.stack_low = outer_low;
}

}  // namespace tarn::format

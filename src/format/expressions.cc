// The node rules of the expressions: literals, names, operators, assignments, calls,
// brackets, collections, pairs and queries; and the entry of every node rule.

#include <algorithm>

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
  size_t p = 0;
  size_t first_space = std::string_view::npos;
  while (p < text.size()) {
    if (whitespace_length(text, p) != 0) {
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
    const size_t space = whitespace_length(text, p);
    if (space == 0) {
      out.push_back(text[p]);
      ++p;
      continue;
    }
    while (p < text.size()) {
      const size_t more = whitespace_length(text, p);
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
      write_token(s, s.scratch);
      return;
    }
    default: break;
  }
  const std::string_view written = normalized_literal(s, text);
  // One blank would join this literal to the one just written into a single vector, which
  // is another program: keep two, and never let the width rule put a line break between.
  if (s.error) return;
  if (s.last_written == LastWritten::VectorItem && !written.empty() &&
      ((written[0] >= '0' && written[0] <= '9') || written[0] == '-')) {
    s.output.append("  ");
    s.output.append(written);
    s.column += 2 + written.size();
    s.space_pending = true;
    s.at_line_start = false;
    s.last_written = LastWritten::Text;
    check_output_size(s);
  } else {
    write_token(s, written);
  }
  if (is_vector_item(token.kind)) s.last_written = LastWritten::VectorItem;
}

void print_binary_parts(FormatterState& s, const expr::Binary& node, bool break_before_op) {
  const syntax::SpannedToken op = s.tree.token(node.op);
  print_node(s, node.lhs);
  if (break_before_op) {
    raise_indent(s);
    newline(s);
  }
  write_token(s, op.token.text());
  if (op.span.end != 0) s.cursor.last_pos = op.span.end;
  print_node(s, node.rhs);
  if (break_before_op) lower_indent(s);
}

void print_binary(FormatterState& s, const expr::Binary& node) {
  if (fits_on_line(s, node.span.start, node.span.end)) {
    print_binary_parts(s, node, false);
  } else if (fits_from(s, s.indent, node.span)) {
    raise_indent(s);
    newline(s);
    print_binary_parts(s, node, false);
    lower_indent(s);
  } else {
    print_binary_parts(s, node, true);
  }
}

void print_assign(FormatterState& s, const expr::Assign& node) {
  print_node(s, node.id);
  const auto indices = s.tree.items(node.indices);
  if (!indices.empty()) {
    const syntax::Punctuation& punctuation = s.config.punctuation();
    write_raw(s, punctuation.open);
    for (size_t i = 0; i < indices.size(); ++i) {
      if (i > 0) write_raw(s, punctuation.separator);
      print_node(s, indices[i]);
    }
    write_raw(s, punctuation.close);
  }
  write_raw(s, ":");
  print_node(s, node.value);
}

void print_call(FormatterState& s, const expr::Call& node) {
  print_node(s, node.f);
  s.space_pending = false;
  const syntax::Punctuation& punctuation = s.config.punctuation();
  const bool fits = fits_from(s, s.column, node.span);
  write_raw(s, punctuation.open);
  const auto args = s.tree.items(node.args);
  if (fits) {
    print_sequence(s, args, ListOf::Items, true, punctuation.separator, false, node.span.end);
  } else {
    print_one_per_line(s, args, ListOf::Items, punctuation.separator, false, node.span.end);
  }
  write_raw(s, punctuation.close);
  s.space_pending = true;
}

uint32_t span_end(const FormatterState& s, ExprId id) { return syntax::expr_span(s.tree, id).end; }

// A clause list of a query in the multi-line layout: inline after one space when its source
// fits, else one item per line two levels below the command.
void print_query_clause(FormatterState& s, std::span<const ExprId> items, uint32_t fit_start,
                        uint32_t fit_end, bool trailing, uint32_t end) {
  if (fits_on_line(s, fit_start, fit_end)) {
    write_raw(s, " ");
    print_sequence(s, items, ListOf::Items, true, ",", false, end);
  } else {
    raise_indent(s);
    newline(s);
    print_sequence(s, items, ListOf::Items, false, ",", trailing, end);
    lower_indent(s);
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
  const uint32_t from_start = key_start(s, q.from);
  const uint32_t where_end = q.limit ? key_start(s, q.limit) : node.span.end;

  if (fits_on_line(s, node.span.start, node.span.end)) {
    write_token(s, word);
    write_raw(s, " ");
    if (!by.empty()) {
      print_sequence(s, op, ListOf::Items, true, ",", false, key_start(s, by[0]));
      if (op.empty()) write_raw(s, "by "); else write_token(s, "by ");
      print_sequence(s, by, ListOf::Items, true, ",", false, from_start);
      write_token(s, "from");
    } else {
      print_sequence(s, op, ListOf::Items, true, ",", false, from_start);
      if (op.empty()) write_raw(s, "from"); else write_token(s, "from");
    }
    print_node(s, q.from);
    if (!where.empty()) {
      write_token(s, "where ");
      print_sequence(s, where, ListOf::Items, true, ",", false, where_end);
    }
    if (q.limit) {
      write_token(s, "limit");
      print_node(s, q.limit);
    }
    return;
  }

  write_token(s, word);
  raise_indent(s);
  const uint32_t op_end = by.empty() ? from_start : key_start(s, by[0]);
  const uint32_t op_fit_end = op.empty() ? node.span.start : span_end(s, op.back());
  print_query_clause(s, op, node.span.start, op_fit_end, true, op_end);
  newline_if_needed(s);
  if (!by.empty()) {
    write_raw(s, "by");
    print_query_clause(s, by, key_start(s, by[0]), span_end(s, by.back()), true, from_start);
    newline_if_needed(s);
  }
  write_token(s, "from");
  print_node(s, q.from);
  if (!where.empty()) {
    newline(s);
    s.cursor.last_pos = key_start(s, where[0]);
    write_raw(s, "where");
    print_query_clause(s, where, key_start(s, where[0]), span_end(s, where.back()), false,
                       where_end);
  }
  if (q.limit) {
    newline(s);
    write_raw(s, "limit");
    s.space_pending = true;
    print_node(s, q.limit);
  }
  lower_indent(s);
}

// Whether the source text of a list item begins with `c`.
bool item_starts_with(const FormatterState& s, ExprId id, char c) {
  const uint32_t start = key_start(s, id);
  return start < s.source.size() && s.source[start] == c;
}

// Whether an ormel table's one column, written straight after "([]", would read back as the
// rest of an expression on the empty list in a bracket: it does when its first token is a "("
// ("([](e))", a call) or an operator, of symbols or a word ("([]$(e))", "([]each(e))",
// binaries). A negative number stays one literal token after "]", but its "-" reads to a
// person as an operator, so it keeps the separator too: "([]-1,)".
bool column_extends_empty_list(const FormatterState& s, ExprId id) {
  const uint32_t start = key_start(s, id);
  const auto first = std::lower_bound(
      s.tokens.begin(), s.tokens.end(), start,
      [](const syntax::LexedToken& token, uint32_t at) { return token.span.start < at; });
  if (first == s.tokens.end() || first->span.start != start) return false;
  return first->kind == TokenKind::Op || (first->kind == TokenKind::Punc && first->punc == '(') ||
         s.source[start] == '-';
}

void print_rule(FormatterState& s, const syntax::Expr& node) {
  if (print_control(s, node)) return;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Lit>) {
          print_literal(s, s.tree.token(n.token).token);
        } else if constexpr (std::is_same_v<T, expr::Id>) {
          write_token(s, s.tree.token(n.token).token.text());
        } else if constexpr (std::is_same_v<T, expr::DelayedArg>) {
          if (s.in_inline) write_token(s, "");
        } else if constexpr (std::is_same_v<T, expr::Statement>) {
          print_node(s, n.inner.expr);
        } else if constexpr (std::is_same_v<T, expr::Block>) {
          fail(s, "Unexpected block");
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          print_node(s, n.op);
          print_node(s, n.rhs);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          print_binary(s, n);
        } else if constexpr (std::is_same_v<T, expr::Assign>) {
          print_assign(s, n);
        } else if constexpr (std::is_same_v<T, expr::Call>) {
          print_call(s, n);
        } else if constexpr (std::is_same_v<T, expr::Bracket>) {
          write_token(s, "(");
          s.space_pending = false;
          print_node(s, n.inner.expr);
          write_raw(s, ")");
        } else if constexpr (std::is_same_v<T, expr::DataFrame>) {
          const auto items = s.tree.items(n.items);
          // After a column that would extend the empty list, the separator keeps it a table.
          const bool column_in_bracket =
              !s.config.brisel() && items.size() == 1 && column_extends_empty_list(s, items[0]);
          print_delimited(s, items, n.span, "([]", ")", column_in_bracket);
        } else if constexpr (std::is_same_v<T, expr::Matrix>) {
          print_delimited(s, s.tree.items(n.items), n.span, "[[", "]]");
        } else if constexpr (std::is_same_v<T, expr::Dict>) {
          print_delimited(s, s.tree.items(n.items), n.span, "{", "}");
        } else if constexpr (std::is_same_v<T, expr::List>) {
          const auto items = s.tree.items(n.items);
          // A list of one item must not read back as something else: in brisel "(a)" is a
          // bracket, in ormel "[[1, 2]]" a matrix. The separator after the item keeps it a list.
          const bool one_item_kept =
              items.size() == 1 && (s.config.brisel() || item_starts_with(s, items[0], '['));
          print_delimited(s, items, n.span, s.config.punctuation().list_open,
                          s.config.punctuation().list_close, one_item_kept);
        } else if constexpr (std::is_same_v<T, expr::Pair>) {
          print_node(s, n.name);
          write_raw(s, ":");
          print_node(s, n.value.expr);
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
  if (end != 0) s.cursor.last_pos = end;
}

}  // namespace

// Trees nest as deep as their source: when the stack runs low, the rest of the subtree is
// printed on a fresh one.
void print_node(FormatterState& s, ExprId id) {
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

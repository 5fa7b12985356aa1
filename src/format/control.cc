// The node rules of the forms that own statement blocks: if, while, try, functions, return,
// raise, and the conditional list.
#include "format/printer.h"

namespace tarn::format {

using syntax::ExprKind;
namespace expr = syntax::expr;

namespace {

// The statements of a block; an inconsistency (and no statements) for any other node.
std::span<const ExprId> expect_block(FormatterState& s, ExprId id, std::string_view message) {
  if (const auto block = s.tree.get_if<expr::Block>(id)) return s.tree.items(block->items);
  fmt_fail(s, message);
  return {};
}

// The statements of a bracketed brisel body: inline when `fits`, else one per line one level
// deeper with "]" back at the outer indent.
void print_brisel_body(FormatterState& s, std::span<const ExprId> body, bool fits, uint32_t end) {
  if (fits) {
    fmt_print_sequence(s, body, true, ";", false, end);
  } else {
    fmt_raise_indent(s);
    fmt_newline(s);
    fmt_print_sequence(s, body, false, ";", false, end);
    fmt_lower_indent(s);
    fmt_newline_if_needed(s);
  }
}

// An ormel braced block after its "{": one statement per line one level deeper, then "}".
void print_ormel_block(FormatterState& s, std::span<const ExprId> body, bool trailing,
                       uint32_t end) {
  fmt_raise_indent(s);
  fmt_newline(s);
  fmt_print_sequence(s, body, false, ";", trailing, end);
  fmt_lower_indent(s);
  fmt_newline_if_needed(s);
  fmt_write_raw(s, "}");
}

// "if[" or "while[", the condition, ";", then the statements.
void print_brisel_form(FormatterState& s, std::string_view opener, Span span, ExprId cond,
                       ExprId body_block) {
  fmt_write_raw(s, opener);
  const bool fits = fmt_fits_on_line(s, span.start, span.end);
  fmt_print_node(s, cond);
  const auto body = expect_block(s, body_block, "Expected block");
  // "if[c;]" holds one empty statement; "if[c]" none.
  if (!body.empty()) fmt_write_raw(s, ";");
  print_brisel_body(s, body, fits, span.end);
  fmt_write_raw(s, "]");
}

// "if (", "while (" or " catch (", the node, ") {": the node starts right after the
// parenthesis, whatever space was pending.
void print_ormel_head(FormatterState& s, std::string_view opener, ExprId inner) {
  fmt_write_raw(s, opener);
  s.space_pending = false;
  fmt_print_node(s, inner);
  fmt_write_raw(s, ") {");
}

void print_if(FormatterState& s, const expr::If& node) {
  if (s.brisel_syntax) {
    print_brisel_form(s, "if[", node.span, node.cond, node.then);
    return;
  }
  print_ormel_head(s, "if (", node.cond);
  print_ormel_block(s, expect_block(s, node.then, "Expected block"), true,
                    fmt_key_start(s, node.else_));
  if (s.tree.kind(node.else_) == ExprKind::Nil) return;
  // "} else", however the block's last statement ended.
  s.space_pending = true;
  fmt_write_token(s, "else");
  if (s.tree.kind(node.else_) == ExprKind::If) {
    fmt_write_raw(s, " ");
    fmt_print_node(s, node.else_);
    return;
  }
  fmt_write_raw(s, " {");
  print_ormel_block(s, expect_block(s, node.else_, "Expected block"), true, node.span.end);
}

void print_while(FormatterState& s, const expr::While& node) {
  if (s.brisel_syntax) {
    print_brisel_form(s, "while[", node.span, node.cond, node.body);
    return;
  }
  print_ormel_head(s, "while (", node.cond);
  print_ormel_block(s, expect_block(s, node.body, "Expected block"), true, node.span.end);
}

void print_try(FormatterState& s, const expr::Try& node) {
  const uint32_t catch_start = fmt_key_start(s, node.catch_);
  if (s.brisel_syntax) {
    fmt_write_raw(s, "try[");
    const size_t width =
        s.column + (node.span.end - std::min(node.span.start, node.span.end)) + 1;
    const auto body = expect_block(s, node.try_, "Expected try block");
    const auto handler = expect_block(s, node.catch_, "Expected catch block");
    if (width < s.max_width) {
      fmt_print_sequence(s, body, true, ";", false, catch_start);
      fmt_write_raw(s, "]");
      fmt_write_raw(s, "catch[");
      fmt_print_sequence(s, handler, true, ";", false, node.span.end);
      fmt_write_raw(s, "]");
      return;
    }
    // No ";" after the last statement: in brisel it would add an empty statement, which is
    // then the block's value.
    fmt_newline(s);
    fmt_raise_indent(s);
    fmt_print_sequence(s, body, false, ";", false, catch_start);
    fmt_newline_if_needed(s);
    fmt_lower_indent(s);
    fmt_write_raw(s, "]catch[");
    fmt_raise_indent(s);
    fmt_newline(s);
    fmt_print_sequence(s, handler, false, ";", false, node.span.end);
    fmt_lower_indent(s);
    fmt_newline_if_needed(s);
    fmt_write_raw(s, "]");
    return;
  }
  fmt_write_raw(s, "try {");
  print_ormel_block(s, expect_block(s, node.try_, "Expected try block"), true,
                    fmt_key_start(s, node.err_id));
  // print_ormel_block wrote the "}": the handler follows on its line.
  print_ormel_head(s, " catch (", node.err_id);
  print_ormel_block(s, expect_block(s, node.catch_, "Expected catch block"), true, node.span.end);
}

void print_function(FormatterState& s, const expr::Fn& node) {
  const auto params = s.tree.items(node.params);
  if (s.brisel_syntax) {
    const size_t width =
        s.column + (node.span.end - std::min(node.span.start, node.span.end)) + 1;
    fmt_write_token(s, "{[");
    fmt_print_sequence(s, params, true, s.separator, false, 0);
    const auto body = expect_block(s, node.body, "Expected block");
    if (width < s.max_width) {
      fmt_write_raw(s, "] ");
      fmt_print_sequence(s, body, true, ";", false, node.span.end);
      fmt_write_token(s, "}");
    } else {
      fmt_write_raw(s, "]");
      print_brisel_body(s, body, false, node.span.end);
      fmt_write_raw(s, "}");
    }
    return;
  }
  fmt_write_token(s, "function(");
  fmt_print_sequence(s, params, true, s.separator, false, 0);
  fmt_write_raw(s, ") {");
  print_ormel_block(s, expect_block(s, node.body, "Expected block"), false, node.span.end);
}

void print_cond_list(FormatterState& s, std::span<const ExprId> items, Span span) {
  fmt_write_token(s, s.brisel_syntax ? "$[" : "if{");
  s.space_pending = false;
  const size_t width = s.column + (span.end - std::min(span.start, span.end)) + 1;
  // As in every ormel statement list, no ";" after a statement that ends with its block.
  auto separated = [&](ExprId id) {
    if (s.brisel_syntax) return true;
    const ExprKind kind = s.tree.kind(id);
    return kind != ExprKind::If && kind != ExprKind::While && kind != ExprKind::Try;
  };
  if (width < s.max_width) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        if (separated(items[i - 1])) {
          fmt_write_raw(s, ";");
        } else {
          s.space_pending = true;  // "} next", however the block ended
        }
      }
      fmt_print_node(s, items[i]);
    }
  } else {
    fmt_raise_indent(s);
    fmt_newline(s);
    for (size_t i = 0; i < items.size(); ++i) {
      const bool last = i + 1 == items.size();
      const bool condition = i % 2 == 0;
      if (condition && !last) {
        fmt_print_node(s, items[i]);
        if (separated(items[i])) fmt_write_raw(s, ";");
      } else if (!condition && !last) {
        fmt_raise_indent(s);
        fmt_print_node(s, items[i]);
        if (separated(items[i])) fmt_write_raw(s, ";");
        fmt_lower_indent(s);
      } else if (condition) {
        fmt_raise_indent(s);
        fmt_print_node(s, items[i]);
        fmt_lower_indent(s);
        fmt_lower_indent(s);
      } else {
        fmt_print_node(s, items[i]);
        fmt_lower_indent(s);
      }
      fmt_newline(s);
    }
  }
  fmt_write_raw(s, s.brisel_syntax ? "]" : "}");
}

}  // namespace

bool fmt_print_control(FormatterState& s, const syntax::Expr& node) {
  if (const auto* n = std::get_if<expr::If>(&node)) {
    print_if(s, *n);
  } else if (const auto* n = std::get_if<expr::While>(&node)) {
    print_while(s, *n);
  } else if (const auto* n = std::get_if<expr::Try>(&node)) {
    print_try(s, *n);
  } else if (const auto* n = std::get_if<expr::Fn>(&node)) {
    print_function(s, *n);
  } else if (const auto* n = std::get_if<expr::Return>(&node)) {
    fmt_write_raw(s, s.brisel_syntax ? ": " : "return ");
    fmt_print_node(s, n->inner.expr);
  } else if (const auto* n = std::get_if<expr::Raise>(&node)) {
    fmt_write_raw(s, "raise ");
    fmt_print_node(s, n->inner.expr);
  } else if (const auto* n = std::get_if<expr::IfElse>(&node)) {
    print_cond_list(s, s.tree.items(n->items), n->span);
  } else {
    return false;
  }
  return true;
}

}  // namespace tarn::format

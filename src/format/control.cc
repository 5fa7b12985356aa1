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
  fail(s, message);
  return {};
}

// The statements of a bracketed brisel body: inline when `fits`, else one per line one level
// deeper with "]" back at the outer indent.
void print_brisel_body(FormatterState& s, std::span<const ExprId> body, bool fits, uint32_t end) {
  if (fits) {
    print_sequence(s, body, ListOf::Statements, true, ";", false, end);
  } else {
    print_one_per_line(s, body, ListOf::Statements, ";", false, end);
  }
}

// An ormel braced block after its "{": one statement per line one level deeper, then "}".
void print_ormel_block(FormatterState& s, std::span<const ExprId> body, bool trailing,
                       uint32_t end) {
  print_one_per_line(s, body, ListOf::Statements, ";", trailing, end);
  write_raw(s, "}");
}

// "if[" or "while[", the condition, ";", then the statements.
void print_brisel_form(FormatterState& s, std::string_view opener, Span span, ExprId cond,
                       ExprId body_block) {
  write_raw(s, opener);
  const bool fits = fits_on_line(s, span.start, span.end);
  print_node(s, cond);
  const auto body = expect_block(s, body_block, "Expected block");
  // "if[c;]" holds one empty statement; "if[c]" none.
  if (!body.empty()) write_raw(s, ";");
  print_brisel_body(s, body, fits, span.end);
  write_raw(s, "]");
}

// "if (", "while (" or " catch (", the node, ") {": the node starts right after the
// parenthesis, whatever space was pending.
void print_ormel_head(FormatterState& s, std::string_view opener, ExprId inner) {
  write_raw(s, opener);
  s.space_pending = false;
  print_node(s, inner);
  write_raw(s, ") {");
}

void print_if(FormatterState& s, const expr::If& node) {
  if (s.config.brisel()) {
    print_brisel_form(s, "if[", node.span, node.cond, node.then);
    return;
  }
  print_ormel_head(s, "if (", node.cond);
  print_ormel_block(s, expect_block(s, node.then, "Expected block"), true,
                    key_start(s, node.else_));
  if (s.tree.kind(node.else_) == ExprKind::Nil) return;
  // "} else", however the block's last statement ended.
  s.space_pending = true;
  write_token(s, "else");
  if (s.tree.kind(node.else_) == ExprKind::If) {
    write_raw(s, " ");
    print_node(s, node.else_);
    return;
  }
  write_raw(s, " {");
  print_ormel_block(s, expect_block(s, node.else_, "Expected block"), true, node.span.end);
}

void print_while(FormatterState& s, const expr::While& node) {
  if (s.config.brisel()) {
    print_brisel_form(s, "while[", node.span, node.cond, node.body);
    return;
  }
  print_ormel_head(s, "while (", node.cond);
  print_ormel_block(s, expect_block(s, node.body, "Expected block"), true, node.span.end);
}

void print_try(FormatterState& s, const expr::Try& node) {
  const uint32_t catch_start = key_start(s, node.catch_);
  if (s.config.brisel()) {
    write_raw(s, "try[");
    const bool fits = fits_from(s, s.column, node.span);
    const auto body = expect_block(s, node.try_, "Expected try block");
    const auto handler = expect_block(s, node.catch_, "Expected catch block");
    if (fits) {
      print_sequence(s, body, ListOf::Statements, true, ";", false, catch_start);
      write_raw(s, "]");
      write_raw(s, "catch[");
      print_sequence(s, handler, ListOf::Statements, true, ";", false, node.span.end);
      write_raw(s, "]");
      return;
    }
    // No ";" after the last statement: in brisel it would add an empty statement, which is
    // then the block's value.
    print_one_per_line(s, body, ListOf::Statements, ";", false, catch_start);
    write_raw(s, "]catch[");
    print_one_per_line(s, handler, ListOf::Statements, ";", false, node.span.end);
    write_raw(s, "]");
    return;
  }
  write_raw(s, "try {");
  print_ormel_block(s, expect_block(s, node.try_, "Expected try block"), true,
                    key_start(s, node.err_id));
  // print_ormel_block wrote the "}": the handler follows on its line.
  print_ormel_head(s, " catch (", node.err_id);
  print_ormel_block(s, expect_block(s, node.catch_, "Expected catch block"), true, node.span.end);
}

void print_function(FormatterState& s, const expr::Fn& node) {
  const auto params = s.tree.items(node.params);
  if (s.config.brisel()) {
    const bool fits = fits_from(s, s.column, node.span);
    write_token(s, "{[");
    print_sequence(s, params, ListOf::Items, true, s.config.punctuation().separator, false, 0);
    const auto body = expect_block(s, node.body, "Expected block");
    if (fits) {
      write_raw(s, "] ");
      print_sequence(s, body, ListOf::Statements, true, ";", false, node.span.end);
      write_token(s, "}");
    } else {
      write_raw(s, "]");
      print_brisel_body(s, body, false, node.span.end);
      write_raw(s, "}");
    }
    return;
  }
  write_token(s, "function(");
  print_sequence(s, params, ListOf::Items, true, s.config.punctuation().separator, false, 0);
  write_raw(s, ") {");
  print_ormel_block(s, expect_block(s, node.body, "Expected block"), false, node.span.end);
}

void print_cond_list(FormatterState& s, std::span<const ExprId> items, Span span) {
  write_token(s, s.config.brisel() ? "$[" : "if{");
  s.space_pending = false;
  const bool fits = fits_from(s, s.column, span);
  if (fits) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        if (!ends_with_block(s, items[i - 1])) {
          write_raw(s, ";");
        } else {
          s.space_pending = true;  // "} next", however the block ended
        }
      }
      print_node(s, items[i]);
    }
  } else {
    raise_indent(s);
    newline(s);
    for (size_t i = 0; i < items.size(); ++i) {
      const bool last = i + 1 == items.size();
      const bool condition = i % 2 == 0;
      if (condition && !last) {
        print_node(s, items[i]);
        if (!ends_with_block(s, items[i])) write_raw(s, ";");
      } else if (!condition && !last) {
        raise_indent(s);
        print_node(s, items[i]);
        if (!ends_with_block(s, items[i])) write_raw(s, ";");
        lower_indent(s);
      } else if (condition) {
        raise_indent(s);
        print_node(s, items[i]);
        lower_indent(s);
        lower_indent(s);
      } else {
        print_node(s, items[i]);
        lower_indent(s);
      }
      newline(s);
    }
  }
  write_raw(s, s.config.brisel() ? "]" : "}");
}

}  // namespace

bool print_control(FormatterState& s, const syntax::Expr& node) {
  if (const auto* n = std::get_if<expr::If>(&node)) {
    print_if(s, *n);
  } else if (const auto* n = std::get_if<expr::While>(&node)) {
    print_while(s, *n);
  } else if (const auto* n = std::get_if<expr::Try>(&node)) {
    print_try(s, *n);
  } else if (const auto* n = std::get_if<expr::Fn>(&node)) {
    print_function(s, *n);
  } else if (const auto* n = std::get_if<expr::Return>(&node)) {
    write_raw(s, s.config.brisel() ? ": " : "return ");
    print_node(s, n->inner.expr);
  } else if (const auto* n = std::get_if<expr::Raise>(&node)) {
    write_raw(s, "raise ");
    print_node(s, n->inner.expr);
  } else if (const auto* n = std::get_if<expr::IfElse>(&node)) {
    print_cond_list(s, s.tree.items(n->items), n->span);
  } else {
    return false;
  }
  return true;
}

}  // namespace tarn::format

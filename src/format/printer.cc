// The layout primitives and the two list printers every node rule is built from.
#include <algorithm>

#include "format/printer.h"

namespace tarn::format {

using syntax::ExprKind;

FormatterState::FormatterState(const ExprTree& tree, std::span<const CommentSpan> comments,
                               std::string_view source, bool brisel)
    : tree(tree), comments(comments), source(source), separator(brisel ? ";" : ","),
      brisel_syntax(brisel) {}

void fmt_fail(FormatterState& s, std::string_view message) {
  if (!s.error) s.error = FormatError{FormatError::Kind::ParseExpr, std::string(message)};
}

void fmt_check_output_size(FormatterState& s) {
  if (s.output.size() <= s.output_limit || s.error) return;
  s.error = FormatError{FormatError::Kind::OutputTooLarge,
                        "the formatted text would pass the limit of " +
                            std::to_string(s.output_limit) + " bytes"};
}

uint32_t fmt_key_start(const FormatterState& s, ExprId id) {
  return syntax::expr_key_span(s.tree, id).start;
}

void fmt_newline(FormatterState& s) {
  if (s.error) return;
  s.output.push_back('\n');
  s.column = 0;
  s.line_start_column = 0;
  s.at_line_start = true;
  s.after_vector_item = false;
  fmt_check_output_size(s);
}

void fmt_newline_if_needed(FormatterState& s) {
  if (!s.at_line_start) fmt_newline(s);
}

// Only a line that holds nothing yet is padded: text after text on the same line (a separator
// after a token the width rule moved, say) is written where the line stands.
void fmt_pad_to_indent(FormatterState& s) {
  // Past this only tens of thousands of nested levels reach, and every line would carry that
  // many blanks: such lines start at the margin.
  constexpr size_t kWidestIndent = 65535;
  if (s.error) return;
  if (s.at_line_start && s.indent > s.column && s.indent <= kWidestIndent) {
    s.output.append(s.indent - s.column, ' ');
    s.column = s.indent;
    s.line_start_column = s.indent;
    fmt_check_output_size(s);
  }
}

void fmt_raise_indent(FormatterState& s) { s.indent += s.indent_unit; }

void fmt_lower_indent(FormatterState& s) {
  s.indent = s.indent >= s.indent_unit ? s.indent - s.indent_unit : 0;
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void fmt_write_raw(FormatterState& s, std::string_view text) {
  fmt_pad_to_indent(s);
  if (s.error) return;
  if (text.starts_with("//")) {
    s.output.append(trim(text));
    fmt_newline(s);
    return;
  }
  s.output.append(text);
  s.column += text.size();
  s.at_line_start = false;
  if (!text.empty()) {
    s.after_vector_item = false;
    s.after_block_comment = text.starts_with("/*");
  }
  fmt_check_output_size(s);
}

// Whether two texts written side by side could read as other tokens than the two they are
// ("limit" "0w", ":" "-1"): any bytes but white space, brackets and separators.
bool sticky(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case '(': case ')': case '[': case ']': case '{': case '}': case ';': case ',':
      return false;
    default: return true;
  }
}

void fmt_write_token(FormatterState& s, std::string_view text) {
  fmt_pad_to_indent(s);
  if (s.error) return;
  if (s.column + text.size() + 1 > s.max_width) {
    if (!s.wrapped) {
      fmt_raise_indent(s);
      s.wrapped = true;
    }
    fmt_newline(s);
  } else if (s.column > s.line_start_column &&
             (s.space_pending ||
              (!text.empty() && !s.after_block_comment && sticky(text.front()) &&
               sticky(s.output.back())))) {
    s.output.push_back(' ');
    s.column += 1;
  }
  s.space_pending = true;
  s.output.append(text);
  s.column += text.size();
  s.at_line_start = false;
  s.after_vector_item = false;
  s.after_block_comment = false;
  fmt_check_output_size(s);
}

bool fmt_fits_on_line(const FormatterState& s, uint32_t start, uint32_t end) {
  if (end < start) end = start;
  if (end > s.source.size()) end = static_cast<uint32_t>(s.source.size());
  if (start > end) start = end;
  // The width first: only a range shorter than a line is worth scanning.
  if (s.column + (end - start) + 1 >= s.max_width) return false;
  return s.source.substr(start, end - start).find('\n') == std::string_view::npos;
}

void fmt_print_sequence(FormatterState& s, std::span<const ExprId> items, bool inline_form,
                        std::string_view separator, bool trailing, uint32_t end) {
  const ExprTree& tree = s.tree;
  const uint32_t first = items.empty() ? end : fmt_key_start(s, items[0]);
  if (first != 0) s.target_pos = first;
  if (items.empty()) {
    if (end > s.last_pos) {
      s.target_pos = end;
      fmt_flush_comments(s, !inline_form);
    }
    return;
  }
  // Ormel statements that end with a block take no ";" (the grammar refuses one there).
  const bool ormel_statements = !s.brisel_syntax && separator == ";";
  auto suppressed = [&](ExprId id) {
    if (!ormel_statements) return false;
    const ExprKind kind = tree.kind(id);
    return kind == ExprKind::If || kind == ExprKind::While || kind == ExprKind::Try;
  };

  if (inline_form) {
    fmt_flush_comments(s, false);
    s.space_pending = false;
    s.in_inline = true;
    for (size_t i = 0; i < items.size() && !s.error; ++i) {
      fmt_print_node(s, items[i]);
      if (!suppressed(items[i]) && (i + 1 < items.size() || trailing)) {
        fmt_write_raw(s, separator);
      }
    }
    fmt_flush_comments(s, false);
    s.in_inline = false;
  } else {
    for (size_t i = 0; i < items.size() && !s.error; ++i) {
      fmt_flush_comments(s, true);
      s.space_pending = false;
      if (s.wrapped) {
        s.wrapped = false;
        fmt_lower_indent(s);
      }
      fmt_print_node(s, items[i]);
      if (i + 1 < items.size()) {
        if (!suppressed(items[i])) fmt_write_raw(s, separator);
        fmt_flush_comments(s, true);
        if (tree.kind(items[i + 1]) != ExprKind::Nil && !s.at_line_start) fmt_newline(s);
        const uint32_t next = fmt_key_start(s, items[i + 1]);
        if (next != 0) s.target_pos = next;
      } else if (trailing) {
        if (!suppressed(items[i]) && tree.kind(items[i]) != ExprKind::Nil) {
          fmt_write_raw(s, separator);
        }
        fmt_flush_comments(s, true);
      }
    }
  }
  if (end > s.last_pos) {
    s.target_pos = end;
    fmt_flush_comments(s, !inline_form);
  }
}

void fmt_print_delimited(FormatterState& s, std::span<const ExprId> items, Span span,
                         std::string_view opener, std::string_view closer,
                         bool always_trailing) {
  const size_t width = s.column + (span.end - std::min(span.start, span.end)) + 1;
  fmt_write_token(s, opener);
  // The opener's length is a guess at where the source's own opener ends: keep the position
  // inside the source and on a character boundary.
  size_t moved = std::min<size_t>(size_t{s.last_pos} + opener.size(), s.source.size());
  while (moved < s.source.size() && (static_cast<unsigned char>(s.source[moved]) & 0xC0) == 0x80) {
    ++moved;
  }
  s.last_pos = static_cast<uint32_t>(moved);
  if (width < s.max_width) {
    fmt_print_sequence(s, items, true, s.separator, always_trailing, span.end);
  } else {
    fmt_raise_indent(s);
    fmt_newline(s);
    fmt_print_sequence(s, items, false, s.separator, true, span.end);
    fmt_lower_indent(s);
    fmt_newline_if_needed(s);
  }
  fmt_write_raw(s, closer);
}

}  // namespace tarn::format

// The layout primitives and the two list printers every node rule is built from.
#include "format/printer.h"

#include <algorithm>

#include "support/memory_ledger.h"
#include "support/text.h"

namespace tarn::format {

using syntax::ExprKind;

FormatterState::FormatterState(const FormatterConfig& config, const ExprTree& tree,
                               std::span<const syntax::LexedToken> tokens,
                               std::span<const syntax::LexedToken> comments,
                               std::string_view source)
    : config(config), tree(tree), tokens(tokens), comments(comments), source(source) {}

void fail(FormatterState& s, std::string_view message) {
  if (!s.error) s.error = FormatError{FormatError::Kind::ParseExpr, std::string(message)};
}

void check_output_size(FormatterState& s) {
  if (s.output.size() < s.output_check_at) return;
  constexpr size_t kRoom = size_t{64} << 10;
  room_for(s.output, kRoom, kRoom);
  s.output_check_at = std::min(s.output.capacity() - kRoom, s.config.output_limit) + 1;
  if (s.output.size() <= s.config.output_limit || s.error) return;
  s.error = FormatError{FormatError::Kind::OutputTooLarge,
                        "the formatted text would pass the limit of " +
                            std::to_string(s.config.output_limit) + " bytes"};
}

uint32_t key_start(const FormatterState& s, ExprId id) {
  return syntax::expr_key_span(s.tree, id).start;
}

void newline(FormatterState& s) {
  if (s.error) return;
  s.output.push_back('\n');
  s.column = 0;
  s.line_start_column = 0;
  s.at_line_start = true;
  s.last_written = LastWritten::Text;
  check_output_size(s);
}

void newline_if_needed(FormatterState& s) {
  if (!s.at_line_start) newline(s);
}

// Only a line that holds nothing yet is padded: text after text on the same line (a separator
// after a token the width rule moved, say) is written where the line stands.
void pad_to_indent(FormatterState& s) {
  // Past this only tens of thousands of nested levels reach, and every line would carry that
  // many blanks: such lines start at the margin.
  constexpr size_t kWidestIndent = 65535;
  if (s.error) return;
  if (s.at_line_start && s.indent > s.column && s.indent <= kWidestIndent) {
    s.output.append(s.indent - s.column, ' ');
    s.column = s.indent;
    s.line_start_column = s.indent;
    check_output_size(s);
  }
}

void raise_indent(FormatterState& s) { s.indent += s.config.indent_unit; }

void lower_indent(FormatterState& s) {
  s.indent = s.indent >= s.config.indent_unit ? s.indent - s.config.indent_unit : 0;
}

void write_raw(FormatterState& s, std::string_view text) {
  pad_to_indent(s);
  if (s.error) return;
  if (text.starts_with("//")) {
    s.output.append(trim_ascii_whitespace(text));
    newline(s);
    return;
  }
  s.output.append(text);
  s.column += text.size();
  s.at_line_start = false;
  if (!text.empty()) {
    s.last_written = text.starts_with("/*") ? LastWritten::BlockComment : LastWritten::Text;
  }
  check_output_size(s);
}

namespace {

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

}  // namespace

void write_token(FormatterState& s, std::string_view text) {
  pad_to_indent(s);
  if (s.error) return;
  if (s.column + text.size() + 1 > s.config.max_width) {
    if (!s.wrapped) {
      raise_indent(s);
      s.wrapped = true;
    }
    newline(s);
  } else if (s.column > s.line_start_column &&
             (s.space_pending ||
              (!text.empty() && s.last_written != LastWritten::BlockComment &&
               sticky(text.front()) && sticky(s.output.back())))) {
    s.output.push_back(' ');
    s.column += 1;
  }
  s.space_pending = true;
  s.output.append(text);
  s.column += text.size();
  s.at_line_start = false;
  s.last_written = LastWritten::Text;
  check_output_size(s);
}

bool fits_from(const FormatterState& s, size_t column, Span span) {
  const size_t length = span.end - std::min(span.start, span.end);
  return column + length + 1 < s.config.max_width;
}

bool fits_on_line(const FormatterState& s, uint32_t start, uint32_t end) {
  if (end < start) end = start;
  if (end > s.source.size()) end = static_cast<uint32_t>(s.source.size());
  if (start > end) start = end;
  // The width first: only a range shorter than a line is worth scanning.
  if (!fits_from(s, s.column, Span{start, end})) return false;
  return s.source.substr(start, end - start).find('\n') == std::string_view::npos;
}

bool ends_with_block(const FormatterState& s, ExprId id) {
  if (s.config.brisel()) return false;
  const ExprKind kind = s.tree.kind(id);
  return kind == ExprKind::If || kind == ExprKind::While || kind == ExprKind::Try;
}

void print_sequence(FormatterState& s, std::span<const ExprId> items, ListOf list,
                    bool inline_form, std::string_view separator, bool trailing, uint32_t end) {
  const ExprTree& tree = s.tree;
  const uint32_t first = items.empty() ? end : key_start(s, items[0]);
  if (first != 0) s.cursor.target_pos = first;
  if (items.empty()) {
    if (end > s.cursor.last_pos) {
      s.cursor.target_pos = end;
      flush_comments(s, !inline_form);
    }
    return;
  }
  auto separated = [&](ExprId id) {
    return list != ListOf::Statements || !ends_with_block(s, id);
  };

  if (inline_form) {
    flush_comments(s, false);
    s.space_pending = false;
    s.in_inline = true;
    for (size_t i = 0; i < items.size() && !s.error; ++i) {
      print_node(s, items[i]);
      if (separated(items[i]) && (i + 1 < items.size() || trailing)) write_raw(s, separator);
    }
    flush_comments(s, false);
    s.in_inline = false;
  } else {
    for (size_t i = 0; i < items.size() && !s.error; ++i) {
      flush_comments(s, true);
      // A Nil prints nothing, so it leaves the space owed to what follows the list as it was:
      // after the "}" of a block that ends in one, the next argument still gets its space.
      if (tree.kind(items[i]) != ExprKind::Nil) s.space_pending = false;
      if (s.wrapped) {
        s.wrapped = false;
        lower_indent(s);
      }
      print_node(s, items[i]);
      if (i + 1 < items.size()) {
        if (separated(items[i])) write_raw(s, separator);
        flush_comments(s, true);
        if (tree.kind(items[i + 1]) != ExprKind::Nil && !s.at_line_start) newline(s);
        const uint32_t next = key_start(s, items[i + 1]);
        if (next != 0) s.cursor.target_pos = next;
      } else if (trailing) {
        if (separated(items[i]) && tree.kind(items[i]) != ExprKind::Nil) {
          write_raw(s, separator);
        }
        flush_comments(s, true);
      }
    }
  }
  if (end > s.cursor.last_pos) {
    s.cursor.target_pos = end;
    flush_comments(s, !inline_form);
  }
}

void print_one_per_line(FormatterState& s, std::span<const ExprId> items, ListOf list,
                        std::string_view separator, bool trailing, uint32_t end) {
  raise_indent(s);
  newline(s);
  print_sequence(s, items, list, false, separator, trailing, end);
  lower_indent(s);
  newline_if_needed(s);
}

void print_delimited(FormatterState& s, std::span<const ExprId> items, Span span,
                     std::string_view opener, std::string_view closer,
                     bool always_trailing) {
  const bool fits = fits_from(s, s.column, span);
  write_token(s, opener);
  // The opener's length is a guess at where the source's own opener ends: keep the position
  // inside the source and on a character boundary.
  size_t moved = std::min<size_t>(size_t{s.cursor.last_pos} + opener.size(), s.source.size());
  while (moved < s.source.size() && (static_cast<unsigned char>(s.source[moved]) & 0xC0) == 0x80) {
    ++moved;
  }
  s.cursor.last_pos = static_cast<uint32_t>(moved);
  const std::string_view separator = s.config.punctuation().separator;
  if (fits) {
    print_sequence(s, items, ListOf::Items, true, separator, always_trailing, span.end);
  } else {
    print_one_per_line(s, items, ListOf::Items, separator, true, span.end);
  }
  write_raw(s, closer);
}

}  // namespace tarn::format

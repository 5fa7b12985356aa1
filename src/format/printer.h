// The printer's state and the primitives through which every byte of formatted text is
// written. Internal to the formatter: format.h is the component's public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "syntax/expr.h"

namespace tarn::format {

using syntax::ExprId;
using syntax::ExprTree;
using syntax::Span;

struct CommentSpan {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct FormatterState {
  const ExprTree& tree;
  std::span<const CommentSpan> comments;
  std::string output;
  std::string_view source;
  std::string_view separator;  // of delimited lists, arguments and parameters
  size_t indent = 0;
  size_t indent_unit = 2;
  size_t column = 0;
  size_t next_comment = 0;
  // Comments are written in source order, each at most once: the first one not written yet,
  // and the first one passed over (the comments' size while none was).
  size_t next_unwritten_comment = 0;
  size_t first_dropped_comment = SIZE_MAX;
  size_t max_width = 100;
  uint32_t last_pos = 0;    // how far the source counts as printed
  uint32_t target_pos = 0;  // how far comments and blank lines are flushed next
  bool brisel_syntax = false;
  bool wrapped = false;  // the width rule moved a token since the statement began
  bool space_pending = false;
  bool in_inline = false;
  bool at_line_start = false;
  // Where the current line's text begins: the indent it was padded to, or 0 on a line the
  // width rule began (such a line is never padded, so that nothing lands between two tokens
  // that the line already holds).
  size_t line_start_column = 0;
  // The last thing written is a literal that a following number could extend into a vector.
  bool after_vector_item = false;
  // The last text written is a block comment, after which nothing can run on into a token.
  bool after_block_comment = false;
  std::string scratch;  // a token built from pieces
  // Printing stops once the output passes this many bytes.
  size_t output_limit = SIZE_MAX;
  // Set by an internal inconsistency or by the output passing its limit; printing stops, every
  // primitive writes nothing more, and the call reports it.
  std::optional<FormatError> error;
  // Lowest usable address of the stack the printer runs on now (0 when unknown).
  uintptr_t stack_low = 0;

  FormatterState(const ExprTree& tree, std::span<const CommentSpan> comments,
                 std::string_view source, bool brisel);
};

// Layout primitives.
void fmt_newline(FormatterState& s);
void fmt_newline_if_needed(FormatterState& s);
void fmt_pad_to_indent(FormatterState& s);
void fmt_write_raw(FormatterState& s, std::string_view text);
void fmt_write_token(FormatterState& s, std::string_view text);
bool fmt_fits_on_line(const FormatterState& s, uint32_t start, uint32_t end);
void fmt_raise_indent(FormatterState& s);
void fmt_lower_indent(FormatterState& s);

// The list printers.
void fmt_print_sequence(FormatterState& s, std::span<const ExprId> items, bool inline_form,
                        std::string_view separator, bool trailing, uint32_t end);
// `always_trailing`: write the separator after the last item in the inline form too.
void fmt_print_delimited(FormatterState& s, std::span<const ExprId> items, Span span,
                         std::string_view opener, std::string_view closer,
                         bool always_trailing = false);

// Comments and blank lines between `last_pos` and `target_pos` (comments.cc), for a sequence
// printed one element per line or inline.
void fmt_flush_comments(FormatterState& s, bool one_per_line);

// One node and its children (expressions.cc, control.cc).
void fmt_print_node(FormatterState& s, ExprId id);
// The rules of the control forms, functions and conditional lists (control.cc); false when
// the node is not one of them.
bool fmt_print_control(FormatterState& s, const syntax::Expr& node);

// Records an internal inconsistency (the first error wins).
void fmt_fail(FormatterState& s, std::string_view message);
// Stops printing when the output has passed its limit.
void fmt_check_output_size(FormatterState& s);

// The start of the node's key span, the first source position a list item stands at.
uint32_t fmt_key_start(const FormatterState& s, ExprId id);

}  // namespace tarn::format

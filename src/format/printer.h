// The printer's configuration and state, and the primitives through which every byte of
// formatted text is written. Internal to the formatter: format.h is the component's public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/format.h"
#include "syntax/expr.h"
#include "syntax/syntax.h"
#include "syntax/token.h"

namespace tarn::format {

using syntax::ExprId;
using syntax::ExprTree;
using syntax::Span;

// What stays fixed while one text is printed: its syntax and the measures of the layout.
struct FormatterConfig {
  syntax::Syntax syntax = syntax::Syntax::Ormel;
  size_t max_width = 100;
  size_t indent_unit = 2;
  // Printing stops once the output passes this many bytes.
  size_t output_limit = SIZE_MAX;

  bool brisel() const { return syntax == syntax::Syntax::Brisel; }
  // The syntax's brackets and separator; the separator parts delimited lists, arguments and
  // parameters.
  const syntax::Punctuation& punctuation() const { return syntax::punctuation_of(syntax); }
};

// What the output ended with, as far as the next text written cares.
enum class LastWritten : uint8_t {
  Text,
  // A literal that a following number could extend into a vector.
  VectorItem,
  // A block comment, after which nothing can run on into a token.
  BlockComment,
};

// How far the source is printed, and the comments written back from it (comments.cc).
struct CommentCursor {
  uint32_t last_pos = 0;    // how far the source counts as printed
  uint32_t target_pos = 0;  // how far comments and blank lines are flushed next
  size_t next = 0;          // the first comment not yet written or passed over
  // Comments are written in source order, each at most once: the first one not written yet,
  // and the first one passed over (SIZE_MAX while none was).
  size_t next_unwritten = 0;
  size_t first_dropped = SIZE_MAX;

  // The first comment the output leaves out: one passed over, else the first of those after
  // the last one written (the comments' count when the output keeps them all).
  size_t first_left_out() const {
    return first_dropped != SIZE_MAX ? first_dropped : next_unwritten;
  }
};

struct FormatterState {
  const FormatterConfig config;
  // The text being printed: its tree, the tokens the grammar read, its comment tokens and its
  // source.
  const ExprTree& tree;
  std::span<const syntax::LexedToken> tokens;
  std::span<const syntax::LexedToken> comments;
  std::string_view source;

  std::string output;
  // The size of output from which check_output_size has work to do: making room, or failing.
  size_t output_check_at = 0;
  // Set by an internal inconsistency or by the output passing its limit; printing stops, every
  // primitive writes nothing more, and the call reports it.
  std::optional<FormatError> error;

  // The current output line.
  size_t indent = 0;
  size_t column = 0;
  // Where the current line's text begins: the indent it was padded to, or 0 on a line the
  // width rule began (such a line is never padded, so that nothing lands between two tokens
  // that the line already holds).
  size_t line_start_column = 0;
  bool at_line_start = false;
  bool space_pending = false;
  bool wrapped = false;  // the width rule moved a token since the statement began
  bool in_inline = false;
  LastWritten last_written = LastWritten::Text;

  CommentCursor cursor;

  std::string scratch;  // a token built from pieces
  // Lowest usable address of the stack the printer runs on now (0 when unknown).
  uintptr_t stack_low = 0;

  FormatterState(const FormatterConfig& config, const ExprTree& tree,
                 std::span<const syntax::LexedToken> tokens,
                 std::span<const syntax::LexedToken> comments, std::string_view source);
};

// Layout primitives.
void newline(FormatterState& s);
void newline_if_needed(FormatterState& s);
void pad_to_indent(FormatterState& s);
void write_raw(FormatterState& s, std::string_view text);
void write_token(FormatterState& s, std::string_view text);
void raise_indent(FormatterState& s);
void lower_indent(FormatterState& s);

// The width test of every layout choice: whether `span`'s source length, written from
// `column`, ends before the line's last column. Line breaks in the source do not count.
bool fits_from(const FormatterState& s, size_t column, Span span);
// Whether the source from `start` to `end` fits the rest of the current line: it holds no
// line break, and its length fits from the current column.
bool fits_on_line(const FormatterState& s, uint32_t start, uint32_t end);

// Whether no separator follows the statement `id` in a statement list: an ormel if, while or
// try statement ends with its block, after which the grammar refuses a ";".
bool ends_with_block(const FormatterState& s, ExprId id);

// What a list printer prints: statements, of which an ormel if, while or try statement takes
// no separator after its block, or items (arguments, parameters, elements, query clauses),
// which always take one.
enum class ListOf : uint8_t { Items, Statements };

// The list printers.
void print_sequence(FormatterState& s, std::span<const ExprId> items, ListOf list,
                    bool inline_form, std::string_view separator, bool trailing, uint32_t end);
// The items one per line, one level deeper than the line they follow; what comes after them
// starts a line at the outer indent.
void print_one_per_line(FormatterState& s, std::span<const ExprId> items, ListOf list,
                        std::string_view separator, bool trailing, uint32_t end);
// `always_trailing`: write the separator after the last item in the inline form too.
void print_delimited(FormatterState& s, std::span<const ExprId> items, Span span,
                     std::string_view opener, std::string_view closer,
                     bool always_trailing = false);

// Comments and blank lines between `last_pos` and `target_pos` (comments.cc), for a sequence
// printed one element per line or inline.
void flush_comments(FormatterState& s, bool one_per_line);

// One node and its children (expressions.cc, control.cc).
void print_node(FormatterState& s, ExprId id);
// The rules of the control forms, functions and conditional lists (control.cc); false when
// the node is not one of them.
bool print_control(FormatterState& s, const syntax::Expr& node);

// Records an internal inconsistency (the first error wins).
void fail(FormatterState& s, std::string_view message);
// Stops printing when the output has passed its limit.
void check_output_size(FormatterState& s);

// Comment `index` of the file's comments, as a dropped one is named to the caller.
DroppedComment comment_at(const syntax::ParsedFile& file, size_t index);

// The start of the node's key span, the first source position a list item stands at.
uint32_t key_start(const FormatterState& s, ExprId id);

}  // namespace tarn::format

// The formatter's entry point: print the tree of one parsed text.
#include "format/format.h"

#include <algorithm>
#include <utility>

#include "format/printer.h"
#include "support/fresh_stack.h"
#include "support/quote.h"
#include "support/text.h"

namespace tarn::format {

using syntax::ParseError;
using syntax::ParsedFile;

namespace {

std::string joined_texts(std::span<const ParseError> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += syntax::parse_error_display(errors[i]);
  }
  return text;
}

std::string_view kind_name(FormatError::Kind kind) {
  switch (kind) {
    case FormatError::Kind::ParseToken: return "ParseToken";
    case FormatError::Kind::ParseExpr: return "ParseExpr";
    case FormatError::Kind::OutputTooLarge: break;
  }
  return "OutputTooLarge";
}

std::span<const ParseError> errors_of(const ParsedFile& file, FormatError::Kind kind) {
  return kind == FormatError::Kind::ParseToken ? file.lex_errors() : file.parse_errors();
}

}  // namespace

std::string format_error_debug(const FormatError& error) {
  return std::string(kind_name(error.kind)) + "(" + quote_text(error.text) + ")";
}

std::optional<FormatError::Kind> error_kind_of(const ParsedFile& file) {
  if (!file.lex_errors().empty()) return FormatError::Kind::ParseToken;
  if (!file.parse_errors().empty()) return FormatError::Kind::ParseExpr;
  return std::nullopt;
}

// The same bytes as format_error_debug of joined_texts: the texts are escaped one by one, and
// the line feeds that join them on their own.
void write_error_debug(const ParsedFile& file, const std::function<void(std::string_view)>& write) {
  const std::optional<FormatError::Kind> kind = error_kind_of(file);
  if (!kind) return;
  constexpr size_t kPiece = size_t{64} << 10;
  std::string piece = std::string(kind_name(*kind)) + "(\"";
  const std::span<const ParseError> errors = errors_of(file, *kind);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) append_quoted_body(piece, "\n");
    append_quoted_body(piece, syntax::parse_error_display(errors[i]));
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  }
  piece += "\")";
  write(piece);
}

size_t output_limit_for(size_t source_size) {
  constexpr size_t kLeast = size_t{64} << 20;
  constexpr size_t kPerSourceByte = 16;
  if (source_size > SIZE_MAX / kPerSourceByte) return SIZE_MAX;
  return std::max(kLeast, source_size * kPerSourceByte);
}

DroppedComment comment_at(const ParsedFile& file, size_t index) {
  const syntax::Span span = file.comments().items()[index].span;
  const std::string_view text = file.text().substr(span.start, span.end - span.start);
  return DroppedComment{file.lines().line_of(span.start) + 1,
                        std::string(trim_ascii_whitespace(text))};
}

namespace {

// Prints the program of a file that parsed, with the first comment the text leaves out.
FormatOutcome print_program(const ParsedFile& file, size_t output_limit) {
  const syntax::ExprTree* tree = file.tree();
  const auto program = tree ? tree->get_if<syntax::expr::Block>(tree->root()) : std::nullopt;
  if (!program) return FormatError{FormatError::Kind::ParseExpr, "Expected block"};
  const std::string_view source = file.text();
  const FormatterConfig config{
      .syntax = file.syntax(),
      .output_limit = output_limit != 0 ? output_limit : output_limit_for(source.size())};
  FormatterState state(config, *tree, file.tokens().items(), file.comments().items(), source);
  state.stack_low = stack_low();
  // Formatting mostly adds blanks; capacity that is never written costs no memory.
  // A caller that gives its own limit has set that much memory aside for the text: taken at once,
  // with room for the piece that passes it, the text never grows by doubling, which would hold
  // the old buffer beside the new.
  state.output.reserve(output_limit != 0 ? output_limit + output_limit / 8 + 4096
                                         : source.size() + source.size() / 4 + 64);
  print_sequence(state, tree->items(program->items), ListOf::Statements, false, ";", true,
                 static_cast<uint32_t>(source.size()));
  newline_if_needed(state);
  if (state.error) return std::move(*state.error);
  FormattedText formatted{std::move(state.output), std::nullopt};
  const size_t dropped = state.cursor.first_left_out();
  if (dropped < file.comments().size()) formatted.dropped_comment = comment_at(file, dropped);
  return formatted;
}

}  // namespace

FormatOutcome format_parsed(const ParsedFile& file, size_t output_limit) {
  if (const std::optional<FormatError::Kind> kind = error_kind_of(file)) {
    return FormatError{*kind, joined_texts(errors_of(file, *kind))};
  }
  return print_program(file, output_limit);
}

}  // namespace tarn::format

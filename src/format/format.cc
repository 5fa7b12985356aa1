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

}  // namespace

std::string format_error_debug(const FormatError& error) {
  const std::string_view name = error.kind == FormatError::Kind::ParseToken  ? "ParseToken"
                                : error.kind == FormatError::Kind::ParseExpr ? "ParseExpr"
                                                                             : "OutputTooLarge";
  return std::string(name) + "(" + quote_text(error.text) + ")";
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
  state.output.reserve(source.size() + source.size() / 4 + 64);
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
  if (!file.lex_errors().empty()) {
    return FormatError{FormatError::Kind::ParseToken, joined_texts(file.lex_errors())};
  }
  if (!file.parse_errors().empty()) {
    return FormatError{FormatError::Kind::ParseExpr, joined_texts(file.parse_errors())};
  }
  return print_program(file, output_limit);
}

}  // namespace tarn::format

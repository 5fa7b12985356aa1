// The formatter's entry points: lex and parse one text, print its tree, and the check that a
// formatted text kept every comment of its source.
#include "format/format.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "format/printer.h"
#include "support/fresh_stack.h"
#include "support/log.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/report.h"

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

// A report that cannot be written changes nothing about the result.
void write_report(const ParseError& error, std::string_view file_name, std::string_view source) {
  const std::string text = syntax::render_report(
      syntax::report_parse_errors(error, file_name, source), source, log::colour_enabled());
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

SourceKind source_kind_from_extension(std::string_view extension) {
  if (extension == "orm") return SourceKind::Ormel;
  if (extension == "bri") return SourceKind::Brisel;
  return SourceKind::Other;
}

std::string format_error_debug(const FormatError& error) {
  std::string out = error.kind == FormatError::Kind::ParseToken  ? "ParseToken(\""
                    : error.kind == FormatError::Kind::ParseExpr ? "ParseExpr(\""
                                                                 : "OutputTooLarge(\"";
  for (char c : error.text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char code[16];
          std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
          out += code;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\")";
  return out;
}

size_t output_limit_for(size_t source_size) {
  constexpr size_t kLeast = size_t{64} << 20;
  constexpr size_t kPerSourceByte = 16;
  if (source_size > SIZE_MAX / kPerSourceByte) return SIZE_MAX;
  return std::max(kLeast, source_size * kPerSourceByte);
}

namespace {

// Reports (when asked) and returns the errors of a text that did not lex or parse; nothing
// when there are none.
std::optional<FormatError> error_of(std::span<const ParseError> lex_errors,
                                    std::span<const ParseError> parse_errors,
                                    std::string_view file_name, std::string_view source,
                                    bool report_errors) {
  if (!lex_errors.empty()) return FormatError{FormatError::Kind::ParseToken, joined_texts(lex_errors)};
  if (parse_errors.empty()) return std::nullopt;
  if (report_errors) {
    for (const ParseError& error : parse_errors) write_report(error, file_name, source);
  }
  return FormatError{FormatError::Kind::ParseExpr, joined_texts(parse_errors)};
}

// The comment of the source at `index`, as the caller names it.
DroppedComment comment_at(const syntax::TokenList& comments, const syntax::LineIndex& lines,
                          size_t index) {
  const syntax::Span span = comments.items()[index].span;
  const std::string_view text = lines.text().substr(span.start, span.end - span.start);
  return DroppedComment{lines.line_of(span.start) + 1, std::string(trim(text))};
}

FormatResult print_program(const syntax::ExprTree* tree, const syntax::TokenList& comment_tokens,
                           std::string_view source, bool brisel, size_t output_limit,
                           size_t* first_dropped) {
  const auto program = tree ? tree->get_if<syntax::expr::Block>(tree->root()) : std::nullopt;
  if (!program) return FormatError{FormatError::Kind::ParseExpr, "Expected block"};
  std::vector<CommentSpan> comments;
  comments.reserve(comment_tokens.size());
  for (const syntax::LexedToken& c : comment_tokens.items()) {
    comments.push_back(CommentSpan{c.span.start, c.span.end});
  }
  FormatterState state(*tree, comments, source, brisel);
  state.stack_low = stack_low();
  state.output_limit = output_limit != 0 ? output_limit : output_limit_for(source.size());
  // Formatting mostly adds blanks; capacity that is never written costs no memory.
  state.output.reserve(source.size() + source.size() / 4 + 64);
  fmt_print_sequence(state, tree->items(program->items), false, ";", true,
                     static_cast<uint32_t>(source.size()));
  fmt_newline_if_needed(state);
  if (state.error) return std::move(*state.error);
  *first_dropped = state.first_dropped_comment != SIZE_MAX ? state.first_dropped_comment
                                                           : state.next_unwritten_comment;
  return std::move(state.output);
}

}  // namespace

FormatResult format_parsed(const ParsedFile& file, std::string_view file_name, bool report_errors,
                           std::optional<DroppedComment>* dropped, size_t output_limit) {
  if (auto error = error_of(file.lex_errors(), file.parse_errors(), file_name, file.text(),
                            report_errors)) {
    return *error;
  }
  size_t first_dropped = SIZE_MAX;
  FormatResult result = print_program(file.tree(), file.comments(), file.text(),
                                      file.syntax() == syntax::Syntax::Brisel, output_limit,
                                      &first_dropped);
  if (dropped != nullptr) {
    *dropped = std::nullopt;
    if (first_dropped < file.comments().size()) {
      *dropped = comment_at(file.comments(), file.lines(), first_dropped);
    }
  }
  return result;
}

// Lexes and parses the caller's text in place (a ParsedFile would copy it).
FormatResult format_source(std::string_view source, bool brisel_syntax, std::string_view file_name,
                           bool report_errors) {
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  syntax::LexResult lexed = syntax::lex_source(lexer, source);
  if (auto error = error_of(lexed.errors, {}, file_name, source, report_errors)) return *error;
  if (!lexed.tokens) return FormatError{FormatError::Kind::ParseToken, ""};
  syntax::TokenList& tokens = *lexed.tokens;
  // One pass: the comments aside, the other tokens moved up in place.
  syntax::TokenList comments(source);
  std::vector<syntax::LexedToken>& items = tokens.items();
  size_t kept = 0;
  for (const syntax::LexedToken& t : items) {
    if (t.kind == syntax::TokenKind::Comment) {
      comments.items().push_back(t);
    } else {
      items[kept++] = t;
    }
  }
  items.resize(kept);
  const syntax::ParseOutput parsed =
      brisel_syntax ? syntax::parse_program(syntax::BriselGrammar{}, tokens, source.size())
                    : syntax::parse_program(syntax::OrmelGrammar{}, tokens, source.size());
  if (auto error = error_of({}, parsed.errors, file_name, source, report_errors)) return *error;
  // The tree reads its tokens from the list, which lives until the end of this call.
  size_t first_dropped = 0;
  return print_program(parsed.program ? &*parsed.program : nullptr, comments, source,
                       brisel_syntax, 0, &first_dropped);
}

namespace {

// Calls `visit(start, end)` for every comment of `text`, in order; false when the text does
// not lex. Lexes a piece at a time, each piece ending after a line break, so that the token
// list of a large text never exists whole: a piece that lexes holds whole tokens (an open
// string or comment at its end would not lex), and after a line break the lexer reads on as
// it would in the whole text. A piece that does not lex grows until it does or until it is
// the rest of the text.
template <typename Visit>
bool for_each_comment(std::string_view text, Visit&& visit) {
  constexpr size_t kPiece = 64 * 1024;
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  size_t start = 0;
  size_t length = kPiece;
  while (start < text.size()) {
    size_t end = start + length >= text.size() ? text.size() : text.find('\n', start + length);
    end = end == std::string_view::npos ? text.size() : end + (end < text.size() ? 1 : 0);
    const syntax::LexResult lexed = syntax::lex_source(lexer, text.substr(start, end - start));
    if (!lexed.errors.empty() || !lexed.tokens) {
      if (end == text.size()) return false;
      length *= 2;
      continue;
    }
    for (const syntax::LexedToken& t : lexed.tokens->items()) {
      if (t.kind == syntax::TokenKind::Comment) visit(start + t.span.start, start + t.span.end);
    }
    start = end;
    length = kPiece;
  }
  return true;
}

}  // namespace

std::optional<DroppedComment> find_dropped_comment(const ParsedFile& source,
                                                   std::string_view formatted) {
  const syntax::TokenList& comments = source.comments();
  if (comments.empty()) return std::nullopt;
  const std::string_view text = source.text();
  auto comment_text = [&](const syntax::LexedToken& c) {
    return trim(text.substr(c.span.start, c.span.end - c.span.start));
  };
  auto dropped = [&](const syntax::LexedToken& c) {
    return DroppedComment{source.lines().line_of(c.span.start) + 1, std::string(comment_text(c))};
  };

  // The printer writes comments in source order, each at most once and unchanged but for the
  // white space around it: the source's comments must appear, in order, among the output's.
  const std::vector<syntax::LexedToken>& wanted = comments.items();
  size_t next = 0;
  const bool lexed = for_each_comment(formatted, [&](size_t start, size_t end) {
    if (next < wanted.size() &&
        trim(formatted.substr(start, end - start)) == comment_text(wanted[next])) {
      ++next;
    }
  });
  if (!lexed) return dropped(wanted.front());
  if (next < wanted.size()) return dropped(wanted[next]);
  return std::nullopt;
}

}  // namespace tarn::format

// The formatter's entry points: lex and parse one text, print its tree, and the check that a
// formatted text kept every comment of its source.
#include "format/format.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "format/printer.h"
#include "support/log.h"
#include "syntax/lexer.h"
#include "syntax/parser_kit.h"
#include "syntax/report.h"

namespace tarn::format {

using syntax::ParseError;
using syntax::ParsedFile;

namespace {

std::string joined_texts(std::span<const ParseError> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += syntax::lex_error_display(errors[i]);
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
  std::string out = error.kind == FormatError::Kind::ParseToken ? "ParseToken(\"" : "ParseExpr(\"";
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

FormatResult format_parsed(const ParsedFile& file, std::string_view file_name,
                           bool report_errors) {
  if (!file.lex_errors().empty()) {
    return FormatError{FormatError::Kind::ParseToken, joined_texts(file.lex_errors())};
  }
  if (!file.parse_errors().empty()) {
    if (report_errors) {
      for (const ParseError& error : file.parse_errors()) {
        write_report(error, file_name, file.text());
      }
    }
    return FormatError{FormatError::Kind::ParseExpr, joined_texts(file.parse_errors())};
  }
  const syntax::ExprTree* tree = file.tree();
  const auto program = tree ? tree->get_if<syntax::expr::Block>(tree->root()) : std::nullopt;
  if (!program) return FormatError{FormatError::Kind::ParseExpr, "Expected block"};

  const std::string_view source = file.text();
  std::vector<CommentSpan> comments;
  comments.reserve(file.comments().size());
  for (const syntax::LexedToken& c : file.comments().items()) {
    comments.push_back(CommentSpan{c.span.start, c.span.end});
  }
  const bool brisel = file.syntax() == syntax::Syntax::Brisel;
  FormatterState state(*tree, comments, source, brisel);
  state.stack_low = syntax::detail::stack_low();
  state.output.reserve(source.size() + 16);
  fmt_print_sequence(state, tree->items(program->items), false, ";", true,
                     static_cast<uint32_t>(source.size()));
  fmt_newline_if_needed(state);
  if (state.error) return FormatError{FormatError::Kind::ParseExpr, *state.error};
  return std::move(state.output);
}

FormatResult format_source(std::string_view source, bool brisel_syntax, std::string_view file_name,
                           bool report_errors) {
  const ParsedFile file = syntax::parse_file(
      brisel_syntax ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, std::string(source));
  return format_parsed(file, file_name, report_errors);
}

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

  syntax::TokenLexer lexer = syntax::build_token_lexer();
  const syntax::LexResult lexed = syntax::lex_source(lexer, formatted);
  if (!lexed.errors.empty() || !lexed.tokens) return dropped(comments.items().front());
  // The printer writes comments in source order, each at most once and unchanged but for the
  // white space around it: the source's comments must appear, in order, among the output's.
  const std::vector<syntax::LexedToken>& written = lexed.tokens->items();
  size_t next = 0;
  for (const syntax::LexedToken& c : comments.items()) {
    const std::string_view wanted = comment_text(c);
    while (next < written.size() && written[next].kind != syntax::TokenKind::Comment) ++next;
    if (next < written.size()) {
      const syntax::LexedToken& w = written[next];
      if (trim(formatted.substr(w.span.start, w.span.end - w.span.start)) == wanted) {
        ++next;
        continue;
      }
    }
    return dropped(c);
  }
  return std::nullopt;
}

}  // namespace tarn::format

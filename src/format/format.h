// The formatter: one parsed text of either syntax in, its canonical layout out.
//
//   ParsedFile file = parse_file(Syntax::Ormel, std::move(text));
//   FormatOutcome outcome = format_parsed(file);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "syntax/parsed_file.h"

namespace tarn::format {

// Why a text could not be formatted: the one-line texts of the lexer errors (ParseToken) or,
// when it lexed, of the parser errors (ParseExpr), joined by "\n"; or, for a text that is
// sound but whose layout would grow past the output limit, which limit (OutputTooLarge).
// The errors themselves are the parsed file's: a caller that shows them to a user draws the
// reports of its `parse_errors()` (syntax/report.h); the formatter writes nothing.
struct FormatError {
  enum class Kind : uint8_t { ParseToken, ParseExpr, OutputTooLarge };
  Kind kind = Kind::ParseToken;
  std::string text;
};

// "ParseToken(\"found ...\")": the variant name and the quoted text, for log lines.
std::string format_error_debug(const FormatError& error);

// The kind of error format_parsed gives `file` for its lexer (ParseToken) or parser (ParseExpr)
// errors; nothing when it has none. Telling it builds no text: the joined texts of a text with an
// error on every line are many times its size.
std::optional<FormatError::Kind> error_kind_of(const syntax::ParsedFile& file);

// format_error_debug of that error, passed to `write` in pieces of up to about 64 KiB rather
// than built whole. Writes nothing when error_kind_of tells none.
void write_error_debug(const syntax::ParsedFile& file, const std::function<void(std::string_view)>& write);

// Indentation grows with depth, so a deeply nested text can print many times its own size.
// Printing stops once the formatted text passes the larger of 64 MiB and 16 times the source.
size_t output_limit_for(size_t source_size);

// A comment of the source that a formatted text no longer holds. The printer keeps the comments
// that stand between statements and after them, but not those inside an expression; callers
// that must never lose one (`fmt`, the server's formatting request) check and keep the source
// as it is.
struct DroppedComment {
  uint32_t line = 0;  // 1-based line of the comment in the source
  std::string text;   // the comment as written
};

// A formatted text, and the first comment of its source that it leaves out, as the printer
// knows it.
struct FormattedText {
  std::string text;  // ends with exactly one line break
  std::optional<DroppedComment> dropped_comment;
};

// The formatted text, or why there is none.
using FormatOutcome = std::variant<FormattedText, FormatError>;

// Formats the text of `file` in its syntax. `output_limit`, when not 0, replaces
// `output_limit_for` the source, and that much is reserved for the text at once.
FormatOutcome format_parsed(const syntax::ParsedFile& file, size_t output_limit = 0);

}  // namespace tarn::format

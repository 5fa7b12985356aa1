// The formatter: one source text of either syntax in, its canonical layout out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "syntax/parsed_file.h"

namespace tarn::format {

// The syntax of a file by its extension.
enum class SourceKind : uint8_t { Ormel = 0, Brisel = 1, Other = 2 };

// "orm" gives Ormel, "bri" Brisel, anything else Other. The extension comes without its dot
// and is compared exactly ("ORM" and ".orm" are Other).
SourceKind source_kind_from_extension(std::string_view extension);

// Why a text could not be formatted: the one-line texts of the lexer errors (ParseToken) or,
// when it lexed, of the parser errors (ParseExpr), joined by "\n"; or, for a text that is
// sound but whose layout would grow past the output limit, which limit (OutputTooLarge).
struct FormatError {
  enum class Kind : uint8_t { ParseToken, ParseExpr, OutputTooLarge };
  Kind kind = Kind::ParseToken;
  std::string text;
};

// "ParseToken(\"found ...\")": the variant name and the quoted text, for log lines.
std::string format_error_debug(const FormatError& error);

// Indentation grows with depth, so a deeply nested text can print many times its own size.
// Printing stops once the formatted text passes the larger of 64 MiB and 16 times the source.
size_t output_limit_for(size_t source_size);

// The formatted text (ending with exactly one line break), or why there is none.
using FormatResult = std::variant<std::string, FormatError>;

// Formats `source`; with `report_errors`, parser errors are also drawn as annotated reports on
// standard error, `file_name` naming the source in them.
FormatResult format_source(std::string_view source, bool brisel_syntax, std::string_view file_name,
                           bool report_errors);

// A comment of the source that a formatted text no longer holds. The printer keeps the comments
// that stand between statements and after them, but not those inside an expression; callers
// that must never lose one (`fmt`, the server's formatting request) check and keep the source
// as it is.
struct DroppedComment {
  uint32_t line = 0;  // 1-based line of the comment in the source
  std::string text;   // the comment as written
};

// The same over a file already parsed (`fmt` and the server's stored documents). With
// `dropped`, also the first comment of the source that the formatted text leaves out, as the
// printer knows it. `output_limit`, when not 0, replaces `output_limit_for` the source.
FormatResult format_parsed(const syntax::ParsedFile& file, std::string_view file_name,
                           bool report_errors, std::optional<DroppedComment>* dropped = nullptr,
                           size_t output_limit = 0);

// The same question asked of a formatted text without the printer: the source's comments must
// all stand, in order, among the comments the text lexes to, each at its place among the
// literals, names and operators. The tests and the fuzzer hold the printer's own answer
// against it. Comments of one text with no such token between them stand at the same place,
// and the text cannot tell which of them it holds: then the comment `claimed` is named when
// it is one the text can have left out first.
std::optional<DroppedComment> find_dropped_comment(const syntax::ParsedFile& source,
                                                   std::string_view formatted,
                                                   const DroppedComment* claimed = nullptr);

}  // namespace tarn::format

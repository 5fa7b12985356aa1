// Annotated reports of parse errors: the message, then the source lines with the error's span
// underlined in red and each enclosing rule's span in yellow.
//
//   error: found '\' expected ..., or end of input
//    --> prog.orm:2:3
//     |
//   2 | a \ b
//     |   ^ found '\' expected ..., or end of input
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "syntax/line_index.h"
#include "syntax/parse_error.h"
#include "syntax/token.h"

namespace tarn::syntax {

enum class ReportColour { Red, Yellow };

struct ReportLabel {
  Span span;  // byte offsets into the source
  std::string message;
  ReportColour colour = ReportColour::Red;
};

struct Report {
  std::string source_name;
  Span span;                        // where the report is located
  std::string message;              // the error's full one-line text
  std::vector<ReportLabel> labels;  // the main label first, then one per context
};

// The report of one error: the full text as message, the reason at the error's span, and
// "while parsing this LABEL" at each context's span.
Report report_parse_errors(const ParseError& error, std::string_view source_name);

// Draws a report over the text that `lines` indexes (a ParsedFile's `lines()`). With `colour`
// off the text holds no escape sequences. Control characters from the source are shown
// escaped, and spans are clamped to the text, so any report over any text draws safely.
std::string render_report(const Report& report, const LineIndex& lines, bool colour);

}  // namespace tarn::syntax

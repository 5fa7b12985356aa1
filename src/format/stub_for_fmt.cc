// TEMPORARY stand-in for the formatter so that `tarn fmt` links and runs before the printer
// lands: it checks the text like the formatter does but gives it back unchanged. Delete this
// file when the formatter's own sources are merged.
#include <string>

#include "format/format.h"
#include "support/quote.h"
#include "syntax/parse_error.h"
#include "syntax/report.h"
#include "support/log.h"

#include <unistd.h>

namespace tarn::format {

// Compares the extension exactly and is case-sensitive, so it is matched without a leading dot,
// and "ORM" or ".orm" gives Other.
SourceKind source_kind_from_extension(std::string_view extension) {
  if (extension == "orm") return SourceKind::Ormel;
  if (extension == "bri") return SourceKind::Brisel;
  return SourceKind::Other;
}

// Only ParseToken gets its own name here; every other kind, OutputTooLarge included, is written as
// "ParseExpr".
std::string format_error_debug(const FormatError& error) {
  return std::string(error.kind == FormatError::Kind::ParseToken ? "ParseToken" : "ParseExpr") + "(" +
         quote_text(error.text) + ")";
}

// Lexer errors come first: when a file has both kinds, only the lexer texts are joined and no
// report is drawn.
FormatResult format_parsed(const syntax::ParsedFile& file, std::string_view file_name, bool report_errors) {
  if (!file.lex_errors().empty()) {
    std::string text;
    for (const auto& error : file.lex_errors()) text += (text.empty() ? "" : "\n") + syntax::lex_error_display(error);
    return FormatError{FormatError::Kind::ParseToken, text};
  }
  if (!file.parse_errors().empty()) {
    std::string text;
    // Each parser error becomes a report. With report_errors set, the drawn report goes to
    // standard error (descriptor 2), coloured as the log is, and the write's result is ignored.
    // Its one-line message always joins the returned text.
    for (const auto& error : file.parse_errors()) {
      syntax::Report report = syntax::report_parse_errors(error, file_name, file.text());
      if (report_errors) {
        std::string drawn = syntax::render_report(report, file.text(), log::colour_enabled());
        (void)!::write(2, drawn.data(), drawn.size());
      }
      text += (text.empty() ? "" : "\n") + report.message;
    }
    return FormatError{FormatError::Kind::ParseExpr, text};
  }
  // A sound text comes back as it was, except that trailing line feeds and spaces are cut to
  // exactly one line feed: "a \n\n" gives "a\n", and an empty or blank text gives "\n". Tabs and
  // "\r" stay.
  std::string out(file.text());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out + "\n";
}

// Parses a copy of `source` in the chosen syntax and formats it; the parsed file lives only for
// this call.
FormatResult format_source(std::string_view source, bool brisel_syntax, std::string_view file_name,
                           bool report_errors) {
  return format_parsed(syntax::parse_file(brisel_syntax ? syntax::Syntax::Brisel : syntax::Syntax::Ormel,
                                          std::string(source)),
                       file_name, report_errors);
}

// Reports no dropped comment for any file or name, because the text above is returned unchanged.
std::optional<DroppedComment> find_dropped_comment(const syntax::ParsedFile&, std::string_view) {
  return std::nullopt;
}

}  // namespace tarn::format

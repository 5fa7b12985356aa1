/*
 * Turns one parse error into its annotated report, drawing source lines from the parsed file,
 * coloured as the logger is.
 */
#include "cli/error_report.h"

#include "support/log.h"
#include "syntax/report.h"

namespace tarn::cli {

std::string error_report(const syntax::ParseError& error, std::string_view file_name,
                         const syntax::ParsedFile& file) {
  return syntax::render_report(syntax::report_parse_errors(error, file_name), file.lines(),
                               log::colour_enabled());
}

}  // namespace tarn::cli

// The annotated reports that the `fmt` and `parse` drivers write on standard error.
#pragma once

#include <string>
#include <string_view>

#include "syntax/parse_error.h"
#include "syntax/parsed_file.h"

namespace tarn::cli {

// The annotated report of one error of `file`, as the drivers write it on standard error:
// `file_name` names the source, and the colours follow the logger's.
std::string error_report(const syntax::ParseError& error, std::string_view file_name,
                         const syntax::ParsedFile& file);

}  // namespace tarn::cli

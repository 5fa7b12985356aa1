// `tarn parse FILE`: lex, parse and print the syntax tree of one file.
#pragma once

#include <string>

namespace tarn::cli {

// Returns the exit status: 0, also when the file cannot be read or is too large to parse in the
// memory there is (that is logged), or
// kStopStatus when a standard stream cannot be written.
int parse_and_print(const std::string& file);

}  // namespace tarn::cli

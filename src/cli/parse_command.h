// `tarn parse FILE`: lex, parse and print the syntax tree of one file.
#pragma once

#include <string>

namespace tarn::cli {

void parse_and_print(const std::string& file);

}  // namespace tarn::cli

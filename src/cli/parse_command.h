// `tarn parse FILE`: lex, parse and print the syntax tree of one file.
#pragma once

#include <cstddef>
#include <string>

#include "syntax/syntax.h"
#include "syntax/text_counts.h"

namespace tarn::cli {

// What parsing and printing one text will take at its peak, estimated from its counts: a text
// whose estimate does not fit in the memory there is gets "not enough memory" rather than the
// kernel's end of the process.
size_t estimate_parse(const syntax::TextCounts& counts, syntax::Syntax syntax);

// Returns the exit status: 0, also when the file cannot be read or is too large to parse in the
// memory there is (that is logged), or
// kStopStatus when a standard stream cannot be written.
int parse_and_print(const std::string& file);

}  // namespace tarn::cli

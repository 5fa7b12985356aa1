// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <optional>
#include <string>

#include "support/machine.h"
#include "syntax/syntax.h"
#include "syntax/text_counts.h"

namespace tarn::cli {

// Formats every file that `glob` matches (without it, every .orm and then every .bri file below
// the current folder) in place, and logs what became of each in the walk's order. Up to
// `workers` threads read, format and write the files (0: one per processor), with what is in
// flight bounded by count and by source bytes; a file that a run on one thread formats and
// writes is formatted and written here too; a file too large to format even alone, in the memory
// there is, is left as it is with a warning. SIGINT and SIGTERM end the run with its temporary
// files removed. Returns
// the exit status: 0, or kStopStatus once a stop's message is on standard error (a bad
// pattern, no current folder, or a text that does not lex or parse: the files before that one
// are rewritten, it and those after it are not), or kFailureStatus once an ERROR record names
// the file at which something no step expected (an exception) ended the run.
int format_files(const std::optional<std::string>& glob, unsigned workers = 0);

// What formatting one text will take, estimated from its counts before it is parsed: its peak
// in memory, read, lexed, parsed, formatted and written, the written file's page cache included;
// and the size its formatted text may reach within that.
struct FormatEstimate {
  size_t peak = 0;
  size_t output = 0;
};
FormatEstimate estimate_format(const syntax::TextCounts& counts, syntax::Syntax syntax);


// The address space a run maps per byte of memory its items touch: the token list is reserved at
// one token per two bytes, and the tree's node arrays beside it.
inline constexpr double kFormatAddressSpacePerByte = 2.0;

}  // namespace tarn::cli

// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <optional>
#include <string>

#include "support/machine.h"

namespace tarn::cli {

// Formats every file that `glob` matches (without it, every .orm and then every .bri file below
// the current folder) in place, and logs what became of each in the walk's order. Up to
// `workers` threads read, format and write the files (0: one per processor), with what is in
// flight bounded by count and by source bytes; a file that a run on one thread formats and
// writes is formatted and written here too. SIGINT and SIGTERM end the run with its temporary
// files removed. Returns
// the exit status: 0, or kStopStatus once a stop's message is on standard error (a bad
// pattern, no current folder, or a text that does not lex or parse: the files before that one
// are rewritten, it and those after it are not), or kFailureStatus once an ERROR record names
// the file at which something no step expected (an exception) ended the run.
int format_files(const std::optional<std::string>& glob, unsigned workers = 0);

// What formatting one source byte takes at its peak, read, lexed, parsed, formatted and written,
// the written file's page cache included, for any text whose statements nest less deeply than a
// worker's stack holds (about 2,000 levels of brackets).
//
// The text (1 byte a byte) and its token list (12 bytes a token, reserved at one token per two
// bytes, so that a text of one-byte tokens grows it once: 18 while it is copied), the tree
// (leaves take no node: about 4 bytes a token in lists) and the output (reserved at 1.25 times
// the text, 1.5 times for "a;" statements): about 25 bytes a byte at one token a byte. A nest
// that the formatter lays out one item per line, each line deeper, prints up to 16 times its
// text (the formatter's limit) into a string that grows by doubling, and writes as much into the
// page cache. Measured alone (tests/cli/worst_case_texts_test.cc, 4 MiB texts): nested lists
// written at 15.2 times their size 77, nested calls 54, one very long line 27, one-character
// statements 19, short strings and comments 15, the statement mix 16 to 18. Address space, which
// holds the tree's reservation (40 bytes a token) beside: 96 at most. Both with some 15% to spare.
//
// A nest deeper than a worker's stack holds takes about 1 KiB of fresh stack per level beyond
// it, some 500 bytes per byte for "((((": a factor for that would starve every other text.
inline constexpr PeakPerSourceByte kFormatPeak{88, 112};

}  // namespace tarn::cli

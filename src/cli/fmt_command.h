// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <optional>
#include <string>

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

}  // namespace tarn::cli

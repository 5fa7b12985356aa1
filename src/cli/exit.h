// Exit statuses that the front end and the subcommand drivers share.
#pragma once

namespace tarn::cli {

// A subcommand failed with an error it reported (vim, pkg, ctrl), or the language server's
// input could no longer be framed.
inline constexpr int kFailureStatus = 1;

// The orderly stops of `fmt`, `parse`, `pkg` and `ctrl` (bad pattern, no current directory, a
// file that cannot be formatted, an unwritable standard stream, no home directory, unreadable
// input). One value for all of them.
inline constexpr int kStopStatus = 1;

}  // namespace tarn::cli

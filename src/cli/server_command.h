// `tarn server`: the language server over standard input and output.
#pragma once

namespace tarn::cli {

// Returns when serving ends: the exit status, 0 when the client ended the session (or just
// went away), kFailureStatus when its input could no longer be framed.
int start_language_server();

}  // namespace tarn::cli

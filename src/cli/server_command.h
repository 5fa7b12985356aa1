// `tarn server`: the language server over standard input and output.
#pragma once

namespace tarn::cli {

// Returns when serving ends.
void start_language_server();

}  // namespace tarn::cli

#include "cli/server_command.h"

#include "support/log.h"

namespace tarn::cli {

void start_language_server() { log::info("tarn", "server is not built yet"); }

}  // namespace tarn::cli

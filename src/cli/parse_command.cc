#include "cli/parse_command.h"

#include "support/log.h"

namespace tarn::cli {

void parse_and_print(const std::string& /*file*/) { log::info("tarn", "parse is not built yet"); }

}  // namespace tarn::cli

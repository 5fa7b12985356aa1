#include "cli/fmt_command.h"

#include "support/log.h"

namespace tarn::cli {

void format_files(const std::optional<std::string>& /*glob*/) { log::info("tarn", "fmt is not built yet"); }

}  // namespace tarn::cli

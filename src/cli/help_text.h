// Help and usage texts rendered from the command definition.
#pragma once

#include <string>

#include "cli/command_tree.h"

namespace tarn::cli {

// The usage line of `command`, e.g. "Usage: tarn pkg install [OPTIONS] [PACKAGES]...".
// `path` is the program name followed by the names of the enclosing commands.
std::string render_usage(const CommandDef& command, const std::string& path);

// The full help of `command`, ending with a line feed.
std::string render_help(const CommandDef& command, const std::string& path);

// A usage error: the message, the usage of the command concerned and a pointer to its help.
std::string render_usage_error(const std::string& message, const CommandDef& command, const std::string& path);

}  // namespace tarn::cli

// The shell command text that starts the language runtime.
//
// Every runtime argument is data: it is quoted so that `sh -c` hands it to the runtime as
// exactly one argument, whatever it holds. The profile's `binary` and `envPath` are shell
// text chosen by the user (they name what is meant to run) and are written unquoted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tarn::ctrl {

// `word` as one shell word: bare when it holds only characters the shell never treats
// specially, else in single quotes with each ' written as '\''. The empty word is ''.
std::string shell_quote(std::string_view word);

// JSON equality that keeps number kinds apart: an integer never equals a number with a
// fraction or an exponent (0 and 0.0 differ); signed and unsigned integers compare by value.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// The runtime's arguments: the process options that differ from `defaults` as flags, the
// command-line kwargs replacing the file's, the label, the debug level and the entry file.
std::vector<std::string> build_runtime_args(const nlohmann::json& process, const nlohmann::json& defaults,
                                            const std::optional<std::string>& kargs,
                                            const std::optional<std::string>& label, bool debug,
                                            const std::filesystem::path& entry_file);

// "[. ENV && ]BINARY ARGS..." with each argument quoted. An environment script that fails
// ends the shell with its status before the runtime starts. Fails with "missing binary
// configuration" when the profile's `binary` is the empty string.
Expected<std::string> build_command_text(const nlohmann::json& profile, const std::vector<std::string>& args);

}  // namespace tarn::ctrl

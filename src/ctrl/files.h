// Where the controller keeps its profile and process files, and the commands over them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ctrl/args.h"
#include "support/error.h"

namespace tarn::ctrl {

inline constexpr std::string_view kLogTarget = "tarn_ctrl";

// The folder holding files of `kind` ("profile" or "process") in the given mode. The local
// folders are relative to the project root (the current folder); the global ones lie in the
// tool home, which is determined anew on every call.
Expected<std::filesystem::path> mode_dir(std::string_view kind, bool global);

// The JSON value of a profile or process file. A file that is not UTF-8 text is refused: its
// bytes would otherwise reach the runtime or the file changed.
Expected<nlohmann::json> read_json_file(const std::filesystem::path& path);

// `ctrl list`: prints every "*.json" entry of the mode folder, one path per line.
Status list_ctrl_files(ListType list_type, bool global);

// `ctrl config`: asks for every key of the profile or process `name` on the terminal and
// writes the file after a confirmation.
Status configure_ctrl_entry(const std::string& name, std::string_view kind, bool global);

// `ctrl start`: runs the runtime through `sh -c` and returns the status the process ends
// with: the runtime's exit status, or 1 when a signal ended it.
Expected<int> start_runtime(const std::string& profile, const std::string& process, const std::optional<std::string>& label,
                     const std::optional<std::string>& kargs, bool debug, bool global);

}  // namespace tarn::ctrl

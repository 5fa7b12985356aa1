// Services shared by the pkg and ctrl commands: the tool home, one typed answer and the
// error value constructors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tarn::pkg {

// TARNPATH when set and valid UTF-8 (used as is, even when empty or relative), else the
// user's home directory joined with "tarn". Without a home directory the command stops
// with "Failed to determine home directory" (an ErrorReport::Stop error).
Expected<std::filesystem::path> tarn_home_dir();

// Writes `prompt` to standard error, reads one line from standard input and returns it
// trimmed of Unicode white space; the empty text at the end of input. When the input cannot
// be read or is not UTF-8 the command stops with "Failed to read input: ..." (an
// ErrorReport::Stop error).
Expected<std::string> prompt_line(std::string_view prompt);

// Reads a file whole as UTF-8 text; failures through wrap_io_error, invalid UTF-8 as
// "stream did not contain valid UTF-8".
Expected<std::string> read_text_file(const std::filesystem::path& path);

// A position in a JSON text, counted from 1.
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The four ways to make an error value.
//   wrap_io_error:   "Permission denied (os error 13)", or the I/O layer's own text
//   wrap_json_error: "<description> at line L column C" (position when known)
//   wrap_http_error: the HTTP client's description
//   error_from_message: the text itself
Error wrap_io_error(int os_error);
Error wrap_io_error(std::error_code error);
Error wrap_io_error_text(std::string description);
Error wrap_json_error(std::string description, std::optional<JsonPosition> position = std::nullopt);
Error wrap_json_error(const nlohmann::json::exception& error);
Error wrap_http_error(std::string description);
Error error_from_message(std::string text);

// Logs `message` at ERROR with `target` and returns it as an error that is already reported,
// so the command fails without the message being shown a second time.
Error report_failure(std::string_view target, std::string message);

}  // namespace tarn::pkg

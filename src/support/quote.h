// Renderings of values inside messages: quoted texts and paths, and operating-system errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn {

// The text between double quotes with `"` and `\` escaped, \t \r \n \0 for those
// characters and \u{HEX} for other control characters.
std::string quote_text(std::string_view text);

// As quote_text, but bytes that are not valid UTF-8 are written as \xHH.
std::string quote_path(const std::filesystem::path& path);

// "Permission denied (os error 13)"
std::string os_error_message(int code);

// The system's description of an error number ("Permission denied").
std::string os_error_text(int code);

}  // namespace tarn

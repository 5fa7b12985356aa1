// Renderings of values inside messages: quoted texts and paths, and operating-system errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn {

// The text between double quotes with `"` and `\` escaped, \t \r \n \0 for those
// characters and \u{HEX} for other control characters.
std::string quote_text(std::string_view text);

// quote_text's text without the quotes around it, appended to `out`: a text cut into pieces
// between characters and escaped piece by piece gives the bytes quote_text gives the whole.
void append_quoted_body(std::string& out, std::string_view text);

// As quote_text, but bytes that are not valid UTF-8 are written as \xHH.
std::string quote_path(const std::filesystem::path& path);

// The path as it is, but with each ill-formed UTF-8 sequence written as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The text without quotes around it, its control characters written as quote_text writes
// them and bytes that are not valid UTF-8 as U+FFFD: safe to put on a terminal whoever
// chose the text (a server, an archive).
std::string escape_controls(std::string_view text);

// "Permission denied (os error 13)"
std::string os_error_message(int code);

// `Os { code: 13, kind: PermissionDenied, message: "Permission denied" }`
std::string os_error_debug(int code);

// The standard kind name of an error number ("NotFound", "PermissionDenied", ...).
std::string_view os_error_kind(int code);

// The system's description of an error number ("Permission denied").
std::string os_error_text(int code);

}  // namespace tarn

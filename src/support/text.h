// Trimming white space and folding ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// The text without the white space (the Unicode White_Space set, see whitespace_length) at
// either end.
std::string_view trim_whitespace(std::string_view text);

// Whether `c` is ASCII white space: space, \t, \n, \v, \f or \r.
constexpr bool is_ascii_whitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without the ASCII white space at either end; other white space stays.
std::string_view trim_ascii_whitespace(std::string_view text);

// The text with the ASCII letters A to Z in lower case; every other byte stays.
std::string lower_ascii(std::string_view text);

// The text with every "\" turned into "/".
std::string normalize_slashes(std::string_view path);

}  // namespace tarn

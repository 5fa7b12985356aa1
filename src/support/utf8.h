// UTF-8 helpers shared by every component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes there
// do not form one (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t utf8_sequence_length(std::string_view text, size_t i);

// The code point of the well-formed sequence of `length` bytes at text[i].
char32_t utf8_decode(std::string_view text, size_t i, size_t length);

bool valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn

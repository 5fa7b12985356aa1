// UTF-8 helpers shared by every component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// The character at text[i]. When the bytes there do not form a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are not well formed), the byte at i
// reads as one U+FFFD of length 1, and `valid` is false.
struct Utf8Char {
  char32_t code = 0xFFFD;
  uint32_t length = 1;
  bool valid = false;
};
Utf8Char utf8_char_at(std::string_view text, size_t i);

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when there is none.
size_t utf8_sequence_length(std::string_view text, size_t i);

bool valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn

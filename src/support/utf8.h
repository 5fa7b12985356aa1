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

// Whether every byte of `text` is ASCII, looked at eight bytes at a time.
bool ascii_only(std::string_view text);

bool valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the white-space character (the Unicode White_Space set) at s[p], p < n, or 0
// when there is none. Inline: the lexer calls it on its hot path.
inline size_t whitespace_length(const unsigned char* s, size_t n, size_t p) {
  const unsigned char c = s[p];
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  if (c < 0xC2) return 0;
  if (c == 0xC2) return p + 1 < n && (s[p + 1] == 0x85 || s[p + 1] == 0xA0) ? 2 : 0;
  if (p + 2 >= n) return 0;
  const unsigned char b = s[p + 1], d = s[p + 2];
  if (c == 0xE1) return b == 0x9A && d == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    if (b == 0x80) return (d <= 0x8A && d >= 0x80) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
    return b == 0x81 && d == 0x9F ? 3 : 0;
  }
  if (c == 0xE3) return b == 0x80 && d == 0x80 ? 3 : 0;
  return 0;
}

// The same at text[i], i < text.size().
inline size_t whitespace_length(std::string_view text, size_t i) {
  return whitespace_length(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i);
}

}  // namespace tarn

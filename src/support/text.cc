#include "support/text.h"

#include <algorithm>

#include "support/utf8.h"

namespace tarn {

std::string_view trim_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t space = whitespace_length(text, start);
    if (space == 0) break;
    start += space;
  }
  // One pass forward: white space can only be recognised from the start of a character.
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    if (const size_t space = whitespace_length(text, i)) {
      i += space;
    } else {
      i += std::max<size_t>(utf8_sequence_length(text, i), 1);
      end = i;
    }
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalize_slashes(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace tarn

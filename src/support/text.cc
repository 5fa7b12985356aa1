/*
 * Trims white space from either end of a string view, either the Unicode White_Space set as
 * whitespace_length reads it or ASCII white space alone. It also folds ASCII letters to lower case
 * and turns backslashes into slashes, each time in a new string.
 */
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
      // An ill-formed byte gives length 0, so max steps one byte past it. It counts as kept text
      // and moves `end` on.
      i += std::max<size_t>(utf8_sequence_length(text, i), 1);
      end = i;
    }
  }
  // For "a\xC2\xA0", start stays 0, 'a' sets end to 1 and the two-byte no-break space is skipped,
  // so the result is "a".
  return text.substr(start, end - start);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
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

#include "syntax/line_index.h"

#include <algorithm>
#include <cstring>

#include "support/utf8.h"

namespace tarn::syntax {
namespace {

// The length of the character at `p` in bytes (1 for a byte that starts no well-formed
// sequence) and in UTF-16 units.
struct CharWidth {
  uint32_t bytes;
  uint32_t utf16;
};

CharWidth char_width(std::string_view text, size_t p) {
  const Utf8Char c = utf8_char_at(text, p);
  return {c.length, c.valid && c.code >= 0x10000 ? 2u : 1u};
}

uint32_t units(CharWidth width, ColumnUnit unit) {
  switch (unit) {
    case ColumnUnit::Byte: return width.bytes;
    case ColumnUnit::Utf16: return width.utf16;
    case ColumnUnit::Char: return 1;
  }
  return 1;
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : text_(text), starts_{0} {
  starts_.reserve(text.size() / 32 + 1);
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    starts_.push_back(static_cast<uint32_t>(p - begin));
  }
}

uint32_t LineIndex::line_end(uint32_t line) const {
  if (line + 1 < starts_.size()) return starts_[line + 1] - 1;
  return static_cast<uint32_t>(text_.size());
}

uint32_t LineIndex::line_of(uint32_t offset) const {
  offset = std::min(offset, static_cast<uint32_t>(text_.size()));
  auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<uint32_t>(after - starts_.begin()) - 1;
}

LinePosition LineIndex::position(uint32_t offset, ColumnUnit unit) const {
  offset = std::min(offset, static_cast<uint32_t>(text_.size()));
  const uint32_t line = line_of(offset);
  if (unit == ColumnUnit::Byte) return {line, offset - starts_[line]};
  uint32_t column = 0;
  size_t p = starts_[line];
  while (p < offset) {
    const CharWidth width = char_width(text_, p);
    // An offset inside a character counts as its start.
    if (p + width.bytes > offset) break;
    column += units(width, unit);
    p += width.bytes;
  }
  return {line, column};
}

std::optional<uint32_t> LineIndex::offset(LinePosition position, ColumnUnit unit) const {
  if (position.line >= starts_.size()) return std::nullopt;
  const uint32_t end = line_end(position.line);
  uint32_t p = starts_[position.line];
  uint32_t column = 0;
  while (column < position.column) {
    if (p >= end) return std::nullopt;
    const CharWidth width = char_width(text_, p);
    const uint32_t step = units(width, unit);
    // A column inside a character (a byte column, or between the halves of a surrogate pair)
    // stands for the character's start.
    if (column + step > position.column) return p;
    column += step;
    p += width.bytes;
  }
  return p;
}

}  // namespace tarn::syntax

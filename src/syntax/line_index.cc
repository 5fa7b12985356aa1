/*
 * Builds the table of line starts of a text in one memchr sweep, and converts between byte offsets
 * and (line, column) positions by walking only the line concerned. char_width and units give each
 * character's size in bytes, UTF-16 units or one character, and every column walk adds these up.
 * position makes a fresh Cursor for each call. A Cursor that is kept remembers its line, whether
 * that line is all ASCII, and how far it has counted, so increasing offsets reuse that work.
 */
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
  if (static_cast<unsigned char>(text[p]) < 0x80) return {1, 1};
  const Utf8Char c = utf8_char_at(text, p);
  // Only code points from 0x10000 up take a surrogate pair; an invalid byte counts as one unit. A
  // 4-byte character gives {4, 2}.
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

uint32_t column_count(std::string_view text, ColumnUnit unit) {
  if (unit == ColumnUnit::Byte || ascii_only(text)) return static_cast<uint32_t>(text.size());
  uint32_t columns = 0;
  for (size_t p = 0; p < text.size();) {
    const CharWidth width = char_width(text, p);
    columns += units(width, unit);
    p += width.bytes;
  }
  return columns;
}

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

bool LineIndex::character_stop(uint32_t offset) const {
  const std::string_view text = text_;
  if (offset > text.size()) return false;
  if (offset == 0 || offset == text.size()) return true;
  if (text[offset - 1] == '\r' && text[offset] == '\n') return false;
  // Only a continuation byte can stand inside a well-formed sequence.
  if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80) return true;
  // At a continuation byte, the nearest earlier sequence start within three bytes decides: it is a
  // stop only if that sequence ends at or before `offset`. A stray continuation byte is a stop.
  for (uint32_t back = 1; back <= 3 && back <= offset; ++back) {
    const size_t length = utf8_sequence_length(text, offset - back);
    if (length != 0) return length <= back;
  }
  return true;
}

LinePosition LineIndex::position(uint32_t offset, ColumnUnit unit) const {
  return Cursor(*this, unit).position(offset);
}

void LineIndex::Cursor::enter_line(uint32_t offset) {
  const std::vector<uint32_t>& starts = lines_->starts_;
  auto after = starts.begin();
  // Moving forward tries a few lines in turn before a binary search; moving backward searches all
  // line starts.
  if (offset >= line_start_) {
    // Most often the next line, or one soon after it.
    after += line_ + 1;
    for (int step = 0; step < 4 && after != starts.end() && *after <= offset; ++step) ++after;
  }
  if (after != starts.end() && *after <= offset) after = std::upper_bound(after, starts.end(), offset);
  line_ = static_cast<uint32_t>(after - starts.begin()) - 1;
  line_start_ = starts[line_];
  // On the last line the bound lies one past the text, so the text's end offset still belongs to
  // that line.
  next_line_ = after == starts.end() ? uint64_t{lines_->text_.size()} + 1 : *after;
  const uint64_t length = next_line_ - line_start_;
  const bool ascii = ascii_only(lines_->text_.substr(line_start_, length - 1));
  // length includes the "\n", so every offset up to it maps straight to a byte column. "ab\n"
  // gives 3, covering columns 0 to 2.
  byte_columns_ = unit_ == ColumnUnit::Byte || ascii ? length : 0;
  counted_ = line_start_;
  column_ = 0;
}

LinePosition LineIndex::Cursor::count(uint32_t offset) {
  const std::string_view text = lines_->text_;
  offset = std::min(offset, static_cast<uint32_t>(text.size()));
  if (offset < line_start_ || offset >= next_line_) enter_line(offset);
  if (byte_columns_ > 0) return {line_, offset - line_start_};
  // Counting only moves forward, so an earlier offset on the same line restarts from the line
  // start.
  if (offset < counted_) {
    counted_ = line_start_;
    column_ = 0;
  }
  while (counted_ < offset) {
    const CharWidth width = char_width(text, counted_);
    // An offset inside a character counts as its start.
    if (counted_ + width.bytes > offset) break;
    column_ += units(width, unit_);
    counted_ += width.bytes;
  }
  return {line_, column_};
}

std::optional<uint32_t> LineIndex::offset(LinePosition position, ColumnUnit unit) const {
  if (position.line >= starts_.size()) return std::nullopt;
  const uint32_t end = line_end(position.line);
  uint32_t p = starts_[position.line];
  uint32_t column = 0;
  // A column exactly at the line's end gives the end. For "a", a 4-byte character, then "b",
  // UTF-16 column 2 falls inside the pair and gives offset 1.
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

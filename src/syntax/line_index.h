// Line starts of one text, found in one sweep, and the conversions between byte offsets and
// (line, column) positions. Lines end at "\n"; a "\r" before it belongs to its line. Columns
// come in three units: bytes, UTF-16 code units and Unicode scalar values (characters).
//
// A column is counted from the start of its line, so a conversion costs one binary search
// over the line starts and a walk over one line, never a rescan from the start of the text.
// Bytes that are not valid UTF-8 count as one character (and one UTF-16 unit) each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn::syntax {

struct LinePosition {
  uint32_t line = 0;
  uint32_t column = 0;
  friend bool operator==(const LinePosition&, const LinePosition&) = default;
};

enum class ColumnUnit : uint8_t { Byte, Utf16, Char };

class LineIndex {
 public:
  LineIndex() : starts_{0} {}
  // The index keeps a view of `text`, which must outlive it.
  explicit LineIndex(std::string_view text);

  std::string_view text() const { return text_; }
  size_t line_count() const { return starts_.size(); }
  uint32_t line_start(uint32_t line) const { return starts_[line]; }
  // One past the line's last byte before its "\n" (the text's end on the last line).
  uint32_t line_end(uint32_t line) const;

  // The line that holds `offset`; offsets past the text are clamped to its end.
  uint32_t line_of(uint32_t offset) const;

  // The position of `offset` (clamped to the text). An offset inside a multi-byte character
  // counts as that character's start.
  LinePosition position(uint32_t offset, ColumnUnit unit) const;

  // The offset of a position; nothing when the line does not exist or the column lies past
  // the line's end (before its "\n"). A UTF-16 column inside a surrogate pair, or a byte
  // column inside a character, gives the character's start.
  std::optional<uint32_t> offset(LinePosition position, ColumnUnit unit) const;

 private:
  std::string_view text_;
  std::vector<uint32_t> starts_;
};

}  // namespace tarn::syntax

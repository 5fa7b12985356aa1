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
  friend auto operator<=>(const LinePosition&, const LinePosition&) = default;
};

enum class ColumnUnit : uint8_t { Byte, Utf16, Char };

// The number of columns `text` (a stretch of one line) takes in `unit`.
uint32_t column_count(std::string_view text, ColumnUnit unit);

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

  // Whether counting characters stops at `offset`: not past the text, not inside a well-formed
  // character, and not between the "\r" and the "\n" of a line break (the pair is one break).
  bool character_stop(uint32_t offset) const;

  // The text of one line, without its "\n" (a "\r" before it stays).
  std::string_view line_text(uint32_t line) const {
    return text_.substr(starts_[line], line_end(line) - starts_[line]);
  }

  // Positions of many offsets of one text, as position() gives them, each costing little
  // more than a comparison when it lies on the line of the one before (converting every token
  // boundary of a text in order walks each line once).
  class Cursor {
   public:
    Cursor(const LineIndex& lines, ColumnUnit unit) : lines_(&lines), unit_(unit) {}

    LinePosition position(uint32_t offset) {
      const uint64_t column = uint64_t{offset} - line_start_;  // huge when before the line
      if (column < byte_columns_) return {line_, static_cast<uint32_t>(column)};
      return count(offset);
    }

   private:
    LinePosition count(uint32_t offset);
    // Moves to the line holding `offset`, searching forward from the current line.
    void enter_line(uint32_t offset);

    const LineIndex* lines_;
    ColumnUnit unit_;
    uint32_t line_ = 0;
    uint32_t line_start_ = 0;
    uint64_t next_line_ = 0;  // the next line's start; past the text on the last line
    // On a line of ASCII characters only (most lines of source code), a column of any unit is
    // a byte count: this many offsets from the line's start on (to the next line's start);
    // else 0.
    uint64_t byte_columns_ = 0;
    // On any other line: where counting stopped (a character start) and the column there.
    uint32_t counted_ = 0;
    uint32_t column_ = 0;
  };

 private:
  std::string_view text_;
  std::vector<uint32_t> starts_;
};

}  // namespace tarn::syntax

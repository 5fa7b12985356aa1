// Byte offsets of the lexer and the parser, and the (line, character) positions of the protocol.
//
// Lines count from 0 and end at "\n" or at "\r\n" (the pair counts once); a lone "\r" is an
// ordinary character. Characters count from 0 in the session's PositionEncoding: UTF-16 code
// units, or Unicode scalar values. The counting is the syntax library's LineIndex (a
// ParsedFile's lines()); this file adds the table of token boundaries that words are read from.
//
//   PositionIndex index = build_position_index(file.lines(), token_spans, encoding);
//   Range r = span_to_range(index, span.start, span.end);                   // the walker
//   DocumentText stored(std::move(text), index);                           // what the document keeps
//   std::optional<std::string> w = word_at(stored, position);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/line_index.h"
#include "syntax/token.h"

namespace tarn::server {

struct Position {
  uint32_t line = 0;
  uint32_t character = 0;
  friend bool operator==(const Position&, const Position&) = default;
  friend auto operator<=>(const Position&, const Position&) = default;
};

struct Range {
  Position start;
  Position end;
  friend bool operator==(const Range&, const Range&) = default;
};

// How one server session counts the characters of its positions, agreed at initialize: in
// UTF-16 code units (the protocol's default; a character outside the Basic Multilingual Plane
// counts two) or in Unicode scalar values.
enum class PositionEncoding : uint8_t { Utf16, Utf32 };

// The unit of every position's character.
syntax::ColumnUnit column_unit(PositionEncoding encoding);

// The unit of the columns that counting in scalar values gives in bytes: document links, the
// import opener's request character and semantic tokens' lengths. In UTF-16 they count UTF-16
// units like every other column.
syntax::ColumnUnit byte_column_unit(PositionEncoding encoding);

// A column counted in bytes from the start of its line (where the imports of a line are).
struct ByteColumn {
  uint32_t bytes = 0;
};

// The position of an offset in the indexed text. Offsets past the text are clamped to its end;
// an offset inside a character counts as that character's start, and one between "\r" and
// "\n" as the place after the "\r".
Position position_of(const syntax::LineIndex& lines, uint32_t offset, PositionEncoding encoding);

// The Range of a span of the indexed text (the lexer and parser diagnostics).
Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end,
                       PositionEncoding encoding);

// One boundary of the position index.
struct PositionEntry {
  uint32_t offset = 0;
  Position position;
  friend bool operator==(const PositionEntry&, const PositionEntry&) = default;
};

// Token boundaries of one text: offset 0, every token start, the token ends (see
// build_position_index), and the end of the text. Entries are kept in ascending offset order,
// which is also ascending (line, character) order.
class PositionIndex {
 public:
  // The position recorded for exactly `offset`.
  std::optional<Position> find(uint32_t offset) const;

  // The offset recorded at exactly `position`.
  std::optional<uint32_t> offset_at(Position position) const;

  std::span<const PositionEntry> entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Binary search by position: `exact` tells whether entries()[index] is at `position`;
  // otherwise `index` is where it would be inserted.
  struct Search {
    bool exact = false;
    size_t index = 0;
  };
  Search search(Position position) const;

  // The encoding the positions are counted in.
  PositionEncoding encoding() const { return encoding_; }

 private:
  friend PositionIndex build_position_index(const syntax::LineIndex& lines,
                                            std::span<const syntax::Span> tokens,
                                            PositionEncoding encoding);

  // Makes `find` take constant time (an analysis looks up every identifier it meets).
  void seal();

  std::vector<PositionEntry> entries_;
  // For each run of 1 << kBucketShift offsets, the index of its first entry.
  static constexpr uint32_t kBucketShift = 4;
  std::vector<uint32_t> buckets_;
  PositionEncoding encoding_ = PositionEncoding::Utf32;
};

// The index of the indexed text over its tokens, comments included, in source order, its
// positions counted in `encoding`.
PositionIndex build_position_index(const syntax::LineIndex& lines,
                                   std::span<const syntax::Span> tokens,
                                   PositionEncoding encoding);

// The Range of a span: the start must be in the index; an end that is not takes the start's
// position.
Range span_to_range(const PositionIndex& index, uint32_t start, uint32_t end);

// A stretch of a text by byte offsets, both of them boundaries of its index: what the
// document tables keep in place of a Range, at half its size.
struct TextSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The span whose Range is span_to_range(index, start, end): a start that is not in the index
// moves back to the boundary before it, an end that is not takes the start.
TextSpan span_to_text_span(const PositionIndex& index, uint32_t start, uint32_t end);

// Ascending offsets, packed for keeping: in blocks of kBlock, each block's first offset in
// full, then the gaps after it in seven-bit groups (one byte for a gap below 128, as nearly
// all gaps between token boundaries are). Reading one costs a walk through its block.
class PackedOffsets {
 public:
  PackedOffsets() = default;
  explicit PackedOffsets(std::span<const PositionEntry> entries);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t i) const;
  // The index of the first offset at or after `offset` (size() when there is none).
  size_t lower_bound(uint32_t offset) const;

  // lower_bound with the offsets at the index found, just before it and just after it
  // (nothing where there is none), read in one walk.
  struct Around {
    size_t index = 0;
    std::optional<uint32_t> before;
    std::optional<uint32_t> at;
    std::optional<uint32_t> after;
  };
  Around around(uint32_t offset) const;

 private:
  static constexpr size_t kBlock = 16;
  struct Block {
    uint32_t first;  // the block's first offset
    uint32_t gaps;   // where the gaps after it start in gaps_
  };
  std::vector<Block> blocks_;
  std::vector<uint8_t> gaps_;
  size_t size_ = 0;
};

// An analysed text with its token boundaries (the offsets of its PositionIndex), answering
// what the index answers. Positions are not stored: each is counted from the start of its line
// when asked for, so that a document keeps little more than a byte per boundary instead of
// twelve. Copies share the text.
class DocumentText {
 public:
  DocumentText() = default;
  // `index` is build_position_index over `text`.
  DocumentText(std::string text, const PositionIndex& index);

  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::shared_ptr<const std::string> shared_text() const { return text_; }
  bool empty() const { return boundaries_.empty(); }
  const PackedOffsets& boundaries() const { return boundaries_; }
  const syntax::LineIndex& lines() const { return lines_; }

  // The encoding of the index it was made from: the one every position here is counted in.
  PositionEncoding encoding() const { return encoding_; }

  // The position of a character start of the text (a boundary, or any place of a span).
  Position position(uint32_t offset) const;
  Range range(TextSpan span) const { return Range{position(span.start), position(span.end)}; }

  // The Range on one line between two byte columns, its characters in byte_column_unit (the
  // document links).
  Range byte_column_range(uint32_t line, ByteColumn start, ByteColumn end) const;
  // The byte column of a character of a line counted in byte_column_unit (the import opener):
  // a character inside a character of the text stands for its start, one past the line's end
  // for the line's end. The line must exist.
  ByteColumn byte_column(uint32_t line, uint32_t character) const;

  // As PositionIndex: the position of exactly `offset` when it is a boundary; a binary search
  // by position over the boundaries; the boundary at exactly `position`.
  std::optional<Position> find(uint32_t offset) const;
  PositionIndex::Search search(Position position) const;
  std::optional<uint32_t> offset_at(Position position) const;

  // search() with the boundaries around the one it finds: `exact` tells whether around.at is
  // at the position.
  struct Near {
    PackedOffsets::Around around;
    bool exact = false;
  };
  Near near(Position position) const;

  // Where a position falls among the offsets, for comparing positions with spans without
  // turning every span into a Range: twice the offset of the position's character, or, for a
  // position past the end of its line, twice the offset of the line's end plus one (past the
  // text's last line: twice its length plus one). place(p) <= place_of(o) exactly when p comes
  // before or at the position of the character start o.
  uint64_t place(Position position) const;
  static uint64_t place_of(uint32_t offset) { return uint64_t{offset} * 2; }

 private:
  std::shared_ptr<const std::string> text_;
  syntax::LineIndex lines_;  // over *text_
  PackedOffsets boundaries_;
  bool ascii_ = false;  // every character is one byte: a column is a byte count
  PositionEncoding encoding_ = PositionEncoding::Utf32;
};

// The word between the two boundaries around a position: a name, a dotted name, or a symbol
// without its backquote (a run of word characters and dots, optionally after one backquote).
// Nothing when there is no such word there.
std::optional<std::string> word_at(const DocumentText& text, Position position);

}  // namespace tarn::server

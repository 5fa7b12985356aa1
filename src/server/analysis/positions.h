// Byte offsets of the lexer and the parser, and the (line, character) positions of the protocol.
//
// Lines count from 0 and end at "\n" or at "\r\n" (the pair counts once); a lone "\r" is an
// ordinary character. Characters count from 0 in the session's PositionEncoding: UTF-16 code
// units, or Unicode scalar values. Every conversion is the syntax library's LineIndex (a
// ParsedFile's lines()); this file adds the token boundaries that spans and words keep to.
//
//   TokenBoundaries boundaries(file.lines(), file.all_token_spans());
//   DocumentText stored(file.shared_text(), file.shared_lines(), boundaries, encoding);
//   TextSpan kept = boundaries.text_span(span.start, span.end);             // the walker
//   Range r = stored.range(kept);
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

// A position of the protocol is the syntax library's: its column is the protocol's
// "character".
using syntax::LinePosition;

struct Range {
  LinePosition start;
  LinePosition end;
  friend bool operator==(const Range&, const Range&) = default;
};

// How one server session counts the characters of its positions, agreed at initialize: in
// UTF-16 code units (the protocol's default; a character outside the Basic Multilingual Plane
// counts two) or in Unicode scalar values.
enum class PositionEncoding : uint8_t { Utf16, Utf32 };

// The unit of every position's character, and of every length in characters (semantic tokens).
syntax::ColumnUnit column_unit(PositionEncoding encoding);

// A column counted in bytes from the start of its line (where the imports of a line are).
struct ByteColumn {
  uint32_t bytes = 0;
};

// The position of an offset in the indexed text. Offsets past the text are clamped to its end;
// an offset inside a character counts as that character's start, and one between "\r" and
// "\n" as the place after the "\r".
LinePosition position_of(const syntax::LineIndex& lines, uint32_t offset,
                         PositionEncoding encoding);

// The Range of a span of the indexed text (the lexer and parser diagnostics).
Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end,
                       PositionEncoding encoding);

// A stretch of a text by byte offsets, both of them token boundaries: what the document tables
// keep in place of a Range, at half its size.
struct TextSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The token boundaries of one text, as the analysis finds them: offset 0, every token start,
// the token ends, and the end of the text, in ascending order. Counting starts past the first
// token's start, which offset 0 stands for; so when the text opens with white space, the first
// token's start takes that place and its end is left out. Boundaries are met in text order:
// one that goes back, or that is no character stop, ends the table (the text's end closes it
// all the same).
class TokenBoundaries {
 public:
  // The boundaries of the indexed text over its tokens, comments included, in source order.
  TokenBoundaries(const syntax::LineIndex& lines, std::span<const syntax::Span> tokens);

  std::span<const uint32_t> offsets() const { return offsets_; }

  // Whether `offset` is a boundary, in constant time (the walk asks of every name it meets).
  bool contains(uint32_t offset) const;

  // The span the tables keep for a span of the text: a start that is not a boundary moves back
  // to the boundary before it, an end that is not takes the start.
  TextSpan text_span(uint32_t start, uint32_t end) const;

 private:
  std::vector<uint32_t> offsets_;
  // For each run of 1 << kBucketShift offsets, the index of its first boundary.
  static constexpr uint32_t kBucketShift = 4;
  std::vector<uint32_t> buckets_;
};

// Ascending offsets, packed for keeping: in blocks of kBlock, each block's first offset in
// full, then the gaps after it in seven-bit groups (one byte for a gap below 128, as nearly
// all gaps between token boundaries are). Reading one costs a walk through its block.
class PackedOffsets {
 public:
  PackedOffsets() = default;
  explicit PackedOffsets(std::span<const uint32_t> offsets);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t i) const;

  // The index of the first offset at or after `offset` (size() when there is none), with the
  // offsets at that index, just before it and just after it (nothing where there is none), read
  // in one walk.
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

// An analysed text with its token boundaries, answering every position question of the
// document. Positions are not stored: each is counted from the start of its line when asked
// for, so that a document keeps little more than a byte per boundary. The text and its line
// index are the parse's own, shared; so are they between copies.
class DocumentText {
 public:
  DocumentText();
  // `lines` is over `*text`, and `boundaries` over both; positions count in `encoding`.
  DocumentText(std::shared_ptr<const std::string> text,
               std::shared_ptr<const syntax::LineIndex> lines, const TokenBoundaries& boundaries,
               PositionEncoding encoding);

  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::shared_ptr<const std::string> shared_text() const { return text_; }
  bool empty() const { return boundaries_.empty(); }
  const PackedOffsets& boundaries() const { return boundaries_; }
  const syntax::LineIndex& lines() const { return *lines_; }

  // The encoding every position here is counted in.
  PositionEncoding encoding() const { return encoding_; }

  // The position of a character start of the text (a boundary, or any place of a span).
  LinePosition position(uint32_t offset) const;
  Range range(TextSpan span) const { return Range{position(span.start), position(span.end)}; }

  // The same positions for many offsets met in about ascending order (the walk), each on the
  // line of the one before or soon after it costing little more than a comparison.
  syntax::LineIndex::Cursor cursor() const {
    return syntax::LineIndex::Cursor(*lines_, column_unit(encoding_));
  }

  // The Range on one line between two byte columns (the document links).
  Range byte_column_range(uint32_t line, ByteColumn start, ByteColumn end) const;
  // The byte column of a character of a line (the import opener): a character inside a
  // character of the text stands for its start, one past the line's end for the line's end.
  // The line must exist.
  ByteColumn byte_column(uint32_t line, uint32_t character) const;

  // The boundary at exactly `position`.
  std::optional<uint32_t> offset_at(LinePosition position) const;

  // A binary search by position over the boundaries: around.index is the first boundary at or
  // after the position (boundaries().size() when there is none), `exact` tells whether
  // around.at is at the position.
  struct Near {
    PackedOffsets::Around around;
    bool exact = false;
  };
  Near near(LinePosition position) const;

  // Where a position falls among the offsets, for comparing positions with spans without
  // turning every span into a Range: twice the offset of the position's character, or, for a
  // position past the end of its line, twice the offset of the line's end plus one (past the
  // text's last line: twice its length plus one). place(p) <= place_of(o) exactly when p comes
  // before or at the position of the character start o.
  uint64_t place(LinePosition position) const;
  static uint64_t place_of(uint32_t offset) { return uint64_t{offset} * 2; }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const syntax::LineIndex> lines_;  // over *text_
  PackedOffsets boundaries_;
  bool ascii_ = false;  // every character is one byte: a column is a byte count
  PositionEncoding encoding_ = PositionEncoding::Utf32;
};

// The word between the two boundaries around a position: a name, a dotted name, or a symbol
// without its backquote (a run of word characters and dots, optionally after one backquote).
// Nothing when there is no such word there.
std::optional<std::string> word_at(const DocumentText& text, LinePosition position);

}  // namespace tarn::server

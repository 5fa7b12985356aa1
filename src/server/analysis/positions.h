// Byte offsets of the lexer and the parser, and the (line, character) positions of the protocol.
//
// Lines count from 0 and end at "\n" or at "\r\n" (the pair counts once); a lone "\r" is an
// ordinary character. Characters count from 0 in Unicode scalar values, not UTF-16 units. The
// counting is the syntax library's LineIndex (a ParsedFile's lines()); this file adds the
// table of token boundaries that words are read from.
//
//   PositionIndex index = build_position_index(file.lines(), token_spans);  // once per analysis
//   Range r = span_to_range(index, span.start, span.end);                   // the walker
//   std::optional<std::string> w = word_at(text, index, position);
#pragma once

#include <cstdint>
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

// A column counted in bytes from the start of its line. The protocol's characters are Unicode
// scalar values, but document links give their columns in bytes, and the import opener reads
// the request's character as a byte count: those places say so with this type.
struct ByteColumn {
  uint32_t bytes = 0;
};

// The Range on one line between two byte columns, their byte counts taken as characters (the
// document links).
Range byte_range(uint32_t line, ByteColumn start, ByteColumn end);

// The position of an offset in the indexed text. Offsets past the text are clamped to its end;
// an offset inside a character counts as that character's start, and one between "\r" and
// "\n" as the place after the "\r".
Position position_of(const syntax::LineIndex& lines, uint32_t offset);

// The Range of a span of the indexed text (the lexer and parser diagnostics).
Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end);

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

 private:
  friend PositionIndex build_position_index(const syntax::LineIndex& lines,
                                            std::span<const syntax::Span> tokens);
  friend std::optional<std::string> word_at(std::string_view text, const PositionIndex& index,
                                            Position position);

  // Binary search by position: `exact` tells whether entries()[index] is at `position`;
  // otherwise `index` is where it would be inserted.
  struct Search {
    bool exact = false;
    size_t index = 0;
  };
  Search search(Position position) const;

  // Makes `find` take constant time (an analysis looks up every identifier it meets).
  void seal();

  std::vector<PositionEntry> entries_;
  // For each run of 1 << kBucketShift offsets, the index of its first entry.
  static constexpr uint32_t kBucketShift = 4;
  std::vector<uint32_t> buckets_;
};

// The index of the indexed text over its tokens, comments included, in source order.
PositionIndex build_position_index(const syntax::LineIndex& lines,
                                   std::span<const syntax::Span> tokens);

// The Range of a span: the start must be in the index; an end that is not takes the start's
// position.
Range span_to_range(const PositionIndex& index, uint32_t start, uint32_t end);

// The word between the two index entries around a position: a name, a dotted name, or a
// symbol without its backquote (a run of word characters and dots, optionally after one
// backquote). Nothing when there is no such word there.
std::optional<std::string> word_at(std::string_view text, const PositionIndex& index,
                                   Position position);

}  // namespace tarn::server

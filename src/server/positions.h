// Byte offsets of the lexer and the parser, and the (line, character) positions of the protocol.
//
// Lines count from 0 and end at "\n" or at "\r\n" (the pair counts once); a lone "\r" is an
// ordinary character. Characters count from 0 in Unicode scalar values, not UTF-16 units.
//
//   PositionIndex index = build_position_index(text, all_tokens);    // once per analysis
//   Range r = span_to_range(index, span.start, span.end);             // the walker
//   std::optional<std::string> w = word_at_position(analyzer, uri, line, character);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/token.h"

namespace tarn::server {

struct Analyzer;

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

// The positions of `start` and `end` in `text`, counted from the start of the text. Offsets
// past the text are clamped to its end; an offset inside a character counts as that
// character's start, and one between "\r" and "\n" as the place after the "\r".
Range span_to_line_col(std::string_view text, uint32_t start, uint32_t end);

// Positions of many offsets of one text in one sweep (the diagnostics of an analysis): the
// result holds the position of offsets[i] at [i]. Costs one pass over the text up to the
// largest offset, plus a sort of the offsets.
std::vector<Position> positions_of_offsets(std::string_view text, std::span<const uint32_t> offsets);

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
  // Stores `position` under `offset`, overwriting an entry with the same offset in its place.
  void insert(uint32_t offset, Position position);

  // The position recorded for exactly `offset`.
  std::optional<Position> find(uint32_t offset) const;

  // Binary search by position: `exact` tells whether entries()[index] is at `position`;
  // otherwise `index` is where it would be inserted.
  struct Search {
    bool exact = false;
    size_t index = 0;
  };
  Search search(Position position) const;

  // The offset recorded at exactly `position`.
  std::optional<uint32_t> offset_at(Position position) const;

  std::span<const PositionEntry> entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  void reserve(size_t count) { entries_.reserve(count); }

  // Makes `find` take constant time until the next insert (an analysis looks up every
  // identifier it meets).
  void seal();

 private:
  friend PositionIndex build_position_index(std::string_view text,
                                            std::span<const syntax::Span> tokens);
  std::vector<PositionEntry> entries_;
  // When sealed: for each run of 1 << kBucketShift offsets, the index of its first entry.
  static constexpr uint32_t kBucketShift = 4;
  std::vector<uint32_t> buckets_;
};

// The index of `text` over its tokens, comments included, in source order.
PositionIndex build_position_index(std::string_view text, std::span<const syntax::Span> tokens);

// The Range of a span: the start must be in the index; an end that is not takes the start's
// position.
Range span_to_range(const PositionIndex& index, uint32_t start, uint32_t end);

// The word between the two index entries around a position: a name, a dotted name, or a
// symbol without its backquote (a run of word characters and dots, optionally after one
// backquote). Nothing when the document is unknown or there is no such word there.
std::optional<std::string> word_at_position(const Analyzer& analyzer, std::string_view uri,
                                            uint32_t line, uint32_t character);

// The same over one document's text and index.
std::optional<std::string> word_at(std::string_view text, const PositionIndex& index,
                                   Position position);

}  // namespace tarn::server

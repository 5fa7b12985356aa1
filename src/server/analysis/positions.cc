#include "server/analysis/positions.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "support/utf8.h"

namespace tarn::server {
namespace {

// Whether counting character by character stops at `offset`: not inside a character, and
// not between the "\r" and the "\n" of a line break (the pair is one break).
bool character_stop(std::string_view text, size_t offset) {
  if (offset > text.size()) return false;
  if (offset == 0 || offset == text.size()) return true;
  if (text[offset - 1] == '\r' && text[offset] == '\n') return false;
  // Only a continuation byte can stand inside a well-formed sequence.
  if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80) return true;
  for (size_t back = 1; back <= 3 && back <= offset; ++back) {
    const size_t length = utf8_sequence_length(text, offset - back);
    if (length != 0) return length <= back;
  }
  return true;
}

Position position_at(const syntax::LinePosition& at) { return Position{at.line, at.column}; }

// The word class of the lookup: Unicode letters, marks, decimal digits, connector punctuation
// and the joiners.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  }
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
  }
}

// An optional backquote, then one or more word characters or dots.
bool is_word(std::string_view text) {
  size_t i = text.starts_with('`') ? 1 : 0;
  if (i == text.size()) return false;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_char_at(text, i);
    if (!c.valid || !is_word_char(c.code)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace

Range byte_range(uint32_t line, ByteColumn start, ByteColumn end) {
  return Range{{line, start.bytes}, {line, end.bytes}};
}

Position position_of(const syntax::LineIndex& lines, uint32_t offset) {
  return position_at(lines.position(offset, syntax::ColumnUnit::Char));
}

Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end) {
  return Range{position_of(lines, start), position_of(lines, end)};
}

void PositionIndex::seal() {
  buckets_.clear();
  if (entries_.empty()) return;
  const size_t count = (size_t{entries_.back().offset} >> kBucketShift) + 2;
  buckets_.resize(count);
  uint32_t entry = 0;
  for (size_t bucket = 0; bucket < count; ++bucket) {
    const uint64_t first_offset = uint64_t{bucket} << kBucketShift;
    while (entry < entries_.size() && entries_[entry].offset < first_offset) ++entry;
    buckets_[bucket] = entry;
  }
}

std::optional<Position> PositionIndex::find(uint32_t offset) const {
  if (!buckets_.empty()) {
    const size_t bucket = offset >> kBucketShift;
    if (bucket + 1 >= buckets_.size()) return std::nullopt;
    for (uint32_t i = buckets_[bucket]; i < buckets_[bucket + 1]; ++i) {
      if (entries_[i].offset == offset) return entries_[i].position;
    }
    return std::nullopt;
  }
  auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const PositionEntry& e, uint32_t o) { return e.offset < o; });
  if (at == entries_.end() || at->offset != offset) return std::nullopt;
  return at->position;
}

PositionIndex::Search PositionIndex::search(Position position) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), position,
                             [](const PositionEntry& e, Position p) { return e.position < p; });
  const size_t index = static_cast<size_t>(at - entries_.begin());
  return Search{at != entries_.end() && at->position == position, index};
}

std::optional<uint32_t> PositionIndex::offset_at(Position position) const {
  const Search found = search(position);
  if (!found.exact) return std::nullopt;
  return entries_[found.index].offset;
}

PositionIndex build_position_index(const syntax::LineIndex& lines,
                                   std::span<const syntax::Span> tokens) {
  const std::string_view text = lines.text();
  PositionIndex index;
  std::vector<PositionEntry>& entries = index.entries_;
  entries.reserve(2 * tokens.size() + 2);
  entries.push_back(PositionEntry{0, Position{0, 0}});
  syntax::LineIndex::Cursor cursor(lines, syntax::ColumnUnit::Char);
  // Entries come in ascending offset order; a boundary at the last entry's offset overwrites it.
  auto record = [&](size_t offset) {
    const Position position = position_at(cursor.position(static_cast<uint32_t>(offset)));
    if (entries.back().offset == offset) {
      entries.back().position = position;
    } else {
      entries.push_back(PositionEntry{static_cast<uint32_t>(offset), position});
    }
  };
  // Boundary b is the start (even b) or the end (odd b) of token b / 2. Counting starts past
  // the first token's start, which offset 0 stands for; so when the text opens with white
  // space, the first token's start takes that place and its end is left out. Boundaries are
  // met in text order: one that goes back, or that is no character stop, ends the walk.
  size_t reached = 0;
  size_t boundary = 1;
  const size_t boundaries = 2 * tokens.size();
  while (boundary < boundaries) {
    const syntax::Span token = tokens[boundary / 2];
    const size_t next = token.start > reached ? token.start : token.end;
    if (next <= reached || !character_stop(text, next)) break;
    reached = next;
    while (boundary < boundaries) {
      const syntax::Span at = tokens[boundary / 2];
      if (at.start == next) {
        record(next);
        ++boundary;
        break;
      }
      if (at.end != next) break;
      record(next);
      ++boundary;
    }
  }
  record(text.size());
  index.seal();
  return index;
}

Range span_to_range(const PositionIndex& index, uint32_t start, uint32_t end) {
  std::optional<Position> from = index.find(start);
  if (!from) {
    // Not a token start: the last recorded boundary before it is the closest known place.
    const auto entries = index.entries();
    auto after = std::upper_bound(entries.begin(), entries.end(), start,
                                  [](uint32_t o, const PositionEntry& e) { return o < e.offset; });
    from = after == entries.begin() ? Position{} : std::prev(after)->position;
  }
  const std::optional<Position> to = index.find(end);
  return Range{*from, to ? *to : *from};
}

std::optional<std::string> word_at(std::string_view text, const PositionIndex& index,
                                   Position position) {
  if (index.empty()) return std::nullopt;
  const auto entries = index.entries();
  const PositionIndex::Search found = index.search(position);
  size_t first = 0;
  if (found.exact) {
    if (found.index + 1 >= entries.size()) return std::nullopt;
    first = found.index;
  } else {
    if (found.index == 0 || found.index == entries.size()) return std::nullopt;
    first = found.index - 1;
  }
  const uint32_t from = entries[first].offset;
  const uint32_t to = entries[first + 1].offset;
  if (from > to || to > text.size()) return std::nullopt;
  std::string_view word = text.substr(from, to - from);
  if (!is_word(word)) return std::nullopt;
  if (word.starts_with('`')) word.remove_prefix(1);
  return std::string(word);
}

}  // namespace tarn::server

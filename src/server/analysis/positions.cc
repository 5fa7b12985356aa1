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

syntax::ColumnUnit column_unit(PositionEncoding encoding) {
  return encoding == PositionEncoding::Utf16 ? syntax::ColumnUnit::Utf16 : syntax::ColumnUnit::Char;
}

syntax::ColumnUnit byte_column_unit(PositionEncoding encoding) {
  return encoding == PositionEncoding::Utf16 ? syntax::ColumnUnit::Utf16 : syntax::ColumnUnit::Byte;
}

Position position_of(const syntax::LineIndex& lines, uint32_t offset, PositionEncoding encoding) {
  return position_at(lines.position(offset, column_unit(encoding)));
}

Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end,
                       PositionEncoding encoding) {
  return Range{position_of(lines, start, encoding), position_of(lines, end, encoding)};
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
                                   std::span<const syntax::Span> tokens,
                                   PositionEncoding encoding) {
  const std::string_view text = lines.text();
  PositionIndex index;
  index.encoding_ = encoding;
  std::vector<PositionEntry>& entries = index.entries_;
  entries.reserve(2 * tokens.size() + 2);
  entries.push_back(PositionEntry{0, Position{0, 0}});
  syntax::LineIndex::Cursor cursor(lines, column_unit(encoding));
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

TextSpan span_to_text_span(const PositionIndex& index, uint32_t start, uint32_t end) {
  uint32_t from = start;
  if (!index.find(start)) {
    const auto entries = index.entries();
    auto after = std::upper_bound(entries.begin(), entries.end(), start,
                                  [](uint32_t o, const PositionEntry& e) { return o < e.offset; });
    from = after == entries.begin() ? 0 : std::prev(after)->offset;
  }
  return TextSpan{from, index.find(end) ? end : from};
}

PackedOffsets::PackedOffsets(std::span<const PositionEntry> entries) : size_(entries.size()) {
  blocks_.reserve((entries.size() + kBlock - 1) / kBlock);
  gaps_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % kBlock == 0) {
      blocks_.push_back(Block{entries[i].offset, static_cast<uint32_t>(gaps_.size())});
      continue;
    }
    uint32_t gap = entries[i].offset - entries[i - 1].offset;
    for (; gap >= 0x80; gap >>= 7) gaps_.push_back(static_cast<uint8_t>(gap | 0x80));
    gaps_.push_back(static_cast<uint8_t>(gap));
  }
  gaps_.shrink_to_fit();
}

namespace {

// The gap at gaps[at], moving `at` past it.
inline uint32_t read_gap(const std::vector<uint8_t>& gaps, uint32_t& at) {
  uint8_t byte = gaps[at++];
  if (byte < 0x80) return byte;  // nearly every gap
  uint32_t gap = byte & 0x7Fu;
  for (int shift = 7;; shift += 7) {
    byte = gaps[at++];
    gap |= uint32_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return gap;
  }
}

}  // namespace

uint32_t PackedOffsets::operator[](size_t i) const {
  const Block& block = blocks_[i / kBlock];
  uint32_t offset = block.first;
  uint32_t at = block.gaps;
  for (size_t k = i % kBlock; k > 0; --k) offset += read_gap(gaps_, at);
  return offset;
}

size_t PackedOffsets::lower_bound(uint32_t offset) const {
  // The last block starting at or before the offset holds the answer, or ends just before it.
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                      [](uint32_t o, const Block& b) { return o < b.first; });
  if (after == blocks_.begin()) return 0;
  const size_t block = static_cast<size_t>(after - blocks_.begin()) - 1;
  size_t i = block * kBlock;
  uint32_t value = blocks_[block].first;
  uint32_t at = blocks_[block].gaps;
  const size_t end = std::min(size_, i + kBlock);
  while (value < offset) {
    if (++i == end) return end;
    value += read_gap(gaps_, at);
  }
  return i;
}

PackedOffsets::Around PackedOffsets::around(uint32_t offset) const {
  Around out;
  if (size_ == 0) return out;
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                      [](uint32_t o, const Block& b) { return o < b.first; });
  const size_t block = after == blocks_.begin() ? 0 : static_cast<size_t>(after - blocks_.begin()) - 1;
  // Walk the block to the first offset at or after `offset`, or to its last.
  size_t i = block * kBlock;
  const size_t last = std::min(size_, i + kBlock) - 1;
  uint32_t value = blocks_[block].first;
  uint32_t at = blocks_[block].gaps;
  uint32_t previous = 0;
  while (value < offset && i < last) {
    previous = value;
    value += read_gap(gaps_, at);
    ++i;
  }
  if (value < offset) {
    // Past the block: the answer is the next block's first offset, if there is a next block.
    out.index = i + 1;
    out.before = value;
    if (out.index < size_) {
      const Block& next = blocks_[block + 1];
      out.at = next.first;
      uint32_t next_at = next.gaps;
      if (out.index + 1 < size_) out.after = next.first + read_gap(gaps_, next_at);
    }
    return out;
  }
  out.index = i;
  out.at = value;
  if (i > block * kBlock) {
    out.before = previous;
  } else if (i > 0) {
    out.before = (*this)[i - 1];  // the last of the block before
  }
  if (i < last) {
    out.after = value + read_gap(gaps_, at);
  } else if (i + 1 < size_) {
    out.after = blocks_[block + 1].first;
  }
  return out;
}

DocumentText::DocumentText(std::string text, const PositionIndex& index)
    : text_(std::make_shared<const std::string>(std::move(text))),
      lines_(*text_),
      boundaries_(index.entries()),
      ascii_(std::all_of(text_->begin(), text_->end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; })),
      encoding_(index.encoding()) {}

Position DocumentText::position(uint32_t offset) const {
  const std::string_view text = this->text();
  offset = std::min(offset, static_cast<uint32_t>(text.size()));
  const uint32_t line = lines_.line_of(offset);
  Position position{line, 0};
  if (ascii_) {
    position.character = offset - lines_.line_start(line);
    return position;
  }
  return position_at(lines_.position(offset, column_unit(encoding_)));
}

Range DocumentText::byte_column_range(uint32_t line, ByteColumn start, ByteColumn end) const {
  if (ascii_ || encoding_ == PositionEncoding::Utf32) {
    return Range{{line, start.bytes}, {line, end.bytes}};
  }
  const uint32_t line_start = lines_.line_start(line);
  const syntax::ColumnUnit unit = byte_column_unit(encoding_);
  return Range{position_at(lines_.position(line_start + start.bytes, unit)),
               position_at(lines_.position(line_start + end.bytes, unit))};
}

ByteColumn DocumentText::byte_column(uint32_t line, uint32_t character) const {
  const uint32_t line_start = lines_.line_start(line);
  const std::optional<uint32_t> offset =
      lines_.offset(syntax::LinePosition{line, character}, byte_column_unit(encoding_));
  return ByteColumn{offset.value_or(lines_.line_end(line)) - line_start};
}

uint64_t DocumentText::place(Position position) const {
  const std::string_view text = this->text();
  if (position.line >= lines_.line_count()) return place_of(static_cast<uint32_t>(text.size())) + 1;
  const uint32_t end = lines_.line_end(position.line);
  if (ascii_) {
    const uint32_t at = lines_.line_start(position.line);
    if (position.character > end - at) return place_of(end) + 1;
    return place_of(at + position.character);
  }
  const std::optional<uint32_t> at = lines_.offset(
      syntax::LinePosition{position.line, position.character}, column_unit(encoding_));
  return at ? place_of(*at) : place_of(end) + 1;
}

std::optional<Position> DocumentText::find(uint32_t offset) const {
  const size_t at = boundaries_.lower_bound(offset);
  if (at == boundaries_.size() || boundaries_[at] != offset) return std::nullopt;
  return position(offset);
}

PositionIndex::Search DocumentText::search(Position position) const {
  // Boundary b stands at place 2b: the first one at or after the place is the first whose
  // offset is at least half the place, rounded up.
  const Near found = near(position);
  return PositionIndex::Search{found.exact, found.around.index};
}

DocumentText::Near DocumentText::near(Position position) const {
  // Boundary b stands at place 2b: the first one at or after the place is the first whose
  // offset is at least half the place, rounded up. Past the last boundary the half may not fit
  // an offset: nothing is at or after it then.
  const uint64_t at = place(position);
  const uint64_t half = (at + 1) / 2;
  Near found;
  if (half > UINT32_MAX) {
    found.around.index = boundaries_.size();
    if (!boundaries_.empty()) found.around.before = boundaries_[boundaries_.size() - 1];
    return found;
  }
  found.around = boundaries_.around(static_cast<uint32_t>(half));
  found.exact = found.around.at && place_of(*found.around.at) == at;
  return found;
}

std::optional<uint32_t> DocumentText::offset_at(Position position) const {
  const Near found = near(position);
  if (!found.exact) return std::nullopt;
  return found.around.at;
}

std::optional<std::string> word_at(const DocumentText& document, Position position) {
  const DocumentText::Near found = document.near(position);
  // On a boundary the word runs to the next one; between two, from the one before.
  const std::optional<uint32_t> from = found.exact ? found.around.at : found.around.before;
  const std::optional<uint32_t> to = found.exact ? found.around.after : found.around.at;
  const std::string_view text = document.text();
  if (!from || !to || *from > *to || *to > text.size()) return std::nullopt;
  std::string_view word = text.substr(*from, *to - *from);
  if (!is_word(word)) return std::nullopt;
  if (word.starts_with('`')) word.remove_prefix(1);
  return std::string(word);
}

}  // namespace tarn::server

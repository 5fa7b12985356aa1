#include "server/analysis/positions.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "support/utf8.h"

namespace tarn::server {
namespace {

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

LinePosition position_of(const syntax::LineIndex& lines, uint32_t offset,
                         PositionEncoding encoding) {
  return lines.position(offset, column_unit(encoding));
}

Range span_to_line_col(const syntax::LineIndex& lines, uint32_t start, uint32_t end,
                       PositionEncoding encoding) {
  return Range{position_of(lines, start, encoding), position_of(lines, end, encoding)};
}

TokenBoundaries::TokenBoundaries(const syntax::LineIndex& lines,
                                 std::span<const syntax::Span> tokens) {
  // Each boundary is an offset of its own within the text: adjacent tokens share one.
  offsets_.reserve(std::min(2 * tokens.size(), lines.text().size()) + 2);
  offsets_.push_back(0);
  // Boundary b is the start (even b) or the end (odd b) of token b / 2; boundary 0 is taken
  // by offset 0. One at the last one's offset is the same boundary.
  auto record = [&](size_t offset) {
    if (offsets_.back() != offset) offsets_.push_back(static_cast<uint32_t>(offset));
  };
  size_t reached = 0;
  size_t boundary = 1;
  const size_t boundaries = 2 * tokens.size();
  while (boundary < boundaries) {
    const syntax::Span token = tokens[boundary / 2];
    const size_t next = token.start > reached ? token.start : token.end;
    if (next <= reached || !lines.character_stop(static_cast<uint32_t>(next))) break;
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
  record(lines.text().size());

  const size_t count = (size_t{offsets_.back()} >> kBucketShift) + 2;
  buckets_.resize(count);
  uint32_t entry = 0;
  for (size_t bucket = 0; bucket < count; ++bucket) {
    const uint64_t first_offset = uint64_t{bucket} << kBucketShift;
    while (entry < offsets_.size() && offsets_[entry] < first_offset) ++entry;
    buckets_[bucket] = entry;
  }
}

bool TokenBoundaries::contains(uint32_t offset) const {
  const size_t bucket = offset >> kBucketShift;
  if (bucket + 1 >= buckets_.size()) return false;
  for (uint32_t i = buckets_[bucket]; i < buckets_[bucket + 1]; ++i) {
    if (offsets_[i] == offset) return true;
  }
  return false;
}

TextSpan TokenBoundaries::text_span(uint32_t start, uint32_t end) const {
  uint32_t from = start;
  if (!contains(start)) {
    const auto after = std::upper_bound(offsets_.begin(), offsets_.end(), start);
    from = after == offsets_.begin() ? 0 : *std::prev(after);
  }
  return TextSpan{from, contains(end) ? end : from};
}

PackedOffsets::PackedOffsets(std::span<const uint32_t> offsets) : size_(offsets.size()) {
  blocks_.reserve((offsets.size() + kBlock - 1) / kBlock);
  gaps_.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (i % kBlock == 0) {
      blocks_.push_back(Block{offsets[i], static_cast<uint32_t>(gaps_.size())});
      continue;
    }
    uint32_t gap = offsets[i] - offsets[i - 1];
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

namespace {

// What a document without a stored text counts its lines over.
const std::shared_ptr<const syntax::LineIndex>& no_lines() {
  static const auto lines = std::make_shared<const syntax::LineIndex>();
  return lines;
}

}  // namespace

DocumentText::DocumentText() : lines_(no_lines()) {}

DocumentText::DocumentText(std::shared_ptr<const std::string> text,
                           std::shared_ptr<const syntax::LineIndex> lines,
                           const TokenBoundaries& boundaries, PositionEncoding encoding)
    : text_(std::move(text)),
      lines_(std::move(lines)),
      boundaries_(boundaries.offsets()),
      ascii_(ascii_only(*text_)),
      encoding_(encoding) {}

LinePosition DocumentText::position(uint32_t offset) const {
  const std::string_view text = this->text();
  offset = std::min(offset, static_cast<uint32_t>(text.size()));
  if (ascii_) {
    const uint32_t line = lines_->line_of(offset);
    return LinePosition{line, offset - lines_->line_start(line)};
  }
  return lines_->position(offset, column_unit(encoding_));
}

Range DocumentText::byte_column_range(uint32_t line, ByteColumn start, ByteColumn end) const {
  if (ascii_) return Range{{line, start.bytes}, {line, end.bytes}};
  const uint32_t line_start = lines_->line_start(line);
  const syntax::ColumnUnit unit = column_unit(encoding_);
  return Range{lines_->position(line_start + start.bytes, unit),
               lines_->position(line_start + end.bytes, unit)};
}

ByteColumn DocumentText::byte_column(uint32_t line, uint32_t character) const {
  const uint32_t line_start = lines_->line_start(line);
  const std::optional<uint32_t> offset =
      lines_->offset(LinePosition{line, character}, column_unit(encoding_));
  return ByteColumn{offset.value_or(lines_->line_end(line)) - line_start};
}

uint64_t DocumentText::place(LinePosition position) const {
  const std::string_view text = this->text();
  if (position.line >= lines_->line_count()) {
    return place_of(static_cast<uint32_t>(text.size())) + 1;
  }
  const uint32_t end = lines_->line_end(position.line);
  if (ascii_) {
    const uint32_t at = lines_->line_start(position.line);
    if (position.column > end - at) return place_of(end) + 1;
    return place_of(at + position.column);
  }
  const std::optional<uint32_t> at = lines_->offset(position, column_unit(encoding_));
  return at ? place_of(*at) : place_of(end) + 1;
}

DocumentText::Near DocumentText::near(LinePosition position) const {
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

std::optional<uint32_t> DocumentText::offset_at(LinePosition position) const {
  const Near found = near(position);
  if (!found.exact) return std::nullopt;
  return found.around.at;
}

std::optional<std::string> word_at(const DocumentText& document, LinePosition position) {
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

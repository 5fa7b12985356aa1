// The position of every token boundary of a text, worked out in advance and searched plainly:
// what a DocumentText keeps only as packed offsets and counts on demand. Tests hold documents
// to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/analysis/positions.h"
#include "syntax/line_index.h"
#include "syntax/token.h"

namespace tarn::server {

struct PositionEntry {
  uint32_t offset = 0;
  LinePosition position;
  friend bool operator==(const PositionEntry&, const PositionEntry&) = default;
};

class PositionIndex {
 public:
  PositionIndex(const syntax::LineIndex& lines, std::span<const syntax::Span> tokens,
                PositionEncoding encoding) {
    const TokenBoundaries boundaries(lines, tokens);
    for (const uint32_t offset : boundaries.offsets()) {
      entries_.push_back(PositionEntry{offset, position_of(lines, offset, encoding)});
    }
  }

  std::span<const PositionEntry> entries() const { return entries_; }

  // The position recorded for exactly `offset`.
  std::optional<LinePosition> find(uint32_t offset) const {
    const auto at = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const PositionEntry& e) { return e.offset == offset; });
    if (at == entries_.end()) return std::nullopt;
    return at->position;
  }

  // The first entry at or after `position`, and whether it is at it.
  struct Search {
    bool exact = false;
    size_t index = 0;
  };
  Search search(LinePosition position) const {
    const auto at = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const PositionEntry& e) { return e.position >= position; });
    return Search{at != entries_.end() && at->position == position,
                  static_cast<size_t>(at - entries_.begin())};
  }

  // The offset recorded at exactly `position`.
  std::optional<uint32_t> offset_at(LinePosition position) const {
    const Search found = search(position);
    if (!found.exact) return std::nullopt;
    return entries_[found.index].offset;
  }

  // The Range of a span: a start that is not an entry takes the position of the last entry
  // before it, an end that is not takes the start's.
  Range range(uint32_t start, uint32_t end) const {
    std::optional<LinePosition> from = find(start);
    if (!from) {
      from = LinePosition{};
      for (const PositionEntry& e : entries_) {
        if (e.offset < start) from = e.position;
      }
    }
    const std::optional<LinePosition> to = find(end);
    return Range{*from, to ? *to : *from};
  }

 private:
  std::vector<PositionEntry> entries_;
};

// A DocumentText over `text` and its tokens, as an analysis stores one.
inline DocumentText document_text(std::string text, std::span<const syntax::Span> tokens,
                                  PositionEncoding encoding) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto lines = std::make_shared<const syntax::LineIndex>(*shared);
  const TokenBoundaries boundaries(*lines, tokens);
  return DocumentText(std::move(shared), std::move(lines), boundaries, encoding);
}

// The position a document gives `offset` when the offset is one of its boundaries.
inline std::optional<LinePosition> boundary_position(const DocumentText& text, uint32_t offset) {
  if (text.boundaries().around(offset).at != offset) return std::nullopt;
  return text.position(offset);
}

}  // namespace tarn::server

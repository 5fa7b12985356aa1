/*
 * Tests how byte offsets become line and column positions, counted in UTF-32 scalar values or
 * UTF-16 units. The pieces tested are span_to_line_col and position_of over a LineIndex, the token
 * boundaries a document keeps, the PackedOffsets that store them, DocumentText, and word_at. Line
 * breaks are LF or CR LF, and a lone CR counts as a character on its line. DocumentText is checked
 * against PositionIndex from position_oracle.h. That index lists every boundary with its position
 * and searches linearly, so the packed form must give the same answer for every offset and
 * position.
 */
#include "server/analysis/positions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/analysis/analyzer.h"
#include "server/analysis/lookups.h"
#include "server/position_oracle.h"

namespace tarn::server {
namespace {

using ::testing::ElementsAre;
using syntax::Span;

// A range that may span lines: start line and column, then end line and column.
Range range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) { return Range{{l1, c1}, {l2, c2}}; }

constexpr PositionEncoding kUtf16 = PositionEncoding::Utf16;
constexpr PositionEncoding kUtf32 = PositionEncoding::Utf32;

TEST(SpanToLineCol, Cases) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t start, end;
    Range scalar_values;  // in UTF-32
    std::optional<Range> utf16_units = std::nullopt;  // when it differs
  };
  const Case cases[] = {
      {"one line", "a = 1", 4, 5, range(0, 4, 0, 5)},
      {"start of text", "a = 1", 0, 1, range(0, 0, 0, 1)},
      {"after a line feed", "ab\ncd\n", 4, 6, range(1, 1, 2, 0)},
      {"CR LF is one break", "x\r\ny", 3, 4, range(1, 0, 1, 1)},
      {"lone CR is a character", "x\ry", 2, 3, range(0, 2, 0, 3)},
      {"CR before LF counts on its line", "x\r\ny", 1, 2, range(0, 1, 0, 2)},
      {"inside CR LF is after the CR", "x\r\ny", 2, 2, range(0, 2, 0, 2)},
      {"two-byte character", "\xC3\xA9x", 2, 3, range(0, 1, 0, 2)},
      {"three-byte character", "\xE2\x98\x95x", 3, 4, range(0, 1, 0, 2)},
      {"four-byte character", "\xF0\x9F\x98\x80 y", 5, 6, range(0, 2, 0, 3), range(0, 3, 0, 4)},
      {"two four-byte characters", "\xF0\x9D\x94\xB8\xF0\x9D\x94\xB8y", 8, 9, range(0, 2, 0, 3),
       range(0, 4, 0, 5)},
      {"inside a character counts as its start", "\xC3\xA9x", 1, 1, range(0, 0, 0, 0)},
      {"inside a four-byte character", "a\xF0\x9D\x94\xB8", 3, 5, range(0, 1, 0, 2),
       range(0, 1, 0, 3)},
      {"past the end is clamped", "ab", 1, 9, range(0, 1, 0, 2)},
      {"empty text", "", 0, 0, range(0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const syntax::LineIndex lines(c.text);
    EXPECT_EQ(span_to_line_col(lines, c.start, c.end, kUtf32), c.scalar_values) << c.name;
    // Where a case gives no UTF-16 range, the scalar one is expected for both encodings.
    EXPECT_EQ(span_to_line_col(lines, c.start, c.end, kUtf16),
              c.utf16_units.value_or(c.scalar_values))
        << c.name;
  }
}

TEST(SpanToLineCol, OffsetsInAnyOrder) {
  const std::string text = "a\nbb\r\nccc\n";
  const syntax::LineIndex lines(text);
  std::vector<LinePosition> positions;
  for (const uint32_t offset : {9, 0, 3, 6, 3, 10}) positions.push_back(position_of(lines, offset, kUtf32));
  EXPECT_THAT(positions, ElementsAre(LinePosition{2, 3}, LinePosition{0, 0}, LinePosition{1, 1},
                                     LinePosition{2, 0}, LinePosition{1, 1}, LinePosition{3, 0}));
}

std::vector<std::pair<uint32_t, LinePosition>> entries(const PositionIndex& index) {
  std::vector<std::pair<uint32_t, LinePosition>> out;
  // Flattens the oracle's entries into offset and position pairs for comparison.
  for (const PositionEntry& e : index.entries()) out.emplace_back(e.offset, e.position);
  return out;
}

using Entry = std::pair<uint32_t, LinePosition>;

// The token boundaries, each with its position.
TEST(TokenBoundaries, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> tokens;
    std::vector<Entry> expected;
    PositionEncoding encoding = kUtf32;
  };
  // Offset 0 and the text's end are always entries, and each offset appears once even where two
  // tokens meet. As the leading-space and "characters, not bytes" cases show, the first token's
  // end is left out when white space opens the text.
  const Case cases[] = {
      {"three tokens",
       "a = 1",
       {{0, 1}, {2, 3}, {4, 5}},
       {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 2}}, {3, {0, 3}}, {4, {0, 4}}, {5, {0, 5}}}},
      {"one token", "abc", {{0, 3}}, {{0, {0, 0}}, {3, {0, 3}}}},
      {"leading space drops the first token's end",
       " a b",
       {{1, 2}, {3, 4}},
       {{0, {0, 0}}, {1, {0, 1}}, {3, {0, 3}}, {4, {0, 4}}}},
      {"adjacent tokens share a boundary",
       "f(x)",
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}},
       {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 2}}, {3, {0, 3}}, {4, {0, 4}}}},
      {"CR LF",
       "x\r\ny",
       {{0, 1}, {3, 4}},
       {{0, {0, 0}}, {1, {0, 1}}, {3, {1, 0}}, {4, {1, 1}}}},
      {"lone CR", "x\ry", {{0, 1}, {2, 3}}, {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 2}}, {3, {0, 3}}}},
      {"characters, not bytes",
       "\xC3\xA9 x\n",
       {{3, 4}},
       {{0, {0, 0}}, {3, {0, 2}}, {5, {1, 0}}}},
      {"UTF-16 units",
       "\xF0\x9D\x94\xB8 \xC3\xA9x\n",
       {{0, 4}, {5, 8}},
       {{0, {0, 0}}, {4, {0, 2}}, {5, {0, 3}}, {8, {0, 5}}, {9, {1, 0}}},
       kUtf16},
      {"trailing white space", "a \n", {{0, 1}}, {{0, {0, 0}}, {1, {0, 1}}, {3, {1, 0}}}},
      {"no tokens", "", {}, {{0, {0, 0}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entries(PositionIndex(syntax::LineIndex(c.text), c.tokens, c.encoding)), c.expected)
        << c.name;
  }
}

// What the tables keep of a span: a start that is no boundary moves back to the one before
// it, an end that is no boundary takes the start.
TEST(TokenBoundaries, KeepSpansBetweenBoundaries) {
  const std::string text = "ab\n  c";
  const std::vector<Span> tokens = {{0, 2}, {5, 6}};
  const TokenBoundaries boundaries(syntax::LineIndex(text), tokens);
  EXPECT_THAT(boundaries.offsets(), ElementsAre(0, 2, 5, 6));
  EXPECT_TRUE(boundaries.contains(2));
  EXPECT_FALSE(boundaries.contains(3));
  EXPECT_FALSE(boundaries.contains(99));
  EXPECT_EQ(boundaries.text_span(5, 6), (TextSpan{5, 6}));
  // Offset 3 lies in the white space after ab, so the span starts from the boundary before it, 2.
  // In 3..4 the end is no boundary either and takes the start, giving the empty span 2..2.
  EXPECT_EQ(boundaries.text_span(3, 6), (TextSpan{2, 6}));
  EXPECT_EQ(boundaries.text_span(3, 4), (TextSpan{2, 2}));
}

// The first token's end is no boundary when white space opens the text: a span ending there
// has no width.
TEST(TokenBoundaries, SpanEndingWhereNoBoundaryIs) {
  const std::vector<Span> spaced = {{1, 2}, {3, 4}};
  const DocumentText document = document_text(" a b", spaced, kUtf32);
  const TokenBoundaries opened(document.lines(), spaced);
  // With offset 2 missing from the boundaries, text_span(1, 2) turns its end into its start. The
  // first token's range is therefore zero-width at column 1, while the second token keeps its full
  // width.
  EXPECT_EQ(document.range(opened.text_span(1, 2)), range(0, 1, 0, 1));
  EXPECT_EQ(document.range(opened.text_span(3, 4)), range(0, 3, 0, 4));
}

// Offsets read back as stored, and the first one at or after any value is found with its
// neighbours: across blocks, with gaps of one to five bytes, at the ends and between.
TEST(PackedOffsets, ReadsBackAndSearches) {
  const std::vector<std::vector<uint32_t>> cases = {
      {},
      {0},
      {0, 1, 2, 3},
      // Many blocks of small gaps.
      [] {
        std::vector<uint32_t> offsets;
        for (uint32_t i = 0; i < 100; ++i) offsets.push_back(i * 3);
        return offsets;
      }(),
      // Gaps that take two, three, four and five bytes, inside blocks and across them.
      {0, 127, 128, 255, 16384, 16511, 2097152, 2097153, 268435456, 268435457, 4000000000u,
       4000000001u, 4294967295u},
      [] {
        std::vector<uint32_t> offsets;
        for (uint32_t i = 0; i < 40; ++i) offsets.push_back(i * 100000 + (i % 3));
        return offsets;
      }(),
  };
  for (const std::vector<uint32_t>& offsets : cases) {
    SCOPED_TRACE(offsets.size());
    const PackedOffsets packed(offsets);
    ASSERT_EQ(packed.size(), offsets.size());
    // Probes are 0, 1 and the largest uint32, plus every stored offset and its neighbours one
    // below and one above. A neighbour is skipped where it would wrap.
    std::vector<uint32_t> probes = {0, 1, 4294967295u};
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_EQ(packed[i], offsets[i]) << i;
      probes.push_back(offsets[i]);
      if (offsets[i] > 0) probes.push_back(offsets[i] - 1);
      if (offsets[i] < 4294967295u) probes.push_back(offsets[i] + 1);
    }
    for (const uint32_t probe : probes) {
      // The expected index is the first stored offset not below the probe. around must report it
      // together with the offsets just before, at and after that index, each absent past the ends.
      // For {0, 1, 2, 3} and probe 4, the index is 4, before is 3, and at and after are absent.
      // For the empty list, every probe gives index 0 and nothing else.
      const size_t expected = static_cast<size_t>(
          std::lower_bound(offsets.begin(), offsets.end(), probe) - offsets.begin());
      auto offset_at = [&](size_t i, bool exists) {
        // The index is read only when exists holds, so expected - 1 is never read when expected is
        // zero.
        return exists ? std::optional<uint32_t>(offsets[i]) : std::nullopt;
      };
      const PackedOffsets::Around around = packed.around(probe);
      EXPECT_EQ(around.index, expected) << probe;
      EXPECT_EQ(around.before, offset_at(expected - 1, expected > 0)) << probe;
      EXPECT_EQ(around.at, offset_at(expected, expected < offsets.size())) << probe;
      EXPECT_EQ(around.after, offset_at(expected + 1, expected + 1 < offsets.size())) << probe;
    }
  }
}

// Each case with each encoding.
template <typename Case, size_t N>
std::vector<std::pair<Case, PositionEncoding>> cases_in_both_encodings(const Case (&cases)[N]) {
  std::vector<std::pair<Case, PositionEncoding>> out;
  for (const Case& c : cases) {
    // Each case is copied once per encoding, so a single loop runs the whole table under UTF-16
    // and then UTF-32.
    for (const PositionEncoding encoding : {kUtf16, kUtf32}) out.emplace_back(c, encoding);
  }
  return out;
}

// What a document keeps of its index answers every question as the index does: at every
// position of every line (and past the ends of lines and of the text), and at every offset.
TEST(DocumentText, AnswersAsTheIndexDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> tokens;
  };
  const Case cases[] = {
      {"three tokens", "a = 1", {{0, 1}, {2, 3}, {4, 5}}},
      {"leading space", " a b\n", {{1, 2}, {3, 4}}},
      {"adjacent tokens", "f(x)\ng", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 6}}},
      {"CR LF", "x\r\ny\r\n", {{0, 1}, {3, 4}}},
      {"token before CR LF", "ab\r\n\r\ncd", {{0, 2}, {6, 8}}},
      {"lone CR", "x\ry\rz", {{0, 1}, {2, 3}, {4, 5}}},
      {"multi-byte characters", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80x\n\xE2\x86\x92y",
       {{0, 5}, {6, 10}, {10, 11}, {12, 15}, {15, 16}}},
      {"surrogate pairs inside tokens", "a\xF0\x9D\x94\xB8" "b \xF0\x9D\x94\xB8\xF0\x9D\x94\xB8 c",
       {{0, 6}, {7, 15}, {16, 17}}},
      {"bytes that are not UTF-8", "a\xFF b\xC3", {{0, 2}, {3, 5}}},
      {"tabs and blank lines", "\tx\n\n\n\ty\t", {{1, 2}, {6, 7}}},
      {"token across lines", "\"a\nb\" c", {{0, 5}, {6, 7}}},
      {"no tokens", "  \n", {}},
  };
  for (const auto& [c, encoding] : cases_in_both_encodings(cases)) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(encoding == kUtf16 ? "UTF-16" : "UTF-32");
    const syntax::LineIndex lines(c.text);
    const PositionIndex index(lines, c.tokens, encoding);
    // Built from the same text and tokens as the oracle, its packed boundaries must match the
    // oracle's offsets one for one.
    const DocumentText stored = document_text(c.text, c.tokens, encoding);
    EXPECT_EQ(stored.encoding(), encoding);
    EXPECT_EQ(stored.text(), c.text);
    ASSERT_EQ(stored.boundaries().size(), index.entries().size());
    for (size_t i = 0; i < index.entries().size(); ++i) {
      EXPECT_EQ(stored.boundaries()[i], index.entries()[i].offset) << i;
    }
    // Offsets run one past the text's end, so every offset that is no boundary, including those
    // beyond the text, must give nullopt from both.
    for (uint32_t offset = 0; offset <= c.text.size() + 1; ++offset) {
      EXPECT_EQ(boundary_position(stored, offset), index.find(offset)) << offset;
    }
    for (uint32_t line = 0; line < 6; ++line) {
      for (uint32_t character = 0; character < 14; ++character) {
        const LinePosition at{line, character};
        // The document takes a place between the halves of a surrogate pair as the pair's
        // start, where the index holds no entry.
        const std::optional<uint32_t> offset =
            lines.offset({line, character}, column_unit(encoding));
        // When the position maps to no offset, because it lies past a line or past the text, the
        // position itself is searched.
        const LinePosition start = offset ? position_of(lines, *offset, encoding) : at;
        const PositionIndex::Search expected = index.search(start);
        const DocumentText::Near found = stored.near(at);
        EXPECT_EQ(found.exact, expected.exact) << line << ":" << character;
        EXPECT_EQ(found.around.index, expected.index) << line << ":" << character;
        // Compared at the adjusted start, so a position between the halves of a pair gives the
        // pair's start offset when that offset is a boundary.
        EXPECT_EQ(stored.offset_at(at), index.offset_at(start)) << line << ":" << character;
      }
    }
    const TokenBoundaries boundaries(lines, c.tokens);
    for (const Span span : c.tokens) {
      // Each token's span is first narrowed as the tables keep it, then turned into a range. It
      // must match the oracle's range for the raw span.
      EXPECT_EQ(stored.range(boundaries.text_span(span.start, span.end)),
                index.range(span.start, span.end));
    }
  }
}

TEST(WordAt, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> tokens;
    LinePosition at;
    std::optional<std::string> expected;
    PositionEncoding encoding = kUtf32;
  };
  // "𝔸 x" and "𝔸 xy": x is at character 2 in scalar values, 3 in UTF-16 units.
  const std::string wide_x = "\xF0\x9D\x94\xB8 x";
  const std::string wide_xy = "\xF0\x9D\x94\xB8 xy";
  const std::vector<Span> a_eq_1 = {{0, 1}, {2, 3}, {4, 5}};
  // A position on a token's start or inside it gives the word; the space after a token, an
  // operator and the text's end give nothing. A symbol loses its backquote, dots stay inside a
  // name, and with no tokens a word is still formed from letters or digits. In UTF-16 the
  // four-byte character takes columns 0 and 1, so column 2 lands on the space and column 1,
  // between its halves, counts as its start.
  const Case cases[] = {
      {"name at its start", "a = 1", a_eq_1, {0, 0}, "a"},
      {"space between tokens", "a = 1", a_eq_1, {0, 1}, std::nullopt},
      {"operator", "a = 1", a_eq_1, {0, 2}, std::nullopt},
      {"number", "a = 1", a_eq_1, {0, 4}, "1"},
      {"last entry", "a = 1", a_eq_1, {0, 5}, std::nullopt},
      {"inside a token", "abc", {{0, 3}}, {0, 1}, "abc"},
      {"line past the text", "abc", {{0, 3}}, {4, 0}, std::nullopt},
      {"symbol loses its backquote", "`abc", {{0, 4}}, {0, 2}, "abc"},
      {"dotted name", ".os.getenv[1]", {{0, 10}, {10, 11}, {11, 12}, {12, 13}}, {0, 3}, ".os.getenv"},
      {"lone backquote", "`", {{0, 1}}, {0, 0}, std::nullopt},
      {"unicode letters are word characters", "\xC3\xA9t\xC3\xA9", {}, {0, 0}, "\xC3\xA9t\xC3\xA9"},
      {"unicode digits are word characters", "\xD9\xA1", {}, {0, 0}, "\xD9\xA1"},
      {"arrow is not", "\xE2\x86\x92", {}, {0, 0}, std::nullopt},
      {"two-byte character before x", "\xC3\xA9 x", {{3, 4}}, {0, 2}, "x"},
      {"two-byte character before x, UTF-16", "\xC3\xA9 x", {{3, 4}}, {0, 2}, "x", kUtf16},
      {"surrogate pair before x", wide_x, {{0, 4}, {5, 6}}, {0, 2}, "x"},
      {"surrogate pair before x, UTF-16", wide_x, {{0, 4}, {5, 6}}, {0, 3}, "x", kUtf16},
      {"a scalar value's column is past x in UTF-16", wide_x, {{0, 4}, {5, 6}}, {0, 2}, std::nullopt,
       kUtf16},
      {"between the halves of a pair is its start", "\xF0\x9D\x94\xB8", {{0, 4}}, {0, 1},
       "\xF0\x9D\x94\xB8", kUtf16},
      {"inside a word after a pair, UTF-16", wide_xy, {{0, 4}, {5, 7}}, {0, 4}, "xy", kUtf16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_at(document_text(c.text, c.tokens, c.encoding), c.at), c.expected) << c.name;
  }
}

TEST(WordAtPosition, LooksTheDocumentUp) {
  Analyzer analyzer = analyzer_new();
  analyzer_parse(analyzer, "file:///w/a.orm", syntax::Syntax::Ormel, "total: count(xs);\n");
  // Column 8 of "total: count(xs);" is the start of count. An unknown document gives nullopt, and
  // so does the system document, which holds no text.
  EXPECT_EQ(word_at_position(analyzer, "file:///w/a.orm", 0, 8), "count");
  EXPECT_EQ(word_at_position(analyzer, "file:///w/a.orm", 0, 0), "total");
  EXPECT_EQ(word_at_position(analyzer, "file:///w/other.orm", 0, 0), std::nullopt);
  EXPECT_EQ(word_at_position(analyzer, std::string(kSystemUri), 0, 0), std::nullopt);
}

}  // namespace
}  // namespace tarn::server

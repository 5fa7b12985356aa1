/*
 * Tests how a parse error becomes a report and how that report is drawn as text.
 * report_parse_errors builds a Report from a ParseError and a source name. Its message is the
 * error text followed by one "in label at span" clause per context, and its labels are the error
 * text in red, then one yellow "while parsing this" label per context, in context order.
 * render_report draws the report over a LineIndex of the source: a header, numbered source lines,
 * caret rows, "..." for skipped lines, and colour escapes only when asked. The later tests check
 * escaping, span clamping and text edited in place.
 */
#include "syntax/report.h"

#include <gtest/gtest.h>

#include "syntax/lexer.h"

// The cases name only the fields that matter for each.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::syntax {
namespace {

// A ')' at 9..10 where an operand was expected, inside a binary at 6..9 within a call at 0..9;
// contexts are listed innermost first, and the labels keep that order.
ParseError with_contexts() {
  ParseError error;
  error.span = {9, 10};
  error.found = {.kind = Found::Kind::Token, .token = Token{TokenKind::Punc, U')', {}}};
  error.expected = {{.kind = Pattern::Kind::Label, .text = "operand"}};
  error.contexts = {{"binary", {6, 9}}, {"call", {0, 9}}};
  return error;
}

TEST(ReportParseErrors, CarriesMessageReasonAndContextLabels) {
  Report report = report_parse_errors(with_contexts(), "prog.orm");
  EXPECT_EQ(report.source_name, "prog.orm");
  EXPECT_EQ(report.span, (Span{9, 10}));
  EXPECT_EQ(report.message, "found 'Punc')'' expected operand in binary at 6..9 in call at 0..9");
  ASSERT_EQ(report.labels.size(), 3u);
  EXPECT_EQ(report.labels[0].message, "found 'Punc')'' expected operand");
  EXPECT_EQ(report.labels[0].colour, ReportColour::Red);
  EXPECT_EQ(report.labels[1].message, "while parsing this binary");
  EXPECT_EQ(report.labels[1].colour, ReportColour::Yellow);
  EXPECT_EQ(report.labels[2].message, "while parsing this call");
  EXPECT_EQ(report.labels[2].span, (Span{0, 9}));
}

TEST(ReportParseErrors, CustomMessageLabelsTheMessageAlone) {
  // A custom text replaces the found/expected wording in both the message and the first label,
  // while each context still adds its clause.
  ParseError error{.span = {0, 5}, .custom = "required at least one index for indices assignment",
                   .contexts = {{"assignment", {0, 5}}}};
  Report report = report_parse_errors(error, "a.bri");
  EXPECT_EQ(report.message, "required at least one index for indices assignment in assignment at 0..5");
  EXPECT_EQ(report.labels[0].message, "required at least one index for indices assignment");
}

TEST(RenderReport, DrawsLinesWithNumbersAndCarets) {
  std::string source = "y: 2\nx: f[1 + )\n";
  ParseError error = with_contexts();
  error.span = {14, 15};
  error.contexts = {{"binary", {11, 14}}, {"call", {8, 14}}};
  std::string text = render_report(report_parse_errors(error, "prog.orm"), LineIndex(source), false);
  EXPECT_EQ(text,
            "error: found 'Punc')'' expected operand in binary at 11..14 in call at 8..14\n"
            " --> prog.orm:2:10\n"
            "  |\n"
            "2 | x: f[1 + )\n"
            "  |          ^ found 'Punc')'' expected operand\n"
            "  |       ^^^ while parsing this binary\n"
            "  |    ^^^^^^ while parsing this call\n");
}

TEST(RenderReport, ColourOnlyWhenAsked) {
  std::string source = "x: f[1 + )";
  Report report = report_parse_errors(with_contexts(), "p.orm");
  std::string plain = render_report(report, LineIndex(source), false);
  // The plain drawing holds no ESC byte at all; the coloured one wraps caret and label in 31 (red)
  // or 33 (yellow) and resets with 0.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string coloured = render_report(report, LineIndex(source), true);
  EXPECT_NE(coloured.find("\x1b[31m^ found 'Punc')'' expected operand\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[33m^^^ while parsing this binary\x1b[0m"), std::string::npos) << coloured;
}

TEST(RenderReport, LexerErrorOnALaterLineWithGap) {
  std::string source = "a \\ b\nc\nd\ne \x01 f\n";
  TokenLexer lexer = build_token_lexer();
  LexResult result = lex_source(lexer, source);
  ASSERT_EQ(result.errors.size(), 2u);
  ParseError first = result.errors[0];
  first.contexts = {{"far", {result.errors[1].span}}};
  std::string text = render_report(report_parse_errors(first, "t.bri"), LineIndex(source), false);
  EXPECT_NE(text.find("1 | a \\ b\n  |   ^ found '\\' expected"), std::string::npos) << text;
  EXPECT_NE(text.find("  ...\n4 | e \\u{1} f\n  |   ^^^^^ while parsing this far\n"), std::string::npos) << text;
}

// A buffer rewritten in place keeps its address and size; its new lines must be drawn, not
// lines remembered from an earlier draw.
TEST(RenderReport, TextEditedInPlaceToTheSameLengthDrawsItsNewLines) {
  std::string source = "ab\ncd\nef";
  ParseError error{.span = {6, 7}, .found = {.kind = Found::Kind::Char, .ch = U'e'}};
  const char* before = source.data();
  std::string first = render_report(report_parse_errors(error, "t.orm"), LineIndex(source), false);
  EXPECT_NE(first.find("3 | ef\n  | ^ "), std::string::npos) << first;

  source.replace(0, source.size(), "abcd\nefgh");
  // The text keeps its buffer, so only its contents tell the two drawings apart.
  ASSERT_EQ(source.data(), before);
  std::string second = render_report(report_parse_errors(error, "t.orm"), LineIndex(source), false);
  EXPECT_NE(second.find(" --> t.orm:2:2\n"), std::string::npos) << second;
  EXPECT_NE(second.find("2 | efgh\n  |  ^ "), std::string::npos) << second;
}

// Whatever a report holds, drawing it writes no raw control character from the source and
// never reads outside the text.
TEST(RenderReport, EscapesControlCharactersAndClampsSpans) {
  struct Case {
    const char* name;
    std::string source;
    Span span;
    std::string line;  // the drawn source line
    size_t column;     // where the carets start
    size_t carets;
  };
  const std::vector<Case> cases = {
      {"escape and bell", "a\x1b[2J\x07 b", {7, 8}, "a\\u{1b}[2J\\u{7} b", 16, 1},
      {"escaped character under the span", "a\x1b[2J\x07 b", {1, 2}, "a\\u{1b}[2J\\u{7} b", 1, 6},
      {"tab and carriage return", "\tx\ry\r\n", {2, 3}, "    x\\u{d}y", 5, 5},
      {"invalid byte", "\xff" "z", {1, 2}, "\\x{FF}z", 6, 1},
      {"bidirectional control", "a\u202eb", {4, 5}, "a\\u{202e}b", 9, 1},
      {"multi-byte before the span", "\u00e9\u00e9 x", {5, 6}, "\u00e9\u00e9 x", 3, 1},
      {"start after end", "ab cd", {3, 2}, "ab cd", 3, 1},
      {"past the end", "ab", {7, 9}, "ab", 2, 1},
      {"end of text after a final line feed", "ab\n", {3, 3}, "ab", 2, 1},
      {"empty text", "", {0, 0}, "", 0, 1},
      {"span over two lines", "ab\ncd", {1, 4}, "ab", 1, 1},
  };
  for (const Case& c : cases) {
    ParseError error{.span = c.span, .found = {.kind = Found::Kind::Char, .ch = U'\x1b'}};
    std::string text = render_report(report_parse_errors(error, "n\x07.orm"), LineIndex(c.source), false);
    // The found character is ESC and the source name holds BEL, so the check covers the header and
    // message too, not just the source line.
    for (char raw : {'\x1b', '\x07', '\r', '\x01'}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << c.name << ":\n" << text;
    }
    // The space after the carets ends the run, so a drawing with too many carets does not match.
    std::string drawn = "1 | " + c.line + "\n  | " + std::string(c.column, ' ') + std::string(c.carets, '^') + " ";
    EXPECT_NE(text.find(drawn), std::string::npos) << c.name << ":\n" << text;
  }
}

}  // namespace
}  // namespace tarn::syntax

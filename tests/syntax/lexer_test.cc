/*
 * Lexes short texts and compares the result, rendered as strings by describe, against expected
 * tokens, error counts and whether a token list came back at all. The table-driven suites share
 * the parameterised test LexTable, which also lexes each text with lex::lex_recording and requires
 * the same outcome as the fast pass. Separate LexErrors tests pin error spans, the found character
 * and the wording produced by parse_error_display. Dense and adversarial inputs check that both
 * passes agree on long texts. Every case builds its own lexer through lex, so nothing carries over
 * between cases.
 */
#include "syntax/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/internal/lex_internal.h"

namespace tarn::syntax {
namespace {

// "Int'1 2'@0..3"; a comment shows its text, which its display form leaves out.
std::string describe(const SpannedToken& t) {
  // token_display gives the kind and, for kinds that carry text, that text in quotes, such as
  // "Int'1 2'". For a comment it gives only the kind, so the text is added here: "// note\nx"
  // renders its first token as "Comment'// note\n'@0..8".
  std::string out = token_display(t.token);
  if (t.token.kind == TokenKind::Comment) out += "'" + std::string(t.token.text()) + "'";
  return out + "@" + std::to_string(t.span.start) + ".." + std::to_string(t.span.end);
}

// Rendering whole lists as strings lets one EXPECT_EQ compare a whole token list and print every
// token when they differ. It is also how the two passes are compared.
std::vector<std::string> describe_all(const TokenList& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(describe(t));
  return out;
}

// A fresh TokenLexer per call keeps cases independent. lex_source returns an optional token list
// together with the errors, and the two can coexist.
LexResult lex(std::string_view text) {
  TokenLexer lexer = build_token_lexer();
  return lex_source(lexer, text);
}

// tokens is compared only when a list comes back. For cases with present false the list is left
// empty. With the defaults, present true and errors 0, most cases state only the text and its
// tokens.
struct LexCase {
  std::string text;
  std::vector<std::string> tokens;  // with spans
  bool present = true;
  size_t errors = 0;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it to print a failing parameter,
// so the failure shows the quoted source text.
void PrintTo(const LexCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, TokensSpansAndPresence) {
  const LexCase& c = GetParam();
  LexResult result = lex(c.text);
  // An ASSERT stops the case here, so a mismatch in presence is not followed by token and
  // recording checks that would fail for the same reason.
  ASSERT_EQ(result.tokens.has_value(), c.present);
  EXPECT_EQ(result.errors.size(), c.errors);
  if (result.tokens) {
    EXPECT_EQ(describe_all(*result.tokens), c.tokens);
  }
  // The fast pass and the recording pass must agree whenever the fast pass finishes.
  LexResult recorded = lex::lex_recording(c.text);
  // The recording pass is held to the fast pass on presence, error count and rendered tokens.
  // Error spans and texts are compared only by the LexErrors tests.
  EXPECT_EQ(recorded.tokens.has_value(), result.tokens.has_value());
  EXPECT_EQ(recorded.errors.size(), result.errors.size());
  if (recorded.tokens && result.tokens) {
    EXPECT_EQ(describe_all(*recorded.tokens), describe_all(*result.tokens));
  }
}

// Numbers, nulls, suffixes and vectors, with the rule that wins noted where it is not obvious.
INSTANTIATE_TEST_SUITE_P(Numbers, LexTable, ::testing::Values(
    LexCase{"1", {"Int'1'@0..1"}},
    LexCase{"-1", {"Int'-1'@0..2"}},
    LexCase{"1.5", {"Float'1.5'@0..3"}},
    LexCase{"1e5", {"Float'1e5'@0..3"}},
    LexCase{"1.5e5", {"Float'1.5e5'@0..5"}},
    LexCase{"1.5e-3", {"Float'1.5e-3'@0..6"}},
    LexCase{"1.5e", {"Float'1.5e'@0..4"}},
    LexCase{"1.5e+3", {"Float'1.5e'@0..4", "Op'+'@4..5", "Int'3'@5..6"}},
    LexCase{"1e-3", {"Float'1e'@0..2", "Int'-3'@2..4"}},
    LexCase{"1.5E5", {"Float'1.5E5'@0..5"}},
    LexCase{"1E5", {"Int'1'@0..1", "Id'E5'@1..3"}},
    LexCase{"1.5e05", {"Float'1.5e0'@0..5", "Int'5'@5..6"}},
    LexCase{"0n", {"Null'0n'@0..2"}},
    LexCase{"0n 0n", {"Null'0n 0n'@0..5"}},
    LexCase{"0w", {"Float'0w'@0..2"}},
    LexCase{"-0w", {"Float'-0w'@0..3"}},
    LexCase{"0we", {"Float'0we'@0..3"}},
    LexCase{"1 2 3", {"Int'1 2 3'@0..5"}},
    LexCase{"1 2 3f", {"Float'1 2 3f'@0..6"}},
    LexCase{"1.5 2 3", {"Float'1.5 2 3'@0..7"}},
    LexCase{"1.5 -0w 0n 2e", {"Float'1.5 -0w 0n 2e'@0..13"}},
    LexCase{"1 0n 2", {"Int'1 0n 2'@0..6"}},
    LexCase{"0n 1", {"Int'0n 1'@0..4"}},
    LexCase{"0n 1 2", {"Int'0n 1 2'@0..6"}},
    LexCase{"0n 1 0n", {"Int'0n 1 0n'@0..7"}},
    LexCase{"0n 1.5", {"Float'0n 1.5'@0..6"}},
    LexCase{"0n 0w", {"Float'0n 0w'@0..5"}},
    LexCase{"0nh", {"Int'0nh'@0..3"}},
    LexCase{"0nf", {"Float'0nf'@0..3"}},
    LexCase{"0n1", {"Null'0n'@0..2", "Int'1'@2..3"}},
    LexCase{"1h", {"Int'1h'@0..2"}},
    LexCase{"1i32", {"Int'1i32'@0..4"}},
    LexCase{"1i0032", {"Int'1i0032'@0..6"}},
    LexCase{"1f64", {"Float'1f64'@0..4"}},
    LexCase{"1e", {"Float'1e'@0..2"}},
    LexCase{"1u", {"Int'1u'@0..2"}},
    LexCase{"1 2h", {"Int'1 2h'@0..4"}},
    LexCase{"1h 2", {"Int'1h'@0..2", "Int'2'@3..4"}},
    LexCase{"007", {"Int'0'@0..1", "Int'0'@1..2", "Int'7'@2..3"}},
    LexCase{"0.5", {"Float'0.5'@0..3"}},
    LexCase{"01.5", {"Int'0'@0..1", "Float'1.5'@1..4"}},
    LexCase{"5.", {"Int'5'@0..1", "Op'.'@1..2"}},
    LexCase{".5", {"Op'.'@0..1", "Int'5'@1..2"}},
    LexCase{"1 2.5", {"Int'1 2'@0..3", "Op'.'@3..4", "Int'5'@4..5"}},
    LexCase{"1 0w", {"Int'1 0'@0..3", "Id'w'@3..4"}},
    LexCase{"0n 1f", {"Int'0n 1'@0..4", "Id'f'@4..5"}},
    LexCase{"1 -2", {"Int'1 -2'@0..4"}},
    LexCase{"1 - 2", {"Int'1'@0..1", "Op'-'@2..3", "Int'2'@4..5"}},
    LexCase{"1-1", {"Int'1'@0..1", "Int'-1'@1..3"}},
    LexCase{"1 2 ", {"Int'1 2'@0..3"}},
    LexCase{"1  2", {"Int'1'@0..1", "Int'2'@3..4"}},
    LexCase{"1\t2", {"Int'1\t2'@0..3"}},
    LexCase{"1\n2", {"Int'1\n2'@0..3"}},
    LexCase{"1\r\n2", {"Int'1'@0..1", "Int'2'@3..4"}},
    LexCase{"1\u00a02", {"Int'1\u00a02'@0..4"}},
    LexCase{"1\u30002", {"Int'1\u30002'@0..5"}},
    LexCase{"12345678901234567890", {"Int'12345678901234567890'@0..20"}},
    LexCase{"0x1F", {"Hex'0x1F'@0..4"}},
    LexCase{"0X1F", {"Int'0'@0..1", "Id'X1F'@1..4"}},
    LexCase{"0x", {"Int'0'@0..1", "Id'x'@1..2"}},
    LexCase{"0x1g", {"Hex'0x1'@0..3", "Id'g'@3..4"}},
    LexCase{"101b", {"Bool'101b'@0..4"}},
    LexCase{"12b", {"Int'12'@0..2", "Id'b'@2..3"}},
    LexCase{"1b0", {"Bool'1b'@0..2", "Int'0'@2..3"}},
    LexCase{"1b 0b", {"Bool'1b'@0..2", "Bool'0b'@3..5"}}));

// Dates, times, timestamps, datetimes, durations and their vectors. Several cases show a longer
// form giving way: "12:30:00.1234567890" keeps nine fraction digits and lexes the tenth digit as a
// separate Int at 18..19. With "2023.01.15 12:00:00" the kinds differ, so the line stays two
// tokens.
INSTANTIATE_TEST_SUITE_P(Temporal, LexTable, ::testing::Values(
    LexCase{"2024.01.15", {"Date'2024.01.15'@0..10"}},
    LexCase{"2023.1.15", {"Float'2023.1'@0..6", "Op'.'@6..7", "Int'15'@7..9"}},
    LexCase{"2023.01.150", {"Date'2023.01.15'@0..10", "Int'0'@10..11"}},
    LexCase{"20230.01.15", {"Date'20230.01.15'@0..11"}},
    LexCase{"12:30:00", {"Time'12:30:00'@0..8"}},
    LexCase{"12:30:00.123456789", {"Time'12:30:00.123456789'@0..18"}},
    LexCase{"12:30:00.1234567890", {"Time'12:30:00.123456789'@0..18", "Int'0'@18..19"}},
    LexCase{"12:30:00.", {"Time'12:30:00'@0..8", "Op'.'@8..9"}},
    LexCase{"1:30:00", {"Int'1'@0..1", "Op':'@1..2", "Int'30'@2..4", "Op':'@4..5", "Int'0'@5..6", "Int'0'@6..7"}},
    LexCase{"2023.01.15D12:30:00", {"Timestamp'2023.01.15D12:30:00'@0..19"}},
    LexCase{"2023.01.15D", {"Timestamp'2023.01.15D'@0..11"}},
    LexCase{"2023.01.15D12:30", {"Timestamp'2023.01.15D'@0..11", "Int'12'@11..13", "Op':'@13..14", "Int'30'@14..16"}},
    LexCase{"2023.01.15T12:30:00", {"Datetime'2023.01.15T12:30:00'@0..19"}},
    LexCase{"1D", {"Duration'1D'@0..2"}},
    LexCase{"0D", {"Duration'0D'@0..2"}},
    LexCase{"-3D", {"Duration'-3D'@0..3"}},
    LexCase{"2D12:00:00", {"Duration'2D12:00:00'@0..10"}},
    LexCase{"01D", {"Int'0'@0..1", "Duration'1D'@1..3"}},
    LexCase{"2023.01.15 2023.01.16", {"Date'2023.01.15 2023.01.16'@0..21"}},
    LexCase{"2023.01.15\n2023.01.16", {"Date'2023.01.15\n2023.01.16'@0..21"}},
    LexCase{"2023.01.15  2023.01.16", {"Date'2023.01.15'@0..10", "Date'2023.01.16'@12..22"}},
    LexCase{"2023.01.15 12:00:00", {"Date'2023.01.15'@0..10", "Time'12:00:00'@11..19"}},
    LexCase{"1D 2D03:00:00", {"Duration'1D 2D03:00:00'@0..13"}}));

INSTANTIATE_TEST_SUITE_P(NamesAndText, LexTable, ::testing::Values(
    LexCase{"", {}},
    LexCase{"if x", {"If@0..2", "Id'x'@3..4"}},
    LexCase{"iffy If if1 if_", {"Id'iffy'@0..4", "Id'If'@5..7", "Id'if1'@8..11", "Id'if_'@12..15"}},
    LexCase{"true false True", {"Bool'true'@0..4", "Bool'false'@5..10", "Id'True'@11..15"}},
    LexCase{"function else while try catch return raise",
            {"Fn@0..8", "Else@9..13", "While@14..19", "Try@20..23", "Catch@24..29", "Return@30..36", "Raise@37..42"}},
    LexCase{"select update delete by from where limit",
            {"Select@0..6", "Update@7..13", "Delete@14..20", "By@21..23", "From@24..28", "Where@29..34", "Limit@35..40"}},
    LexCase{"mod xbar xreorder as modx mod2",
            {"Op'mod'@0..3", "Op'xbar'@4..8", "Op'xreorder'@9..17", "Op'as'@18..20", "Id'modx'@21..25", "Id'mod2'@26..30"}},
    LexCase{"f[x;y]", {"Id'f'@0..1", "Punc'['@1..2", "Id'x'@2..3", "Punc';'@3..4", "Id'y'@4..5", "Punc']'@5..6"}},
    LexCase{"(){},", {"Punc'('@0..1", "Punc')'@1..2", "Punc'{'@2..3", "Punc'}'@3..4", "Punc','@4..5"}},
    LexCase{"a.b if.x mod.b", {"Id'a.b'@0..3", "Id'if.x'@4..8", "Id'mod.b'@9..14"}},
    LexCase{"a..b", {"Id'a'@0..1", "Op'..'@1..3", "Id'b'@3..4"}},
    LexCase{"a.1", {"Id'a'@0..1", "Op'.'@1..2", "Int'1'@2..3"}},
    LexCase{"_a", {"Op'_'@0..1", "Id'a'@1..2"}},
    LexCase{"__a", {"Op'__'@0..2", "Id'a'@2..3"}},
    LexCase{"a_b _a.b", {"Id'a_b'@0..3", "Id'_a.b'@4..8"}},
    LexCase{".a.b", {"Id'.a.b'@0..4"}},
    LexCase{".", {"Op'.'@0..1"}},
    LexCase{"a.b.", {"Id'a.b'@0..3", "Op'.'@3..4"}},
    LexCase{"1.a", {"Int'1'@0..1", "Id'.a'@1..3"}},
    LexCase{"a-1", {"Id'a'@0..1", "Int'-1'@1..3"}},
    LexCase{"a - 1", {"Id'a'@0..1", "Op'-'@2..3", "Int'1'@4..5"}},
    LexCase{"x:-1", {"Id'x'@0..1", "Op':-'@1..3", "Int'1'@3..4"}},
    LexCase{"a+-1", {"Id'a'@0..1", "Op'+-'@1..3", "Int'1'@3..4"}},
    LexCase{"<>=", {"Op'<>='@0..3"}},
    LexCase{"`", {"Symbol'`'@0..1"}},
    LexCase{"``", {"Symbol'``'@0..2"}},
    LexCase{"`abc:d `x.y/z", {"Symbol'`abc:d'@0..6", "Symbol'`x.y/z'@7..13"}},
    LexCase{"\"a\\nb\"", {"Str'a\\nb'@0..6"}},
    LexCase{"\"\"", {"Str''@0..2"}},
    LexCase{"\"two\nlines\"", {"Str'two\nlines'@0..11"}},
    LexCase{"\"it's \\\"q\\\"\"", {"Str'it's \\\"q\\\"'@0..12"}},
    LexCase{"'col \\' \"x\"'", {"Column'col \\' \"x\"'@0..12"}},
    LexCase{"\"h\u00e9\"", {"Str'h\u00e9'@0..5"}},
    LexCase{"  if\tx\n", {"If@2..4", "Id'x'@5..6"}},
    LexCase{"\u00e9 x", {"Id'x'@3..4"}, true, 1},
    LexCase{"a \\ b", {"Id'a'@0..1", "Id'b'@4..5"}, true, 1},
    LexCase{"a \\", {}, false, 1},
    LexCase{"a \\  ", {}, false, 1},
    LexCase{"\"abc", {"Id'abc'@1..4"}, true, 1},
    LexCase{"\"a\\qb\"", {}, false, 3},
    LexCase{"` \u00e9 x", {"Symbol'`'@0..1", "Id'x'@5..6"}, true, 1},
    LexCase{"x \x01\x02 y \x03", {}, false, 2}));

// The fast pass takes identifiers, punctuation, operators, plain numbers and their vectors
// without trying the rules in turn; these sit just inside and just outside those shortcuts,
// where a rule tried earlier or a longer match must still win.
INSTANTIATE_TEST_SUITE_P(ShortcutEdges, LexTable, ::testing::Values(
    LexCase{"0;", {"Int'0'@0..1", "Punc';'@1..2"}},
    LexCase{"0n;", {"Null'0n'@0..2", "Punc';'@2..3"}},
    LexCase{"0w;", {"Float'0w'@0..2", "Punc';'@2..3"}},
    LexCase{"0x1F;", {"Hex'0x1F'@0..4", "Punc';'@4..5"}},
    LexCase{"0b", {"Bool'0b'@0..2"}},
    LexCase{"0a", {"Int'0'@0..1", "Id'a'@1..2"}},
    LexCase{"0 1", {"Int'0 1'@0..3"}},
    LexCase{"01 2", {"Int'0'@0..1", "Int'1 2'@1..4"}},
    LexCase{"00.5", {"Int'0'@0..1", "Float'0.5'@1..4"}},
    LexCase{"12D", {"Duration'12D'@0..3"}},
    LexCase{"1 x", {"Int'1'@0..1", "Id'x'@2..3"}},
    LexCase{"1 -", {"Int'1'@0..1", "Op'-'@2..3"}},
    LexCase{"1\u00a02", {"Int'1\u00a02'@0..4"}},
    LexCase{"1.5;", {"Float'1.5'@0..3", "Punc';'@3..4"}},
    LexCase{"1.5\n", {"Float'1.5'@0..3"}},
    LexCase{"1.5 x", {"Float'1.5'@0..3", "Id'x'@4..5"}},
    LexCase{"1.5 2", {"Float'1.5 2'@0..5"}},
    LexCase{"1.5 -2", {"Float'1.5 -2'@0..6"}},
    LexCase{"12.5e", {"Float'12.5e'@0..5"}},
    LexCase{"12.5f", {"Float'12.5f'@0..5"}},
    LexCase{"1234.5", {"Float'1234.5'@0..6"}},
    LexCase{"2024.01.15;", {"Date'2024.01.15'@0..10", "Punc';'@10..11"}},
    LexCase{"12:30:00", {"Time'12:30:00'@0..8"}},
    LexCase{"1.x", {"Int'1'@0..1", "Id'.x'@1..3"}},
    LexCase{"x.y", {"Id'x.y'@0..3"}},
    LexCase{"a_b1 c", {"Id'a_b1'@0..4", "Id'c'@5..6"}},
    LexCase{"selectx", {"Id'selectx'@0..7"}},
    LexCase{"in1", {"Id'in1'@0..3"}},
    LexCase{"intersect intersects", {"Op'intersect'@0..9", "Id'intersects'@10..20"}},
    LexCase{"x - y", {"Id'x'@0..1", "Op'-'@2..3", "Id'y'@4..5"}},
    LexCase{"x -1", {"Id'x'@0..1", "Int'-1'@2..4"}},
    LexCase{"a/b", {"Id'a'@0..1", "Op'/'@1..2", "Id'b'@2..3"}},
    LexCase{"a/*c*/b", {"Id'a'@0..1", "Comment'/*'@1..6", "Id'b'@6..7"}},
    LexCase{"x\u3000y", {"Id'x'@0..1", "Id'y'@4..5"}}));

// More of the fast pass's shortcuts, each at the place where it must hand the token to the
// rules: vectors whose next item is of another sort, suffixes, items of another temporal kind,
// escapes and runs that cross a sixteen-byte block, words at the end of the text.
INSTANTIATE_TEST_SUITE_P(FastPathHandovers, LexTable, ::testing::Values(
    // number vectors: where the item after a separator decides
    LexCase{"-1 -2.5", {"Int'-1 -2'@0..5", "Op'.'@5..6", "Int'5'@6..7"}},
    LexCase{"-1.5 2", {"Float'-1.5 2'@0..6"}},
    LexCase{"1 2 3e", {"Float'1 2 3e'@0..6"}},
    LexCase{"1 2i5", {"Int'1 2i5'@0..5"}},
    LexCase{"1 2 3f 4", {"Float'1 2 3f'@0..6", "Int'4'@7..8"}},
    LexCase{"2.5 3.5f", {"Float'2.5 3.5f'@0..8"}},
    LexCase{"2.5 3e", {"Float'2.5 3e'@0..6"}},
    LexCase{"2.5h", {"Float'2.5'@0..3", "Id'h'@3..4"}},
    LexCase{"1.5 2e5", {"Float'1.5 2e5'@0..7"}},
    LexCase{"0e", {"Float'0e'@0..2"}},
    LexCase{"0i", {"Int'0i'@0..2"}},
    LexCase{"0n -1", {"Int'0n -1'@0..5"}},
    LexCase{"0n x", {"Null'0n'@0..2", "Id'x'@3..4"}},
    LexCase{"1 0n", {"Int'1 0n'@0..4"}},
    LexCase{"1 0nf", {"Float'1 0nf'@0..5"}},
    LexCase{"1 0n0", {"Int'1 0n'@0..4", "Int'0'@4..5"}},
    LexCase{"2.5 0nx", {"Float'2.5 0n'@0..6", "Id'x'@6..7"}},
    LexCase{"0x1F 2", {"Hex'0x1F'@0..4", "Int'2'@5..6"}},
    LexCase{"00b", {"Bool'00b'@0..3"}},
    LexCase{"1012b", {"Int'1012'@0..4", "Id'b'@4..5"}},
    LexCase{"0w 1", {"Float'0w 1'@0..4"}},
    LexCase{"-0w 2.5", {"Float'-0w 2.5'@0..7"}},
    LexCase{"2.5 0w", {"Float'2.5 0w'@0..6"}},
    // temporal vectors
    LexCase{"0D\v-1D", {"Duration'0D\v-1D'@0..6"}},
    LexCase{"1D -x", {"Duration'1D'@0..2", "Op'-'@3..4", "Id'x'@4..5"}},
    LexCase{"0D12:30", {"Duration'0D'@0..2", "Int'12'@2..4", "Op':'@4..5", "Int'30'@5..7"}},
    LexCase{"2024.01.15 -1", {"Date'2024.01.15'@0..10", "Int'-1'@11..13"}},
    LexCase{"0024.01.15", {"Date'0024.01.15'@0..10"}},
    LexCase{"2023.01.15 2023.01.16D", {"Date'2023.01.15 2023.01.16'@0..21", "Id'D'@21..22"}},
    LexCase{"2023.01.15D 2023.01.16", {"Timestamp'2023.01.15D'@0..11", "Date'2023.01.16'@12..22"}},
    LexCase{"2023.01.15T 2023.01.16T08:00:00", {"Datetime'2023.01.15T 2023.01.16T08:00:00'@0..31"}},
    LexCase{"09:30:00 9:30:00",
            {"Time'09:30:00'@0..8", "Int'9'@9..10", "Op':'@10..11", "Int'30'@11..13", "Op':'@13..14", "Int'0'@14..15",
             "Int'0'@15..16"}},
    // quoted text and symbols
    LexCase{"\"0123456789abcdef\\\"xyz\"", {"Str'0123456789abcdef\\\"xyz'@0..23"}},
    LexCase{"\"abcdefghijklmnop\\q\"", {}, false, 3},
    LexCase{"'a\\\"b'", {}, false, 3},
    LexCase{"`a`b c", {"Symbol'`a`b'@0..4", "Id'c'@5..6"}},
    LexCase{"`a.b:c/d`e x", {"Symbol'`a.b:c/d`e'@0..10", "Id'x'@11..12"}},
    // names longer than a block, and words near the end of the text
    LexCase{"abcdefghijklmnopq", {"Id'abcdefghijklmnopq'@0..17"}},
    LexCase{"abcdefghijklmnopqrstu.v", {"Id'abcdefghijklmnopqrstu.v'@0..23"}},
    LexCase{"a.b1.c_d;", {"Id'a.b1.c_d'@0..8", "Punc';'@8..9"}},
    LexCase{"a. b", {"Id'a'@0..1", "Op'.'@1..2", "Id'b'@3..4"}},
    LexCase{"x mod", {"Id'x'@0..1", "Op'mod'@2..5"}},
    LexCase{"x intersect", {"Id'x'@0..1", "Op'intersect'@2..11"}},
    LexCase{"intersecx xreorders", {"Id'intersecx'@0..9", "Id'xreorders'@10..19"}}));

// A text of only white space, including no-break, ideographic and zero-width spaces, gives no
// token list and one error. This differs from the empty text in NamesAndText, which lexes cleanly.
INSTANTIATE_TEST_SUITE_P(WhitespaceOnly, LexTable, ::testing::Values(
    LexCase{"\n", {}, false, 1},
    LexCase{" \t ", {}, false, 1},
    LexCase{"\u00a0", {}, false, 1},
    LexCase{"\u3000", {}, false, 1},
    LexCase{"\u200b", {}, false, 1}));

INSTANTIATE_TEST_SUITE_P(Comments, LexTable, ::testing::Values(
    LexCase{"// note\nx", {"Comment'// note\n'@0..8", "Id'x'@8..9"}},
    LexCase{"//\n", {"Comment'//\n'@0..3"}},
    LexCase{"// crlf\r\n", {"Comment'// crlf\r\n'@0..9"}},
    // The last line of a file often has no line feed; the comment still ends there.
    LexCase{"x // it's \"odd", {"Id'x'@0..1", "Comment'// it's \"odd'@2..14"}},
    LexCase{"//", {"Comment'//'@0..2"}},
    LexCase{"a+//note\n", {"Id'a'@0..1", "Op'+//'@1..4", "Id'note'@4..8"}},
    LexCase{"a+ //note\n", {"Id'a'@0..1", "Op'+'@1..2", "Comment'//note\n'@3..10"}},
    LexCase{"/**/", {"Comment'/*'@0..4"}},
    LexCase{"/* a\n b */ x", {"Comment'/*'@0..10", "Id'x'@11..12"}},
    LexCase{"/*/", {"Op'/*/'@0..3"}},
    LexCase{"/* a /* b */ c */", {"Comment'/*'@0..12", "Id'c'@13..14", "Op'*/'@15..17"}},
    LexCase{"/* open x", {"Op'/*'@0..2", "Id'open'@3..7", "Id'x'@8..9"}},
    LexCase{"/* a */ /* b", {"Comment'/*'@0..7", "Op'/*'@8..10", "Id'b'@11..12"}}));

// Returns the display text of the index-th error, or the marker "<no error>" when there are fewer
// errors. An EXPECT_EQ against it then fails with a readable value instead of indexing past the
// end of the list.
std::string error_text(std::string_view source, size_t index = 0) {
  LexResult result = lex(source);
  if (index >= result.errors.size()) return "<no error>";
  return parse_error_display(result.errors[index]);
}

TEST(LexErrors, SkippedCharacterPointsAtItself) {
  LexResult result = lex("a \\ b");
  ASSERT_EQ(result.errors.size(), 1u);
  const ParseError& e = result.errors[0];
  EXPECT_EQ(e.span, (Span{2, 3}));
  // The found side records the character itself, not a token kind.
  EXPECT_EQ(e.found.kind, Found::Kind::Char);
  EXPECT_EQ(e.found.ch, U'\\');
  // No contexts are attached to lexer errors.
  EXPECT_TRUE(e.contexts.empty());
  // Every alternative that failed at the backslash is listed, the end of input is not.
  std::string text = parse_error_display(e);
  // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the found character
  // and the first alternative.
  EXPECT_EQ(text.rfind("found '\\' expected '/', ", 0), 0u) << text;
  // Only presence is checked for these alternatives; their order after the first is not pinned.
  for (std::string_view item : {"'\"'", "'''", "'`'", "'('", "';'", "'_'", "identifier", "int"}) {
    EXPECT_NE(text.find(item), std::string::npos) << item << " in " << text;
  }
  // Text follows the backslash here, so end of input must not be among the alternatives. The next
  // test covers the opposite case.
  EXPECT_EQ(text.find("end of input"), std::string::npos) << text;
}

TEST(LexErrors, UnlexableAtTheEndAlsoExpectsEndOfInput) {
  // The backslash is last, or followed only by spaces. In both forms the error stays at 2..3 and
  // the alternatives must include end of input.
  for (std::string_view source : {"a \\", "a \\   "}) {
    LexResult result = lex(source);
    ASSERT_EQ(result.errors.size(), 1u) << source;
    EXPECT_EQ(result.errors[0].span, (Span{2, 3}));
    std::string text = parse_error_display(result.errors[0]);
    EXPECT_NE(text.find(", or end of input"), std::string::npos) << text;
  }
}

TEST(LexErrors, MultiByteCharacterIsOneFoundCharacter) {
  // Two unlexable characters in a row produce a single error. Its span covers only the first one,
  // é, which takes two bytes, hence 2..4. The message names that whole character, not a byte.
  // Tokens are still produced.
  LexResult result = lex("x \u00e9\u20ac y");
  ASSERT_TRUE(result.tokens);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].span, (Span{2, 4}));
  EXPECT_EQ(error_text("x \u00e9\u20ac y").rfind("found '\u00e9' expected", 0), 0u);
}

TEST(LexErrors, WhitespaceOnlyFailsAtTheEnd) {
  // With nothing to lex, the error is the empty span 3..3 at the end of the three-byte text, and
  // found is end of input.
  LexResult result = lex(" \n\t");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].span, (Span{3, 3}));
  EXPECT_EQ(result.errors[0].found.kind, Found::Kind::EndOfInput);
  EXPECT_EQ(parse_error_display(result.errors[0]).rfind("found end of input expected ", 0), 0u);
}

TEST(LexErrors, OpenStringPointsAtTheEndOfTheText) {
  // The string never closes, so the error sits at the end of the text, 4..4. The NamesAndText
  // table shows the lexer still returns "abc" as an Id at 1..4.
  LexResult result = lex("\"abc");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].span, (Span{4, 4}));
  EXPECT_EQ(parse_error_display(result.errors[0]), "found end of input expected any, '\\', or '\"'");
}

TEST(LexErrors, BadEscapeExpectsTheEscapeCharacters) {
  // The expected set after a backslash names the escape characters. It includes the closing quote
  // of the form being lexed: '"' inside a string, ''' inside a column.
  EXPECT_EQ(error_text("\"a\\qb\""),
            "found 'q' expected '\\', '/', '\"', 'b', 'f', 'n', 'r', or 't'");
  EXPECT_EQ(error_text("'a\\\"'"), "found '\"' expected '\\', '/', ''', 'b', 'f', 'n', 'r', or 't'");
}

TEST(LexErrors, ControlCharactersBetweenTokens) {
  // The run \x01\x02 gives one error at 2..3 and the lone \x03 a second at 7..8. Unlike the é
  // case, no token list comes back.
  LexResult result = lex("x \x01\x02 y \x03");
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_EQ(result.errors[0].span, (Span{2, 3}));
  EXPECT_EQ(result.errors[1].span, (Span{7, 8}));
  EXPECT_FALSE(result.tokens);
}

TEST(LexErrors, InvalidUtf8IsSkippedBytewise) {
  // Two invalid bytes produce one error spanning only the first byte. Found holds the replacement
  // character U+FFFD, and lexing goes on to b.
  LexResult result = lex("a \xff\xfe b");
  ASSERT_TRUE(result.tokens);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].span, (Span{2, 3}));
  EXPECT_EQ(result.errors[0].found.ch, U'\uFFFD');
}

// Inputs that would rescan the rest of the text at every token if nothing were remembered.
// Each is lexed in well under a second; a quadratic lexer takes minutes.
// Texts with a token in every byte hold more tokens than the list reserves for, and the fast
// pass writes them a block at a time: none may be lost or repeated where blocks meet or the
// list grows.
TEST(LexDense, EveryByteAToken) {
  // Each unit consists only of one-byte tokens, so a text of n bytes must give exactly n tokens.
  for (std::string unit : {"(", "a;", "1,", "x[y]"}) {
    std::string text;
    while (text.size() < 10000) text += unit;
    SCOPED_TRACE(unit);
    LexResult result = lex(text);
    ASSERT_TRUE(result.tokens.has_value());
    // A token lost or doubled at a block boundary or on growth would change this count.
    ASSERT_EQ(result.tokens->size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // The i-th token must cover exactly byte i. A shift anywhere would break every later span,
      // so the first failure stops the loop.
      ASSERT_EQ(result.tokens->items()[i].span, (Span{static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)}));
    }
    // The recording pass must produce the same rendered list for these long texts.
    LexResult recorded = lex::lex_recording(text);
    ASSERT_TRUE(recorded.tokens.has_value());
    EXPECT_EQ(describe_all(*recorded.tokens), describe_all(*result.tokens));
  }
}

// Inputs that a careless lexer would rescan to the end at every token. Their time is left to
// the benchmark (lexer_bench's BM_Adversarial rows, at two sizes); here both passes must agree
// on them.
TEST(LexAdversarial, FastPassAndRecordingAgree) {
  // Builds count copies of unit followed by tail. For example, repeat("a ", 1000, "// end") is
  // 2006 bytes.
  auto repeat = [](std::string_view unit, size_t count, std::string_view tail = "") {
    std::string out;
    out.reserve(unit.size() * count + tail.size());
    for (size_t i = 0; i < count; ++i) out += unit;
    out += tail;
    return out;
  };
  struct Input {
    const char* name;
    std::string text;
  };
  // Each input repeats a construct that does not complete, or puts one unlexable character before
  // a long run. "binary zeros" is 4000 zeros followed by one "2".
  const std::vector<Input> inputs = {
      {"unclosed block comments", repeat("/* ", 1000)},
      {"unclosed block comments, no space", repeat("/*", 1000)},
      {"line comments without a final line feed", repeat("a ", 1000, "// end")},
      {"zeros", repeat("0", 4000)},
      {"binary zeros", repeat("0", 4000, "2")},
      {"escaped quotes in an open string", repeat("\\\"", 2000)},
      {"escaped quotes in an open column", repeat("\\'", 2000)},
      {"quotes before a bad escape", repeat("\\\"", 2000, "\\q")},
      {"white space after an unlexable character", "\\" + repeat(" ", 4000)},
  };
  // Only agreement between the passes is checked here. The exact tokens and errors for these
  // inputs are not pinned.
  for (const Input& input : inputs) {
    LexResult result = lex(input.text);
    LexResult recorded = lex::lex_recording(input.text);
    EXPECT_EQ(result.errors.size(), recorded.errors.size()) << input.name;
    // An ASSERT stops at the first input whose presence differs, before dereferencing a list that
    // one pass lacks.
    ASSERT_EQ(result.tokens.has_value(), recorded.tokens.has_value()) << input.name;
    if (result.tokens) {
      EXPECT_EQ(describe_all(*result.tokens), describe_all(*recorded.tokens)) << input.name;
    }
  }
}

}  // namespace
}  // namespace tarn::syntax

/*
 * Checks how parse errors are rendered, both for single errors built by hand and for the errors of
 * whole parsed files, and checks that lexer errors with equal expected lists share one list. The
 * small helpers build Pattern and Found values that name one field each. ErrorText cases go
 * through parse_error_display, which appends the contexts, and through parse_error_reason_display,
 * which leaves them out. FileErrorText runs parse_file over short sources in each syntax and
 * compares the text of every lexer error and then every parser error. The last test compares
 * expected lists pairwise, both by content and by the address of their first element.
 */
#include "syntax/parse_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "syntax/parsed_file.h"

// The case tables name only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::syntax {
namespace {

// Each helper sets the kind and the one field that kind carries. Every other field of the Pattern
// or Found keeps its default, which the ignored missing-field warning permits.
Pattern label(std::string_view text) { return {.kind = Pattern::Kind::Label, .text = text}; }
Pattern ch(char32_t c) { return {.kind = Pattern::Kind::Char, .ch = c}; }
Pattern tok(Token token) { return {.kind = Pattern::Kind::Token, .token = token}; }
Pattern end_of_input() { return {.kind = Pattern::Kind::EndOfInput}; }
Found found_token(Token token) { return {.kind = Found::Kind::Token, .token = token}; }
Found found_char(char32_t c) { return {.kind = Found::Kind::Char, .ch = c}; }

// A rendered token shows its kind in quotes, followed by its text in nested quotes when it has
// text: kCloseParen reads 'Punc')'' and kFn reads only 'Fn'.
const Token kCloseParen{TokenKind::Punc, U')', {}};
const Token kInt42{TokenKind::Int, 0, "42"};
const Token kFn{TokenKind::Fn, 0, {}};

// In one rendering case, full is the expected output of parse_error_display and reason is the
// expected output of parse_error_reason_display. In the cases below the two differ only when the
// error carries contexts.
struct TextCase {
  const char* name;
  ParseError error;
  std::string full;
  std::string reason;
};

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, RendersFullAndReasonTexts) {
  const TextCase& c = GetParam();
  EXPECT_EQ(parse_error_display(c.error), c.full);
  EXPECT_EQ(parse_error_reason_display(c.error), c.reason);
}

// These cases trace the wording of the list. No pattern reads as something else, a single pattern
// stands alone, and two or more are joined by commas with a final ', or'. A found left unset reads
// as end of input. A custom message replaces the whole found and expected text, so its label never
// appears. Each context adds ' in NAME at start..end', innermost first. The lambda names each test
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorText,
    ::testing::Values(
        TextCase{"EmptyExpectedList",
                 {.found = found_char(U'\\')},
                 "found '\\' expected something else",
                 "found '\\' expected something else"},
        TextCase{"OnePatternHasNoOr",
                 {.expected = {label("statements")}},
                 "found end of input expected statements",
                 "found end of input expected statements"},
        TextCase{"TwoPatternsTakeACommaBeforeOr",
                 {.expected = {label("operand"), end_of_input()}, .found = found_token(kCloseParen)},
                 "found 'Punc')'' expected operand, or end of input",
                 "found 'Punc')'' expected operand, or end of input"},
        TextCase{"ThreePatterns",
                 {.expected = {tok(kInt42), tok(kFn), ch(U'é')}, .found = found_char(U'€')},
                 "found '€' expected 'Int'42'', 'Fn', or 'é'",
                 "found '€' expected 'Int'42'', 'Fn', or 'é'"},
        TextCase{"EveryPatternKind",
                 {.expected = {{.kind = Pattern::Kind::Identifier, .text = "by"},
                               {.kind = Pattern::Kind::Any},
                               {.kind = Pattern::Kind::SomethingElse}},
                  .found = found_token(kFn)},
                 "found 'Fn' expected 'by', any, or something else",
                 "found 'Fn' expected 'by', any, or something else"},
        TextCase{"ContextsInnermostFirst",
                 {.expected = {label("expression")},
                  .found = found_token(kInt42),
                  .contexts = {{"X", {3, 7}}, {"Y", {0, 9}}}},
                 "found 'Int'42'' expected expression in X at 3..7 in Y at 0..9",
                 "found 'Int'42'' expected expression"},
        TextCase{"CustomMessageWithContext",
                 {.custom = "required at least one index for indices assignment",
                  .expected = {label("ignored")},
                  .contexts = {{"assignment", {0, 5}}}},
                 "required at least one index for indices assignment in assignment at 0..5",
                 "required at least one index for indices assignment"}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts of the errors of whole files, lexer's then parser's, as they read before lexer
// errors shared their expected lists and validation messages became views.
struct FileCase {
  const char* name;
  Syntax syntax;
  std::string source;
  // These hold the rendered texts in the order the file reports them, and an empty vector means
  // the stage reported nothing.
  std::vector<std::string> lex_texts;
  std::vector<std::string> parse_texts;
};

// Both are whole expected lists as the lexer renders them. They hold the same patterns and differ
// only in where '.' comes, so the comparison also checks the order of the patterns.
const std::string kAfterChar = "'/', '0', '-', int, digit, '`', '\"', ''', '.', identifier, '+', '*', '!', '<', '>', '=', ':', '$', '?', '@', '~', '_', '&', '|', '#', '^', '%', '(', ')', '[', ']', '{', '}', ';', or ','";
const std::string kAfterToken = "'.', '/', '0', '-', int, digit, '`', '\"', ''', identifier, '+', '*', '!', '<', '>', '=', ':', '$', '?', '@', '~', '_', '&', '|', '#', '^', '%', '(', ')', '[', ']', '{', '}', ';', or ','";

class FileErrorText : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileErrorText, ReadsAsBefore) {
  const FileCase& c = GetParam();
  // parse_file keeps lexer and parser errors apart, so a source can fail in one stage and still
  // leave the other stage's list empty.
  const ParsedFile file = parse_file(c.syntax, c.source);
  std::vector<std::string> lex_texts, parse_texts;
  for (const ParseError& e : file.lex_errors()) lex_texts.push_back(parse_error_display(e));
  for (const ParseError& e : file.parse_errors()) parse_texts.push_back(parse_error_display(e));
  EXPECT_EQ(lex_texts, c.lex_texts);
  EXPECT_EQ(parse_texts, c.parse_texts);
}

// Each of the four lines has one character or escape that the lexer rejects. The source yields
// these four texts, in this order, under both syntaxes.
const std::string kLexSource = "a \x01;\nb: \"\\q\";\nc: 1 \u00e9;\nd: \"tab\\t\x7f\";\n";
const std::vector<std::string> kLexTexts = {
    "found '\x01' expected " + kAfterChar,
    "found 'q' expected '\\', '/', '\"', 'b', 'f', 'n', 'r', or 't'",
    "found '\\' expected " + kAfterToken,
    "found '\x7f' expected " + kAfterToken,
};

// In the parser cases, the validation messages (a missing index, a built-in parameter name) come
// in source order, before the syntax error. In ormel each message carries its assignment context,
// while the brisel parameter-name message has none. The quoted-token cases show a string token
// printed with its escapes as written.
INSTANTIATE_TEST_SUITE_P(
    Files, FileErrorText,
    ::testing::Values(
        FileCase{"OrmelLexer", Syntax::Ormel, kLexSource, kLexTexts, {}},
        FileCase{"BriselLexer", Syntax::Brisel, kLexSource, kLexTexts, {}},
        FileCase{"OrmelParser",
                 Syntax::Ormel,
                 "a(): 1\nf: function(x, mod) { x }\nx: )\n",
                 {},
                 {"required at least one index for indices assignment in assignment at 0..6",
                  "built-in functions cannot be used as parameter name in assignment at 7..32",
                  "found 'Punc')'' expected inline_expr, operand, or arguments in assignment at 33..35"}},
        FileCase{"BriselParser",
                 Syntax::Brisel,
                 "x[]: 1;\n{[x; mod] x};\nf[1;2\n",
                 {},
                 {"required at least one index for indices assignment in assignment at 0..6",
                  "built-in functions cannot be used as parameter name",
                  "found end of input expected operator, inline_expr, 'Punc';'', or 'Punc']'' in binary at "
                  "26..27 in assignment at 22..27"}},
        FileCase{"OrmelQuotedToken",
                 Syntax::Ormel,
                 "x(): 1;\ny(): \"\u00e9\";\nf: function \"\u00e9\\\"\\\\\"\n",
                 {},
                 {"required at least one index for indices assignment in assignment at 0..6",
                  "required at least one index for indices assignment in assignment at 8..17",
                  "found 'Str'\u00e9\\\"\\\\'' expected function params in assignment at 19..30"}},
        FileCase{"BriselQuotedToken",
                 Syntax::Brisel,
                 "{[a;mod] 1};\n{[b;mod] 2};\nif \"\u20ac\\\"\" x\n",
                 {},
                 {"built-in functions cannot be used as parameter name",
                  "built-in functions cannot be used as parameter name",
                  "found 'Str'\u20ac\\\"'' expected 'Punc'[''"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The errors of a text that fails the same few ways on every line hold one list for each way
// between them, not a copy each.
TEST(LexErrorLists, OneListPerDistinctList) {
  // Each kind of failure appears twice: two bad control characters and the same bad escape twice.
  // This makes some expected lists equal in content.
  const ParsedFile file = parse_file(Syntax::Ormel, "a \x01;\nb: \"\\q\";\nc \x02;\nd: \"\\q\";\n");
  const auto errors = file.lex_errors();
  ASSERT_GE(errors.size(), 4u);
  size_t distinct = 0;
  // Each error is compared with every earlier one. Lists that are equal in content must begin at
  // the same address, and lists that differ must not.
  for (size_t i = 0; i < errors.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j) {
      const ExpectedList& a = errors[i].expected;
      const ExpectedList& b = errors[j].expected;
      const bool equal = std::equal(a.begin(), a.end(), b.begin(), b.end());
      EXPECT_EQ(equal, a.begin() == b.begin()) << i << " " << j;
      seen = seen || equal;
    }
    // An error counts as distinct only when no earlier error has an equal list.
    distinct += seen ? 0 : 1;
  }
  // Having fewer distinct lists than errors shows that at least one list was shared rather than
  // copied.
  EXPECT_LT(distinct, errors.size());
}

}  // namespace
}  // namespace tarn::syntax

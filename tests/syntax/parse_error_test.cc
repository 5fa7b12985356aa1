#include "syntax/parse_error.h"

#include <gtest/gtest.h>

// The case tables name only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::syntax {
namespace {

Pattern label(std::string_view text) { return {.kind = Pattern::Kind::Label, .text = text}; }
Pattern ch(char32_t c) { return {.kind = Pattern::Kind::Char, .ch = c}; }
Pattern tok(Token token) { return {.kind = Pattern::Kind::Token, .token = token}; }
Pattern end_of_input() { return {.kind = Pattern::Kind::EndOfInput}; }
Found found_token(Token token) { return {.kind = Found::Kind::Token, .token = token}; }
Found found_char(char32_t c) { return {.kind = Found::Kind::Char, .ch = c}; }

const Token kCloseParen{TokenKind::Punc, U')', {}};
const Token kInt42{TokenKind::Int, 0, "42"};
const Token kFn{TokenKind::Fn, 0, {}};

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

}  // namespace
}  // namespace tarn::syntax

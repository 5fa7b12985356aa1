// The entry point: errors and their debug form, the printer's record of a dropped comment, the
// output limit, and internal inconsistencies as errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "format/format.h"
#include "format/printer.h"
#include "syntax/lexer.h"

namespace tarn::format {
namespace {

FormatOutcome format_text(std::string source, syntax::Syntax syntax) {
  return format_parsed(syntax::parse_file(syntax, std::move(source)));
}

TEST(FormatEntry, ErrorDebugForm) {
  const struct {
    FormatError error;
    const char* debug;
  } cases[] = {
      {{FormatError::Kind::ParseToken, "found 'x'"}, "ParseToken(\"found 'x'\")"},
      {{FormatError::Kind::ParseExpr, "a\nb\tc\rd"}, "ParseExpr(\"a\\nb\\tc\\rd\")"},
      {{FormatError::Kind::ParseExpr, "q\"b\\"}, "ParseExpr(\"q\\\"b\\\\\")"},
      {{FormatError::Kind::ParseExpr, std::string("nul\0bell\a", 9)},
       "ParseExpr(\"nul\\0bell\\u{7}\")"},
      {{FormatError::Kind::ParseToken, "found '\xc2\x85'"}, "ParseToken(\"found '\\u{85}'\")"},
      {{FormatError::Kind::ParseExpr, "caf\xc3\xa9"}, "ParseExpr(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_debug(c.error), c.debug);
}

FormatError error_of(const FormatOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<FormatError>(outcome));
  return std::holds_alternative<FormatError>(outcome) ? std::get<FormatError>(outcome)
                                                      : FormatError{};
}

// The formatter writes nothing: the errors come back as one text, one line each, and the
// parsed file keeps them for a caller that draws their reports.
TEST(FormatEntry, ParseErrorsAreReturnedNotWritten) {
  const syntax::ParsedFile file =
      syntax::parse_file(syntax::Syntax::Ormel, "a(): 1\nf: function(x, mod) { x }\nx: )\n");
  ::testing::internal::CaptureStderr();
  const FormatError error = error_of(format_parsed(file));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error.kind, FormatError::Kind::ParseExpr);
  std::string texts;
  for (const syntax::ParseError& e : file.parse_errors()) {
    texts += (texts.empty() ? "" : "\n") + syntax::parse_error_display(e);
  }
  EXPECT_EQ(error.text, texts);
  EXPECT_EQ(std::count(error.text.begin(), error.text.end(), '\n'), 2) << error.text;
}

// The stop message of `fmt` is written in pieces; put together they are the debug form of the
// error format_parsed gives, for texts whose message is many pieces long.
TEST(FormatEntry, ErrorDebugInPiecesMatchesTheWholeForm) {
  std::string lexer_errors;
  std::string parser_errors;
  for (int i = 0; i < 3000; ++i) {
    lexer_errors += i % 2 == 0 ? "a \x01;\n" : "b: \"\\q\";\n";
    parser_errors += "x(): \"\xc3\xa9\\\"\";\n";
  }
  parser_errors += "f: function \"\\\\\"\n";
  struct Case {
    std::string source;
    syntax::Syntax syntax;
    FormatError::Kind kind;
  };
  const Case cases[] = {
      {lexer_errors, syntax::Syntax::Ormel, FormatError::Kind::ParseToken},
      {lexer_errors, syntax::Syntax::Brisel, FormatError::Kind::ParseToken},
      {parser_errors, syntax::Syntax::Ormel, FormatError::Kind::ParseExpr},
  };
  for (const Case& c : cases) {
    const syntax::ParsedFile file = syntax::parse_file(c.syntax, c.source);
    EXPECT_EQ(error_kind_of(file), c.kind);
    std::string pieced;
    size_t pieces = 0;
    write_error_debug(file, [&](std::string_view piece) {
      pieced += piece;
      ++pieces;
    });
    EXPECT_GT(pieces, 2u);
    EXPECT_EQ(pieced, format_error_debug(error_of(format_parsed(file))));
  }
  const syntax::ParsedFile clean = syntax::parse_file(syntax::Syntax::Ormel, "x: 1\n");
  EXPECT_EQ(error_kind_of(clean), std::nullopt);
  std::string written;
  write_error_debug(clean, [&](std::string_view piece) { written += piece; });
  EXPECT_EQ(written, "");
}

TEST(FormatEntry, LexerErrorsWin) {
  ::testing::internal::CaptureStderr();
  const FormatError error = error_of(format_text("x: \"open\ny: )\n", syntax::Syntax::Brisel));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error.kind, FormatError::Kind::ParseToken);
  EXPECT_EQ(error_of(format_text(" \n\t\n", syntax::Syntax::Brisel)).kind,
            FormatError::Kind::ParseToken);
}

TEST(FormatEntry, SyntaxDecidesWhatParses) {
  EXPECT_TRUE(
      std::holds_alternative<FormattedText>(format_text("f[x;y]", syntax::Syntax::Brisel)));
  EXPECT_FALSE(
      std::holds_alternative<FormattedText>(format_text("f[x;y]", syntax::Syntax::Ormel)));
  EXPECT_EQ(std::get<FormattedText>(format_text("", syntax::Syntax::Brisel)).text, "\n");
}

TEST(FormatEntry, CarriageReturnsBeforeLineBreaksGo) {
  const FormatOutcome outcome =
      format_text("x:1; // one\r\ny: {[a] a*2}\r\n", syntax::Syntax::Brisel);
  ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
  EXPECT_EQ(std::get<FormattedText>(outcome).text, "x: 1; // one\ny: {[a] a * 2 };\n");
}

TEST(FormatEntry, OutputLimitIsTheLargerOf64MiBAnd16TimesTheSource) {
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    size_t source;
    size_t limit;
  } cases[] = {{0, 64 * kMiB}, {4 * kMiB, 64 * kMiB}, {5 * kMiB, 80 * kMiB},
               {SIZE_MAX / 8, SIZE_MAX}};
  for (const auto& c : cases) EXPECT_EQ(output_limit_for(c.source), c.limit) << c.source;
}

// Printing stops with an error once the text passes the limit, wherever it is passed: in a
// token, in a line break or in the blanks of an indent.
TEST(FormatEntry, OutputPastItsLimitIsAnError) {
  const std::string nested = "f: function() {\n  g: function() {\n    1\n  }\n};\n";
  const struct {
    std::string source;
    size_t limit;
    bool fits;
  } cases[] = {
      {"x: 1\n", 6, true},  // "x: 1;\n" is exactly 6 bytes
      {"x: 1\n", 5, false},  // in the final line break
      {"x: 1\n", 2, false},  // in a token
      {nested, nested.size(), true},
      {nested, nested.size() - 1, false},
      {nested, 17, false},  // in the indent of the second line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " limit " + std::to_string(c.limit));
    const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, c.source);
    const FormatOutcome outcome = format_parsed(file, c.limit);
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
      EXPECT_EQ(std::get<FormattedText>(outcome).text.size(), c.limit);
      continue;
    }
    const FormatError error = error_of(outcome);
    EXPECT_EQ(error.kind, FormatError::Kind::OutputTooLarge);
    EXPECT_EQ(error.text,
              "the formatted text would pass the limit of " + std::to_string(c.limit) + " bytes");
    EXPECT_EQ(format_error_debug(error),
              "OutputTooLarge(\"" + error.text + "\")");
  }
}

// A tree the grammars never build (an if statement whose branch is no block) is an error
// value, not a stop.
TEST(FormatEntry, InternalInconsistencyIsAnError) {
  const std::string source = "c a";
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  syntax::LexResult lexed = syntax::lex_source(lexer, source);
  ASSERT_TRUE(lexed.tokens);
  syntax::ExprTree tree(*lexed.tokens);
  const ExprId cond = tree.add(syntax::expr::Id{syntax::TokenId{0}});
  const ExprId then = tree.add(syntax::expr::Id{syntax::TokenId{1}});
  const ExprId nil = tree.add(syntax::expr::Nil{Span{3, 3}});
  const ExprId statement = tree.add(syntax::expr::If{Span{0, 3}, cond, then, nil});
  for (syntax::Syntax syntax : {syntax::Syntax::Ormel, syntax::Syntax::Brisel}) {
    FormatterState state(FormatterConfig{.syntax = syntax}, tree, lexed.tokens->items(), {},
                         source);
    print_node(state, statement);
    ASSERT_TRUE(state.error.has_value());
    EXPECT_EQ(state.error->kind, FormatError::Kind::ParseExpr);
    EXPECT_EQ(state.error->text, "Expected block");
  }
  FormatterState state(FormatterConfig{}, tree, lexed.tokens->items(), {}, source);
  print_node(state, tree.add(syntax::expr::Block{}));
  EXPECT_TRUE(state.error.has_value());
}

}  // namespace
}  // namespace tarn::format

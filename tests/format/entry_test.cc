// The entry points: syntax by extension, errors and their debug form, reports, the parsed
// entry, the check for lost comments, and internal inconsistencies as errors.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "format/format.h"
#include "format/printer.h"
#include "syntax/lexer.h"

namespace tarn::format {
namespace {

TEST(FormatEntry, SourceKindFromExtension) {
  const struct {
    const char* extension;
    SourceKind kind;
  } cases[] = {{"orm", SourceKind::Ormel}, {"bri", SourceKind::Brisel}, {"ORM", SourceKind::Other},
               {".orm", SourceKind::Other}, {"txt", SourceKind::Other}, {"", SourceKind::Other},
               {"orm ", SourceKind::Other}};
  for (const auto& c : cases) EXPECT_EQ(source_kind_from_extension(c.extension), c.kind) << c.extension;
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
       "ParseExpr(\"nul\\u{0}bell\\u{7}\")"},
      {{FormatError::Kind::ParseExpr, "caf\xc3\xa9"}, "ParseExpr(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_debug(c.error), c.debug);
}

FormatError error_of(const FormatResult& result) {
  EXPECT_TRUE(std::holds_alternative<FormatError>(result));
  return std::holds_alternative<FormatError>(result) ? std::get<FormatError>(result)
                                                     : FormatError{};
}

TEST(FormatEntry, ParseErrorsAreReportedOnlyWhenAsked) {
  const std::string source = "a(): 1\nf: function(x, mod) { x }\nx: )\n";
  ::testing::internal::CaptureStderr();
  const FormatError quiet = error_of(format_source(source, false, "prog.orm", false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet.kind, FormatError::Kind::ParseExpr);

  ::testing::internal::CaptureStderr();
  const FormatError reported = error_of(format_source(source, false, "prog.orm", true));
  const std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported.text, quiet.text);
  // One report per error, each naming the file.
  size_t named = 0;
  for (size_t at = reports.find("prog.orm:"); at != std::string::npos;
       at = reports.find("prog.orm:", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 3u) << reports;
}

TEST(FormatEntry, LexerErrorsWinAndAreNeverReported) {
  ::testing::internal::CaptureStderr();
  const FormatError error = error_of(format_source("x: \"open\ny: )\n", true, "p.bri", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error.kind, FormatError::Kind::ParseToken);
  EXPECT_EQ(error_of(format_source(" \n\t\n", true, "p.bri", false)).kind,
            FormatError::Kind::ParseToken);
}

TEST(FormatEntry, SyntaxDecidesWhatParses) {
  EXPECT_TRUE(std::holds_alternative<std::string>(format_source("f[x;y]", true, "", false)));
  EXPECT_FALSE(std::holds_alternative<std::string>(format_source("f[x;y]", false, "", false)));
  EXPECT_EQ(std::get<std::string>(format_source("", true, "", false)), "\n");
}

TEST(FormatEntry, ParsedFilesFormatAsTheirText) {
  const std::string source = "x:1; // one\r\ny: {[a] a*2}\r\n";
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Brisel, source);
  const FormatResult direct = format_source(source, true, "p.bri", false);
  ASSERT_TRUE(std::holds_alternative<std::string>(direct));
  EXPECT_EQ(std::get<std::string>(format_parsed(file, "p.bri", false)),
            std::get<std::string>(direct));
  EXPECT_EQ(std::get<std::string>(direct), "x: 1; // one\ny: {[a] a * 2 };\n");
}

TEST(FormatEntry, DroppedCommentNamesItsLine) {
  const std::string source = "a: 1;\nif (c) { // here\n  b\n}\n// end\n";
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, source);
  const std::string formatted = std::get<std::string>(format_parsed(file, "p.orm", false));
  const std::optional<DroppedComment> dropped = find_dropped_comment(file, formatted);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->line, 2u);
  EXPECT_EQ(dropped->text, "// here");

  // Kept comments, and a formatted text that lost one the source has twice.
  const syntax::ParsedFile kept = syntax::parse_file(syntax::Syntax::Ormel, "a // x\nb // x\n");
  EXPECT_FALSE(find_dropped_comment(kept, "a; // x\nb; // x\n").has_value());
  const std::optional<DroppedComment> second = find_dropped_comment(kept, "a; // x\nb;\n");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->line, 2u);
  // A text that does not lex keeps nothing.
  EXPECT_TRUE(find_dropped_comment(kept, "\"open").has_value());
}

// Comments of the same text: the printer's record and the check name the one left out by its
// place among the code, not the first or the last of that text.
TEST(FormatEntry, DroppedCommentOfARepeatedTextNamesItsLine) {
  const struct {
    const char* source;
    bool brisel;
    uint32_t line;
  } cases[] = {
      {"m//\na//", true, 1},                      // inside the application, then after it
      {"a: 1 + //x\n2; //x\n", true, 1},
      {"a: 1; //x\nb: 2 + //x\n3\n", true, 2},  // after a statement, then inside one
      {"f: function(a, b) {\n  a + //x\n  b; //x\n}\n", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const syntax::ParsedFile file =
        syntax::parse_file(c.brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, c.source);
    ASSERT_FALSE(file.has_errors());
    std::optional<DroppedComment> reported;
    const FormatResult result = format_parsed(file, "p", false, &reported);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    const std::optional<DroppedComment> found =
        find_dropped_comment(file, std::get<std::string>(result));
    ASSERT_TRUE(reported.has_value());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(reported->line, c.line);
    EXPECT_EQ(found->line, c.line);
    EXPECT_EQ(found->text, reported->text);
  }
}

// Comments of one text with no literal, name or operator between them stand at the same place:
// the check takes the comment claimed left out when the formatted text allows it, and only then.
TEST(FormatEntry, DroppedCommentAtTheSamePlaceAsAnotherIsTheOneClaimed) {
  const struct {
    const char* source;
    uint32_t line;  // the printer's record
  } cases[] = {
      {"if (c) //x\n//x\n{\n  a\n}\n", 1},  // after the condition, then on its own line
      {"if (c)\n//x\n{ //x\n  a\n}\n", 3},  // on its own line, then after the brace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, c.source);
    std::optional<DroppedComment> reported;
    const std::string formatted = std::get<std::string>(format_parsed(file, "p", false, &reported));
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->line, c.line);
    const std::optional<DroppedComment> found = find_dropped_comment(file, formatted, &*reported);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->line, c.line);
  }
  // A claim the text rules out: the comment after "a" stands in the formatted text.
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Brisel, "m//\na//");
  const DroppedComment wrong{2, "//"};
  const std::optional<DroppedComment> found = find_dropped_comment(file, "m a; //\n", &wrong);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->line, 1u);
}

// The check lexes large texts a piece at a time; a string that holds line breaks and a
// comment's text across a piece boundary must not read as that comment.
TEST(FormatEntry, DroppedCommentAcrossPieces) {
  std::string source;
  while (source.size() < 65520) source += "a: 1;\n";
  source += "s: \"one\n// fake\ntwo\nthree\n\";\nif (c) { // fake\n  b\n}\n";
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, source);
  ASSERT_FALSE(file.has_errors());
  const std::string formatted = std::get<std::string>(format_parsed(file, "p.orm", false));
  ASSERT_NE(formatted.find("// fake"), std::string::npos);  // inside the string
  const std::optional<DroppedComment> dropped = find_dropped_comment(file, formatted);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->text, "// fake");
  EXPECT_EQ(dropped->line, 10926u);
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
    const FormatResult result = format_parsed(file, "p.orm", false, nullptr, c.limit);
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result).size(), c.limit);
      continue;
    }
    const FormatError error = error_of(result);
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
  for (bool brisel : {false, true}) {
    FormatterState state(tree, {}, source, brisel);
    fmt_print_node(state, statement);
    ASSERT_TRUE(state.error.has_value());
    EXPECT_EQ(state.error->kind, FormatError::Kind::ParseExpr);
    EXPECT_EQ(state.error->text, "Expected block");
  }
  FormatterState state(tree, {}, source, false);
  fmt_print_node(state, tree.add(syntax::expr::Block{}));
  EXPECT_TRUE(state.error.has_value());
}

}  // namespace
}  // namespace tarn::format

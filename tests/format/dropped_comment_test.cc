// The check for lost comments over a formatted text, and the printer's own record held
// against it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "format/checks/dropped_comment.h"
#include "format/format.h"

namespace tarn::format::testing {
namespace {

TEST(DroppedComment, NamesItsLine) {
  const std::string source = "a: 1;\nif (c) { // here\n  b\n}\n// end\n";
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, source);
  const FormatOutcome outcome = format_parsed(file);
  ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
  const FormattedText& formatted = std::get<FormattedText>(outcome);
  for (const std::optional<DroppedComment>& dropped :
       {formatted.dropped_comment, find_dropped_comment(file, formatted.text)}) {
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->line, 2u);
    EXPECT_EQ(dropped->text, "// here");
  }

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
TEST(DroppedComment, OfARepeatedTextNamesItsLine) {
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
    const FormatOutcome outcome = format_parsed(file);
    ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
    const std::optional<DroppedComment>& reported =
        std::get<FormattedText>(outcome).dropped_comment;
    const std::optional<DroppedComment> found =
        find_dropped_comment(file, std::get<FormattedText>(outcome).text);
    ASSERT_TRUE(reported.has_value());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(reported->line, c.line);
    EXPECT_EQ(found->line, c.line);
    EXPECT_EQ(found->text, reported->text);
  }
}

// Comments of one text with no literal, name or operator between them stand at the same place:
// the check takes the comment claimed left out when the formatted text allows it, and only then.
TEST(DroppedComment, AtTheSamePlaceAsAnotherIsTheOneClaimed) {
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
    const FormatOutcome outcome = format_parsed(file);
    ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
    const std::string& formatted = std::get<FormattedText>(outcome).text;
    const std::optional<DroppedComment>& reported =
        std::get<FormattedText>(outcome).dropped_comment;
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
TEST(DroppedComment, AcrossPieces) {
  std::string source;
  while (source.size() < 65520) source += "a: 1;\n";
  source += "s: \"one\n// fake\ntwo\nthree\n\";\nif (c) { // fake\n  b\n}\n";
  const syntax::ParsedFile file = syntax::parse_file(syntax::Syntax::Ormel, source);
  ASSERT_FALSE(file.has_errors());
  const FormatOutcome outcome = format_parsed(file);
  ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
  const std::string& formatted = std::get<FormattedText>(outcome).text;
  ASSERT_NE(formatted.find("// fake"), std::string::npos);  // inside the string
  const std::optional<DroppedComment> dropped = find_dropped_comment(file, formatted);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->text, "// fake");
  EXPECT_EQ(dropped->line, 10926u);
}

}  // namespace
}  // namespace tarn::format::testing

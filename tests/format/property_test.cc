// Properties over generated programs of both syntaxes: formatting never changes what a
// program means (its output parses to the same tree, but for the rewrites the layout makes
// on purpose; see tree_dump.h), and never loses a comment without saying so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "format/checks/dropped_comment.h"
#include "format/format.h"
#include "program_generator.h"
#include "syntax/lexer.h"
#include "tree_dump.h"

namespace tarn::format {
namespace {

std::vector<std::string> comment_texts(std::string_view text) {
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  syntax::LexResult lexed = syntax::lex_source(lexer, text);
  std::vector<std::string> texts;
  if (!lexed.tokens) return texts;
  for (const syntax::LexedToken& t : lexed.tokens->items()) {
    if (t.kind != syntax::TokenKind::Comment) continue;
    std::string_view c = text.substr(t.span.start, t.span.end - t.span.start);
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ' || c.back() == '\r')) {
      c.remove_suffix(1);
    }
    texts.emplace_back(c);
  }
  return texts;
}

struct Tally {
  int parsed = 0;
  int kept_every_comment = 0;
  int dropped_one = 0;
};

void check_program(const std::string& source, bool brisel, Tally& tally) {
  const syntax::Syntax syntax = brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel;
  const syntax::ParsedFile parsed = syntax::parse_file(syntax, source);
  if (parsed.has_errors()) return;
  ++tally.parsed;
  SCOPED_TRACE("source:\n" + source);

  const FormatOutcome outcome = format_parsed(parsed);
  ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome))
      << format_error_debug(std::get<FormatError>(outcome));
  const std::string& formatted = std::get<FormattedText>(outcome).text;
  const std::optional<DroppedComment>& reported = std::get<FormattedText>(outcome).dropped_comment;
  SCOPED_TRACE("formatted:\n" + formatted);

  const syntax::ParsedFile again = syntax::parse_file(syntax, formatted);
  ASSERT_FALSE(again.has_errors()) << "the formatted text does not parse";
  EXPECT_EQ(testing::dump_tree(again), testing::dump_tree(parsed)) << "the program changed";

  // A comment goes missing exactly when the check says so.
  const bool all_kept = comment_texts(formatted) == comment_texts(source);
  const std::optional<DroppedComment> dropped = testing::find_dropped_comment(parsed, formatted);
  EXPECT_EQ(dropped.has_value(), !all_kept);
  // The printer's own record names the same comment.
  EXPECT_EQ(reported.has_value(), dropped.has_value());
  if (reported && dropped) {
    EXPECT_EQ(reported->line, dropped->line);
    EXPECT_EQ(reported->text, dropped->text);
  }
  all_kept ? ++tally.kept_every_comment : ++tally.dropped_one;

  // The output is itself a program the formatter handles, to the same tree.
  const FormatOutcome twice = format_parsed(again);
  ASSERT_TRUE(std::holds_alternative<FormattedText>(twice));
  const syntax::ParsedFile third = syntax::parse_file(syntax, std::get<FormattedText>(twice).text);
  EXPECT_EQ(testing::dump_tree(third), testing::dump_tree(parsed));
}

TEST(FormatProperties, GeneratedProgramsKeepTheirMeaningAndComments) {
  for (bool brisel : {false, true}) {
    Tally tally;
    // FORMAT_SEEDS=n runs more programs than the default.
    const char* seeds = std::getenv("FORMAT_SEEDS");
    const uint32_t kSeeds = seeds ? static_cast<uint32_t>(std::atoi(seeds)) : 1500;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      testing::ProgramGenerator generator(brisel, seed);
      check_program(generator.program(1 + static_cast<int>(seed % 6), 1 + seed % 5), brisel,
                    tally);
      if (::testing::Test::HasFailure()) return;
    }
    // The generator must actually reach the printer, with and without lost comments.
    EXPECT_GT(tally.parsed, 600) << (brisel ? "brisel" : "ormel");
    EXPECT_GT(tally.kept_every_comment, 100);
    EXPECT_GT(tally.dropped_one, 50);
  }
}

}  // namespace
}  // namespace tarn::format

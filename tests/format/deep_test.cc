// Trees nested far deeper than the thread's stack allows print without overflowing it, and
// keep their meaning.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "format/format.h"
#include "tree_dump.h"

namespace tarn::format {
namespace {

// Builds `count` back-to-back copies of `piece`, reserving the full size once so that 100,000
// appends do not keep reallocating. For example, repeat("x: ", 3) gives "x: x: x: ".
std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// One deep source: `brisel` selects the Brisel parser, otherwise Ormel. The same flag must be used
// both to parse the source and to parse the printed text again.
struct DeepCase {
  const char* name;
  std::string source;
  bool brisel;
};

TEST(FormatDeep, NestingBeyondTheStackPrints) {
  // One nesting level per repetition, e.g. 100,000 "x: " before the final "1".
  const size_t kLevels = 100000;
  // Forms that indent once per level print quadratically much text: fewer levels.
  const size_t kIndented = 3000;
  // The bracket case nests 10,000 parentheses on each side; the other cases use one of the two
  // level counts above.
  const DeepCase cases[] = {
      {"ormel assignments", repeat("x: ", kLevels) + "1", false},
      {"brisel assignments", repeat("x: ", kLevels) + "1", true},
      {"brisel applications", repeat("f ", kLevels) + "x", true},
      {"brisel operators", repeat("a + ", kIndented) + "1", true},
      {"ormel operators", repeat("a + ", kLevels) + "1", false},
      {"brisel brackets", repeat("(", 10000) + "x" + repeat(")", 10000), true},
      {"ormel calls", repeat("f(", kIndented) + "x" + repeat(")", kIndented), false},
      {"ormel else-if chain", repeat("if (c) {1} else ", kIndented) + "{2}", false},
      {"ormel functions", repeat("f: function() {", kIndented) + "1" + repeat("}", kIndented),
       false},
      {"brisel lambdas", repeat("{[x] ", kIndented) + "x" + repeat("}", kIndented), true},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const syntax::Syntax syntax = c.brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel;
    const syntax::ParsedFile parsed = syntax::parse_file(syntax, c.source);
    // The source must parse cleanly, so a failure below comes from printing, not from the input.
    ASSERT_FALSE(parsed.has_errors());
    FormatOutcome outcome = format_parsed(parsed);
    ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
    // The printed text is parsed again with the same syntax. Its tree dump must equal the
    // source's, which is what keeping its meaning means here.
    const syntax::ParsedFile again =
        syntax::parse_file(syntax, std::get<FormattedText>(outcome).text);
    ASSERT_FALSE(again.has_errors());
    EXPECT_EQ(testing::dump_tree(again), testing::dump_tree(parsed));
  }
}

// Indented once per level, 30,000 levels would print about 2 GB: printing stops at the limit
// instead, long before that much is held.
TEST(FormatDeep, OutputPastTheLimitStopsPrinting) {
  // The function source is about 480,000 bytes (15 × 30,000 plus the closing braces). Sixteen
  // times that is under 64 MiB, so the limit stays at the fixed 64 MiB.
  const size_t kLevels = 30000;
  const DeepCase cases[] = {
      {"ormel functions", repeat("f: function() {", kLevels) + "1" + repeat("}", kLevels), false},
      {"brisel lambdas", repeat("{[x] ", kLevels) + "x" + repeat("}", kLevels), true},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const syntax::ParsedFile parsed =
        syntax::parse_file(c.brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, c.source);
    ASSERT_FALSE(parsed.has_errors());
    FormatOutcome outcome = format_parsed(parsed);
    // This must be an error, not a truncated text.
    ASSERT_TRUE(std::holds_alternative<FormatError>(outcome));
    const FormatError& error = std::get<FormatError>(outcome);
    EXPECT_EQ(error.kind, FormatError::Kind::OutputTooLarge);
    // 67108864 is 64 × 2^20, the lower bound of the output limit.
    EXPECT_EQ(error.text, "the formatted text would pass the limit of 67108864 bytes");
  }
}

}  // namespace
}  // namespace tarn::format

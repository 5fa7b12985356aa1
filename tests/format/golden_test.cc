// Golden cases from tests/format/testdata/*.txt (see common/golden.h): each case is a source
// with tags "orm" or "bri" and any flags, then the expected formatted text, or "!error " and
// the error's debug form. It is checked three ways: the source formats to the expected text;
// a copy of the source with its blanks between tokens widened formats to it too (for sources
// whose lines stay well inside the width, so that no fit test can change); and the expected
// text formats to itself. Every output must also parse to the source's tree. Flags:
//   unstable   the output formats to something else (the layout follows the source)
//   keep       no widened copy (the case measures its own source)
//   drops      the source holds a comment that the layout leaves out
//   blank      the output is white space only, which does not lex
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/golden.h"
#include "format/checks/dropped_comment.h"
#include "format/format.h"
#include "syntax/lexer.h"
#include "tree_dump.h"

namespace tarn::format {
namespace {

syntax::Syntax syntax_of(const golden::Case& c) {
  return c.has_tag("bri") ? syntax::Syntax::Brisel : syntax::Syntax::Ormel;
}

// The formatted text as `fmt` makes it, or the error.
std::string run(std::string_view source, syntax::Syntax syntax) {
  FormatOutcome outcome = format_parsed(syntax::parse_file(syntax, std::string(source)));
  if (const auto* error = std::get_if<FormatError>(&outcome)) {
    return "!error " + format_error_debug(*error) + "\n";
  }
  return std::get<FormattedText>(outcome).text;
}

// Widens every run of blanks between two tokens on one line by one blank.
std::string widened(const std::string& source) {
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  syntax::LexResult lexed = syntax::lex_source(lexer, source);
  if (!lexed.tokens) return source;
  std::string out;
  size_t copied = 0;
  const auto& items = lexed.tokens->items();
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const size_t gap_start = items[i].span.end;
    const size_t gap_end = items[i + 1].span.start;
    const std::string_view gap(source.data() + gap_start, gap_end - gap_start);
    if (gap.empty() || gap.find_first_not_of(' ') != std::string_view::npos) continue;
    out.append(source, copied, gap_end - copied);
    out.push_back(' ');
    copied = gap_end;
  }
  out.append(source, copied);
  return out;
}

size_t longest_line(const std::string& text) {
  size_t longest = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) longest = std::max(longest, line.size());
  return longest;
}

std::string dump(std::string_view text, syntax::Syntax syntax) {
  return testing::dump_tree(syntax::parse_file(syntax, std::string(text)));
}

std::vector<std::filesystem::path> golden_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(TARN_TEST_DATA)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FormatGolden, EveryCase) {
  const std::vector<std::filesystem::path> files = golden_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    golden::check_golden(path, [](const golden::Case& c) {
      return std::vector<golden::Section>{{"", run(c.source, syntax_of(c))}};
    });
    for (const golden::Case& c : golden::read_file(path).cases) {
      SCOPED_TRACE(path.filename().string() + ":" + std::to_string(c.line) + " " + c.name);
      const std::string* expected = c.section("");
      ASSERT_NE(expected, nullptr);
      const syntax::Syntax syntax = syntax_of(c);
      if (expected->starts_with("!error") || c.has_tag("blank")) continue;

      const std::string actual = run(c.source, syntax);
      const syntax::ParsedFile parsed = syntax::parse_file(syntax, c.source);
      EXPECT_EQ(dump(actual, syntax), testing::dump_tree(parsed)) << "the program changed";
      EXPECT_EQ(testing::find_dropped_comment(parsed, actual).has_value(), c.has_tag("drops"));
      const FormatOutcome outcome = format_parsed(parsed);
      ASSERT_TRUE(std::holds_alternative<FormattedText>(outcome));
      EXPECT_EQ(std::get<FormattedText>(outcome).dropped_comment.has_value(), c.has_tag("drops"))
          << "the printer's record of dropped comments";

      if (!c.has_tag("keep") && longest_line(c.source) <= 60) {
        const std::string wide = widened(c.source);
        EXPECT_EQ(run(wide, syntax), *expected) << "widened source:\n" << wide;
      }
      if (!c.has_tag("unstable")) {
        EXPECT_EQ(run(*expected, syntax), *expected) << "not stable";
      }
    }
  }
}

}  // namespace
}  // namespace tarn::format

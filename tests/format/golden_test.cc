// Golden cases from tests/format/testdata/*.txt. Each case is
//
//   ### <name> <orm|bri> [flags]
//   <source lines>
//   ---
//   <expected formatted text, or "!error " and the error's debug form>
//
// and is checked three ways: the source formats to the expected text; a copy of the source
// with its blanks between tokens widened formats to it too (for sources whose lines stay well
// inside the width, so that no fit test can change); and the expected text formats to itself.
// Every output must also parse to the source's tree. Flags:
//   unstable   the output formats to something else (the layout follows the source)
//   keep       no widened copy (the case measures its own source)
//   drops      the source holds a comment that the layout leaves out
//   blank      the output is white space only, which does not lex
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "format/format.h"
#include "syntax/lexer.h"
#include "tree_dump.h"

namespace tarn::format {
namespace {

struct GoldenCase {
  std::string file;
  int line = 0;
  std::string name;
  bool brisel = false;
  bool unstable = false;
  bool keep = false;
  bool drops = false;
  bool blank = false;
  std::string source;
  std::string expected;
};

std::vector<GoldenCase> read_cases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<GoldenCase> cases;
  std::string line;
  int number = 0;
  bool in_expected = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("### ")) {
      GoldenCase c;
      c.file = path.filename().string();
      c.line = number;
      std::istringstream words(line.substr(4));
      std::string word;
      words >> c.name >> word;
      c.brisel = word == "bri";
      while (words >> word) {
        if (word == "unstable") c.unstable = true;
        if (word == "keep") c.keep = true;
        if (word == "drops") c.drops = true;
        if (word == "blank") c.blank = true;
      }
      cases.push_back(c);
      in_expected = false;
      continue;
    }
    if (cases.empty()) continue;
    if (line == "---" && !in_expected) {
      in_expected = true;
      continue;
    }
    (in_expected ? cases.back().expected : cases.back().source) += line + "\n";
  }
  // Cases are written with one line break after the expected text; a case whose source
  // must not end with a line break says so with a final "\" line.
  for (GoldenCase& c : cases) {
    if (c.source.ends_with("\\\n")) c.source.resize(c.source.size() - 2);
    // The blank line that ends a case.
    if (c.expected.ends_with("\n\n")) c.expected.pop_back();
  }
  return cases;
}

std::string run(std::string_view source, bool brisel) {
  FormatResult result = format_parsed(syntax::parse_file(
      brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, std::string(source)));
  if (const auto* error = std::get_if<FormatError>(&result)) {
    return "!error " + format_error_debug(*error) + "\n";
  }
  return std::get<std::string>(result);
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

std::string dump(std::string_view text, bool brisel) {
  return testing::dump_tree(syntax::parse_file(
      brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, std::string(text)));
}

TEST(FormatGolden, EveryCase) {
  const std::filesystem::path dir = TARN_TEST_DATA;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    for (const GoldenCase& c : read_cases(path)) {
      SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.name);
      const std::string actual = run(c.source, c.brisel);
      EXPECT_EQ(actual, c.expected);
      if (c.expected.starts_with("!error") || c.blank) continue;

      const syntax::ParsedFile parsed = syntax::parse_file(
          c.brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, c.source);
      EXPECT_EQ(dump(actual, c.brisel), testing::dump_tree(parsed)) << "the program changed";
      EXPECT_EQ(find_dropped_comment(parsed, actual).has_value(), c.drops);
      std::optional<DroppedComment> reported;
      (void)format_parsed(parsed, &reported);
      EXPECT_EQ(reported.has_value(), c.drops) << "the printer's record of dropped comments";

      if (!c.keep && longest_line(c.source) <= 60) {
        const std::string wide = widened(c.source);
        EXPECT_EQ(run(wide, c.brisel), c.expected) << "widened source:\n" << wide;
      }
      if (!c.unstable) {
        EXPECT_EQ(run(c.expected, c.brisel), c.expected) << "not stable";
      }
    }
  }
}

}  // namespace
}  // namespace tarn::format

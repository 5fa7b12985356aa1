// Error texts of cut-off sources: every token-end prefix of three realistic files, in the
// file's own syntax. These texts list every pattern that any alternative expected at the
// furthest token, so they show at once when a rule is skipped or tried in another order, when
// a memo replay differs from a run, or when a failure is recorded at the wrong token.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/golden.h"
#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace tarn::syntax {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string parse_prefix(const std::string& source, bool ormel, ParseOptions options) {
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  if (!lexed.tokens) return "lexing failed\n";
  remove_comments(*lexed.tokens);
  ParseOutput out = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, source.size(), options)
                          : parse_program(BriselGrammar{}, *lexed.tokens, source.size(), options);
  std::string shown;
  for (const ParseError& e : out.errors) {
    shown += std::to_string(e.span.start) + ".." + std::to_string(e.span.end) + " " +
             parse_error_display(e) + "\n";
  }
  if (out.program) shown += "program\n";
  return shown;
}

// Each case names a sample file and how many of its bytes the prefix keeps.
TEST(PrefixErrors, EveryCutOfTheSampleFiles) {
  std::map<std::string, std::string> files;
  golden::check_golden(TARN_TEST_DATA "/prefix_errors.txt", [&](const golden::Case& c) {
    std::istringstream fields(c.name);
    std::string file;
    size_t bytes = 0;
    fields >> file >> bytes;
    std::string& text = files[file];
    if (text.empty()) text = read_file(TARN_TEST_DATA "/prefix/" + file);
    EXPECT_LE(bytes, text.size()) << file;
    const bool ormel = file.ends_with(".orm");
    const std::string source = text.substr(0, std::min(bytes, text.size()));
    const std::string shown = parse_prefix(source, ormel, ParseOptions{.memoize = true});
    EXPECT_EQ(parse_prefix(source, ormel, ParseOptions{.memoize = false}), shown) << "memo off";
    return std::vector<golden::Section>{{"", shown}};
  });
}

}  // namespace
}  // namespace tarn::syntax

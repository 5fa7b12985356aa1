// Error texts of cut-off sources: every token-end prefix of three realistic files, in the
// file's own syntax. These texts list every pattern that any alternative expected at the
// furthest token, so they show at once when a rule is skipped or tried in another order, when
// a memo replay differs from a run, or when a failure is recorded at the wrong token.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace tarn::syntax {
namespace {

struct Cut {
  std::string file;
  size_t bytes = 0;
  std::string expected;  // error lines, then "program" when one came out
};

std::vector<Cut> read_cuts() {
  std::ifstream in(TARN_TEST_DATA "/prefix_errors.txt");
  std::vector<Cut> cuts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("=== ", 0) == 0) {
      std::istringstream fields(line.substr(4));
      Cut cut;
      fields >> cut.file >> cut.bytes;
      cuts.push_back(cut);
    } else if (!cuts.empty()) {
      cuts.back().expected += line + "\n";
    }
  }
  return cuts;
}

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

TEST(PrefixErrors, EveryCutOfTheSampleFiles) {
  std::vector<Cut> cuts = read_cuts();
  ASSERT_FALSE(cuts.empty());
  std::map<std::string, std::string> files;
  for (const Cut& cut : cuts) {
    std::string& text = files[cut.file];
    if (text.empty()) text = read_file(TARN_TEST_DATA "/prefix/" + cut.file);
    ASSERT_LE(cut.bytes, text.size()) << cut.file;
    const bool ormel = cut.file.ends_with(".orm");
    const std::string source = text.substr(0, cut.bytes);
    for (bool memoize : {true, false}) {
      EXPECT_EQ(parse_prefix(source, ormel, ParseOptions{.memoize = memoize}), cut.expected)
          << cut.file << " cut at " << cut.bytes << (memoize ? "" : " (memo off)") << "\n"
          << source;
    }
  }
}

}  // namespace
}  // namespace tarn::syntax

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/parser.h"

namespace tarn::syntax {
namespace {

// A list described by a pattern: 'c' a comment, any other letter an identifier of that name;
// token i spans [i, i + 1) so that moved tokens show where they came from.
TokenList tokens_of(const std::string& pattern, std::vector<std::string>& texts) {
  texts.clear();
  texts.reserve(pattern.size());
  TokenList tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    texts.push_back(std::string(1, pattern[i]));
    const TokenKind kind = pattern[i] == 'c' ? TokenKind::Comment : TokenKind::Id;
    tokens.push_back(SpannedToken{Token{kind, 0, texts.back()},
                                  Span{static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)}});
  }
  return tokens;
}

TEST(RemoveComments, KeepsTheOtherTokensInOrderWithTheirSpans) {
  const char* cases[] = {"", "c", "ccc", "a", "abd", "cab", "abc", "acb", "accb", "cacbc",
                         "ccabccdecc", "abcccccccd"};
  for (const char* pattern : cases) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> texts;
    TokenList tokens = tokens_of(pattern, texts);
    remove_comments(tokens);
    std::string kept;
    std::vector<uint32_t> starts;
    for (const SpannedToken& t : tokens) {
      EXPECT_EQ(t.token.kind, TokenKind::Id);
      kept += t.token.text();
      EXPECT_EQ(t.span.end, t.span.start + 1);
      starts.push_back(t.span.start);
    }
    std::string expected;
    std::vector<uint32_t> expected_starts;
    for (size_t i = 0; pattern[i] != '\0'; ++i) {
      if (pattern[i] == 'c') continue;
      expected += pattern[i];
      expected_starts.push_back(static_cast<uint32_t>(i));
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(starts, expected_starts);
  }
}

}  // namespace
}  // namespace tarn::syntax

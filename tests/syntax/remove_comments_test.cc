#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace tarn::syntax {
namespace {

// A list over the text `pattern`: 'c' a comment, any other letter an identifier of that
// name; token i spans [i, i + 1) so that moved tokens show where they came from.
TokenList tokens_of(const std::string& pattern) {
  TokenList tokens(pattern);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const TokenKind kind = pattern[i] == 'c' ? TokenKind::Comment : TokenKind::Id;
    tokens.items().push_back({Span{static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)}, kind});
  }
  return tokens;
}

// The comments, when asked for, come out in order with their spans, after what the list
// already held.
TEST(RemoveComments, KeepsTheOtherTokensInOrderWithTheirSpans) {
  const char* cases[] = {"", "c", "ccc", "a", "abd", "cab", "abc", "acb", "accb", "cacbc",
                         "ccabccdecc", "abcccccccd"};
  for (const char* pattern : cases) {
    for (bool collect : {false, true}) {
      SCOPED_TRACE(std::string(pattern) + (collect ? " (comments kept aside)" : ""));
      const std::string text = pattern;
      TokenList tokens = tokens_of(text);
      const std::string one_comment = "c";
      TokenList comments = tokens_of(one_comment);
      remove_comments(tokens, collect ? &comments : nullptr);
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
      std::vector<uint32_t> comment_starts{0};  // the one the list held before
      for (size_t i = 0; pattern[i] != '\0'; ++i) {
        if (pattern[i] == 'c') {
          if (collect) comment_starts.push_back(static_cast<uint32_t>(i));
          continue;
        }
        expected += pattern[i];
        expected_starts.push_back(static_cast<uint32_t>(i));
      }
      EXPECT_EQ(kept, expected);
      EXPECT_EQ(starts, expected_starts);
      std::vector<uint32_t> aside;
      for (const LexedToken& c : comments.items()) {
        EXPECT_EQ(c.kind, TokenKind::Comment);
        EXPECT_EQ(c.span.end, c.span.start + 1);
        aside.push_back(c.span.start);
      }
      EXPECT_EQ(aside, comment_starts);
    }
  }
}

}  // namespace
}  // namespace tarn::syntax

namespace tarn::syntax {
namespace {

std::string show(const LexResult& result) {
  std::string out;
  for (const ParseError& error : result.errors) {
    out += "error " + std::to_string(error.span.start) + ".." + std::to_string(error.span.end) +
           " " + parse_error_display(error) + "\n";
  }
  if (!result.tokens) return out + "no tokens\n";
  for (const SpannedToken& t : *result.tokens) {
    out += token_display(t.token) + " " + std::to_string(t.span.start) + ".." +
           std::to_string(t.span.end) + "\n";
  }
  return out;
}

// Lexing without comments gives what lexing and then removing them gives, on the fast path and
// on the one that recovers from errors alike.
TEST(LexWithoutComments, SameAsLexingThenRemoving) {
  const char* cases[] = {
      "",
      "   \n\t",
      "// only a comment",
      "// only a comment\n",
      "/* only a block */",
      "  /* a */ /* b */  ",
      "x // trailing",
      "x /* a */ y /* b */ z",
      "/* never closed",
      "a: 1; // one\nb: 2 /* two */;\n// last",
      "\"text // not a comment\" /* but this */",
      "1 /2 / 3",
      "x: \u00a7 // after an unlexable character",
      "/* a */ \u00a7 y /* b */",
      "`a`b /* c */ 2024.01.15",
  };
  for (const char* source : cases) {
    SCOPED_TRACE(source);
    TokenLexer lexer = build_token_lexer();
    LexResult with = lex_source(lexer, source);
    if (with.tokens) remove_comments(*with.tokens);
    TokenLexer other = build_token_lexer();
    EXPECT_EQ(show(lex_source_without_comments(other, source)), show(with));
  }
}

}  // namespace
}  // namespace tarn::syntax

/*
 * Tests how tokens print, compare and expose their text. Tokens are built three ways: with a text
 * payload, as one punctuation character, or with a kind alone. Display writes most kinds' text
 * unchanged between quotes, and equality weighs kind and payload only.
 */
#include "syntax/token.h"

#include <gtest/gtest.h>

namespace tarn::syntax {
namespace {

Token text_token(TokenKind kind, std::string_view text) { return Token(kind, 0, text); }
// The cast narrows the code point to a char, so only single-byte characters such as '(' keep their
// value.
Token punc(char32_t c) {
  Token t;
  t.kind = TokenKind::Punc;
  t.punc = static_cast<char>(c);
  return t;
}
Token bare(TokenKind kind) {
  Token t;
  t.kind = kind;
  return t;
}

TEST(TokenDisplay, TextIsWrittenUnchanged) {
  EXPECT_EQ(token_display(text_token(TokenKind::Str, "")), "Str''");
  EXPECT_EQ(token_display(text_token(TokenKind::Str, "a\\nb")), "Str'a\\nb'");
  EXPECT_EQ(token_display(text_token(TokenKind::Int, "1 2\n3")), "Int'1 2\n3'");
  EXPECT_EQ(token_display(punc(U'(')), "Punc'('");
  // A comment token shows only its kind and drops its text.
  EXPECT_EQ(token_display(text_token(TokenKind::Comment, "// hidden\n")), "Comment");
  EXPECT_EQ(token_display(bare(TokenKind::Fn)), "Fn");
  EXPECT_EQ(token_display(bare(TokenKind::Limit)), "Limit");
  EXPECT_EQ(token_display(bare(TokenKind::DelayedArg)), "DelayedArg");
  // The full display is wrapped in one more pair of quotes, and an absent token reads as end of
  // input.
  EXPECT_EQ(found_token_display(text_token(TokenKind::Int, "42")), "'Int'42''");
  EXPECT_EQ(found_token_display(std::nullopt), "end of input");
}

TEST(TokenEquality, VariantAndPayloadButNotOtherFields) {
  EXPECT_NE(punc(U'('), punc(U')'));
  EXPECT_NE(text_token(TokenKind::Bool, "true"), text_token(TokenKind::Bool, "1b"));
  EXPECT_EQ(text_token(TokenKind::Op, "mod"), text_token(TokenKind::Op, "mod"));
  EXPECT_NE(text_token(TokenKind::Op, "mod"), text_token(TokenKind::Id, "mod"));
  // Two block comments are the same token; only their spans tell them apart.
  EXPECT_EQ(text_token(TokenKind::Comment, "/*"), text_token(TokenKind::Comment, "/*"));
  // Select carries no text payload, so text given to the constructor plays no part in equality.
  EXPECT_EQ(Token(TokenKind::Select, 0, "left over"), bare(TokenKind::Select));
}

TEST(TokenText, OnlyTextCarryingKinds) {
  EXPECT_EQ(token_text(text_token(TokenKind::Id, "abc")), "abc");
  EXPECT_EQ(token_text(punc(U';')), std::nullopt);
  EXPECT_EQ(token_text(bare(TokenKind::If)), std::nullopt);
}

}  // namespace
}  // namespace tarn::syntax

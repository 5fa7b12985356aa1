// The lexer shared by both syntaxes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "syntax/parse_error.h"
#include "syntax/token.h"

namespace tarn::syntax {

// A lexer for both syntaxes; build a fresh one per text.
struct TokenLexer {};

TokenLexer build_token_lexer();

struct LexResult {
  std::vector<ParseError> errors;   // in source order
  std::optional<TokenList> tokens;  // absent when lexing failed as a whole; comments included
};

// Token texts are views into `source`, which must outlive the result. A source longer than
// kMaxSourceBytes gives one error and no tokens.
LexResult lex_source(TokenLexer& lexer, std::string_view source);

// The same with the comments left out of the list, as `remove_comments` would leave it, for
// callers that only parse.
LexResult lex_source_without_comments(TokenLexer& lexer, std::string_view source);
LexResult lex_source(TokenLexer& lexer, std::string_view source, bool keep_comments);

// Drops every Comment token in place; the others keep their order. With `comments`, the
// dropped tokens are appended to it, in order.
void remove_comments(TokenList& tokens, TokenList* comments = nullptr);

}  // namespace tarn::syntax

// Tokens and source spans, shared by the lexer, both grammars, the printer and the reports.
//
// A token's text is a view into the source text, which must outlive the token list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::syntax {

// Declaration order is the tag order; kinds up to Comment carry text, Punc one character.
enum class TokenKind : uint8_t {
  Null, Bool, Hex, Timestamp, Datetime, Duration, Date, Time, Int, Float,
  Symbol, Str, Column, Op, Id, Comment, Punc,
  DelayedArg, Nil, Fn, If, Else, While, Try, Catch, Return, Raise,
  Select, Update, Delete, By, From, Where, Limit,
};

inline constexpr bool carries_text(TokenKind kind) { return kind <= TokenKind::Comment; }

// A half-open byte range [start, end) of the UTF-8 source. Rules that consume no token
// may produce start > end.
struct Span {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Token {
  TokenKind kind = TokenKind::Nil;
  char32_t punc = 0;      // Punc only
  std::string_view text;  // kinds that carry text only

  friend bool operator==(const Token& a, const Token& b) {
    if (a.kind != b.kind) return false;
    if (carries_text(a.kind)) return a.text == b.text;
    if (a.kind == TokenKind::Punc) return a.punc == b.punc;
    return true;
  }
};

struct SpannedToken {
  Token token;
  Span span;
};

using TokenList = std::vector<SpannedToken>;

// The token's text for kinds that carry one, else nothing.
std::optional<std::string_view> token_text(const Token& token);

// "Int'42'", "Punc'('", "Comment", "Fn", ...
std::string token_display(const Token& token);

// "end of input" when absent, else the display form between single quotes.
std::string found_token_display(const std::optional<Token>& token);

}  // namespace tarn::syntax

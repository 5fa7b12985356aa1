// Tokens and source spans, shared by the lexer, both grammars, the printer and the reports.
//
// A token's text is a view into the source text, which must outlive the token list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The longest source text whose positions a Span holds; longer texts are refused before
// lexing.
inline constexpr size_t kMaxSourceBytes = UINT32_MAX;

// Sixteen bytes, as token lists are large: the text as pointer and length, the kind, and the
// character of a Punc token (one of "()[]{};,").
struct Token {
 private:
  const char* text_ = nullptr;
  uint32_t size_ = 0;

 public:
  TokenKind kind = TokenKind::Nil;
  char punc = 0;  // Punc only

  constexpr Token() = default;
  constexpr Token(TokenKind kind, char32_t punc, std::string_view text)
      : text_(text.data()), size_(static_cast<uint32_t>(text.size())), kind(kind),
        punc(static_cast<char>(punc)) {}

  // The text, for kinds that carry one (empty for the others).
  constexpr std::string_view text() const { return {text_, size_}; }
  constexpr void set_text(std::string_view text) {
    text_ = text.data();
    size_ = static_cast<uint32_t>(text.size());
  }

  [[gnu::always_inline]] friend bool operator==(const Token& a, const Token& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == TokenKind::Punc) return a.punc == b.punc;
    if (!carries_text(a.kind)) return true;
    // Texts are short: most differ in length or in the first byte.
    if (a.size_ != b.size_) return false;
    if (a.size_ == 0) return true;
    if (a.text_[0] != b.text_[0]) return false;
    return std::memcmp(a.text_ + 1, b.text_ + 1, a.size_ - 1) == 0;
  }
};

struct SpannedToken {
  Token token;
  Span span;
};
static_assert(sizeof(Token) == 16 && sizeof(SpannedToken) == 24, "token lists are large");

using TokenList = std::vector<SpannedToken>;

// The token's text for kinds that carry one, else nothing.
std::optional<std::string_view> token_text(const Token& token);

// "Int'42'", "Punc'('", "Comment", "Fn", ...
std::string token_display(const Token& token);

// "end of input" when absent, else the display form between single quotes.
std::string found_token_display(const std::optional<Token>& token);

}  // namespace tarn::syntax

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

// A token with its span, as a value: what reading a token list gives, and what a tree keeps
// for a token the source leaves out.
struct SpannedToken {
  Token token;
  Span span;
};

// What a token list holds per token: twelve bytes, as lists are large (about one token per
// four source bytes). The text is not stored: it is a fixed part of the span in the source
// (see `lexed_text`).
struct LexedToken {
  Span span;
  TokenKind kind = TokenKind::Nil;
  char punc = 0;  // Punc only
};
static_assert(sizeof(Token) == 16 && sizeof(LexedToken) == 12, "token lists are large");

// The text a token of `kind` spanning `span` carries: the span without the quotes of a
// string or column, the opening "/*" of a block comment, else the whole span; empty for kinds
// without text.
inline std::string_view lexed_text(std::string_view source, const LexedToken& t) {
  const char* at = source.data() + t.span.start;
  const size_t size = t.span.end - t.span.start;
  switch (t.kind) {
    case TokenKind::Str:
    case TokenKind::Column: return {at + 1, size - 2};
    case TokenKind::Comment: return {at, at[1] == '*' ? 2 : size};
    default: return carries_text(t.kind) ? std::string_view(at, size) : std::string_view();
  }
}

inline Token lexed_token(std::string_view source, const LexedToken& t) {
  return Token(t.kind, static_cast<unsigned char>(t.punc), lexed_text(source, t));
}

// The tokens of one source text, in source order. Reading gives values (`list[i].token`,
// `list[i].span`, range-for); the texts are views into the source, which must outlive the
// list and everything read from it.
class TokenList {
 public:
  TokenList() = default;
  explicit TokenList(std::string_view source) : source_(source) {}

  std::string_view source() const { return source_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  Token token(size_t i) const { return lexed_token(source_, items_[i]); }
  SpannedToken operator[](size_t i) const { return {token(i), items_[i].span}; }

  // The stored tokens, for the lexer and for readers that need only kinds and spans.
  const std::vector<LexedToken>& items() const { return items_; }
  std::vector<LexedToken>& items() { return items_; }

  class const_iterator {
   public:
    using value_type = SpannedToken;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TokenList* list, size_t i) : list_(list), i_(i) {}
    SpannedToken operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const TokenList* list_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, items_.size()}; }

 private:
  std::string_view source_;
  std::vector<LexedToken> items_;
};

// The token's text for kinds that carry one, else nothing.
std::optional<std::string_view> token_text(const Token& token);

// "Int'42'", "Punc'('", "Comment", "Fn", ...
std::string token_display(const Token& token);

// "end of input" when absent, else the display form between single quotes.
std::string found_token_display(const std::optional<Token>& token);

}  // namespace tarn::syntax

/*
 * Renders tokens as text for reports. kNames, indexed by a TokenKind's value, gives each kind's
 * name. token_display adds the quoted text or Punc character to that name, and found_token_display
 * quotes the result again or names the end of input.
 */
#include "syntax/token.h"

#include <array>

#include "support/utf8.h"

namespace tarn::syntax {
namespace {

// One name per TokenKind, in declaration order, so casting a kind to size_t picks its own name; a
// new kind needs its name here at the same position.
constexpr std::array<std::string_view, 34> kNames = {
    "Null",   "Bool",   "Hex",    "Timestamp", "Datetime", "Duration", "Date",  "Time",  "Int",
    "Float",  "Symbol", "Str",    "Column",    "Op",       "Id",       "Comment", "Punc", "DelayedArg",
    "Nil",    "Fn",     "If",     "Else",      "While",    "Try",      "Catch", "Return", "Raise",
    "Select", "Update", "Delete", "By",        "From",     "Where",    "Limit",
};

}  // namespace

std::optional<std::string_view> token_text(const Token& token) {
  if (carries_text(token.kind)) return token.text();
  return std::nullopt;
}

std::string token_display(const Token& token) {
  std::string out(kNames[static_cast<size_t>(token.kind)]);
  // Comments carry text but are shown by their kind name alone.
  if (token.kind == TokenKind::Comment) return out;
  if (carries_text(token.kind)) {
    out += '\'';
    out += token.text();
    out += '\'';
  } else if (token.kind == TokenKind::Punc) {
    out += '\'';
    append_utf8(out, static_cast<unsigned char>(token.punc));
    out += '\'';
  }
  return out;
}

std::string found_token_display(const std::optional<Token>& token) {
  if (!token) return "end of input";
  return "'" + token_display(*token) + "'";
}

}  // namespace tarn::syntax

#include "syntax/token.h"

#include <array>

namespace tarn::syntax {
namespace {

constexpr std::array<std::string_view, 34> kNames = {
    "Null",   "Bool",   "Hex",    "Timestamp", "Datetime", "Duration", "Date",  "Time",  "Int",
    "Float",  "Symbol", "Str",    "Column",    "Op",       "Id",       "Comment", "Punc", "DelayedArg",
    "Nil",    "Fn",     "If",     "Else",      "While",    "Try",      "Catch", "Return", "Raise",
    "Select", "Update", "Delete", "By",        "From",     "Where",    "Limit",
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::string_view> token_text(const Token& token) {
  if (carries_text(token.kind)) return token.text;
  return std::nullopt;
}

std::string token_display(const Token& token) {
  std::string out(kNames[static_cast<size_t>(token.kind)]);
  if (token.kind == TokenKind::Comment) return out;
  if (carries_text(token.kind)) {
    out += '\'';
    out += token.text;
    out += '\'';
  } else if (token.kind == TokenKind::Punc) {
    out += '\'';
    append_utf8(out, token.punc);
    out += '\'';
  }
  return out;
}

std::string found_token_display(const std::optional<Token>& token) {
  if (!token) return "end of input";
  return "'" + token_display(*token) + "'";
}

}  // namespace tarn::syntax

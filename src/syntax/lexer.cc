#include "syntax/lexer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "syntax/lex_internal.h"
#include "syntax/lex_scan.h"

namespace tarn::syntax {
namespace lex {

Decoded decode_char(std::string_view text, size_t p) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char c = s[p];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return p + i < n && (s[p + i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (s[p + 1] & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t code = ((c & 0x0F) << 12) | ((s[p + 1] & 0x3F) << 6) | (s[p + 2] & 0x3F);
    if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) return {code, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t code = ((c & 0x07) << 18) | ((s[p + 1] & 0x3F) << 12) | ((s[p + 2] & 0x3F) << 6) | (s[p + 3] & 0x3F);
    if (code >= 0x10000 && code <= 0x10FFFF) return {code, 4};
  }
  return {0xFFFD, 1};
}

}  // namespace lex

namespace {

using lex::kNone;
using lex::Scanner;
using lex::Start;

struct Word {
  std::string_view text;
  TokenKind kind;
};

// Keywords first, then the built-in functions written between their operands.
constexpr std::array<Word, 77> kWords = {{
    {"function", TokenKind::Fn},   {"if", TokenKind::If},         {"else", TokenKind::Else},
    {"while", TokenKind::While},   {"try", TokenKind::Try},       {"catch", TokenKind::Catch},
    {"return", TokenKind::Return}, {"raise", TokenKind::Raise},   {"true", TokenKind::Bool},
    {"false", TokenKind::Bool},    {"select", TokenKind::Select}, {"update", TokenKind::Update},
    {"delete", TokenKind::Delete}, {"by", TokenKind::By},         {"from", TokenKind::From},
    {"where", TokenKind::Where},   {"limit", TokenKind::Limit},   {"as", TokenKind::Op},
    {"bottom", TokenKind::Op},     {"corr", TokenKind::Op},       {"cov0", TokenKind::Op},
    {"cov1", TokenKind::Op},       {"cross", TokenKind::Op},      {"differ", TokenKind::Op},
    {"div", TokenKind::Op},        {"each", TokenKind::Op},       {"emean", TokenKind::Op},
    {"equal", TokenKind::Op},      {"estd", TokenKind::Op},       {"evar", TokenKind::Op},
    {"explode", TokenKind::Op},    {"extend", TokenKind::Op},     {"fby", TokenKind::Op},
    {"gather", TokenKind::Op},     {"hstack", TokenKind::Op},     {"in", TokenKind::Op},
    {"intersect", TokenKind::Op},  {"join", TokenKind::Op},       {"like", TokenKind::Op},
    {"log", TokenKind::Op},        {"matches", TokenKind::Op},    {"mmax", TokenKind::Op},
    {"mmean", TokenKind::Op},      {"mmedian", TokenKind::Op},    {"mmin", TokenKind::Op},
    {"mod", TokenKind::Op},        {"mskew", TokenKind::Op},      {"mstd0", TokenKind::Op},
    {"mstd1", TokenKind::Op},      {"msum", TokenKind::Op},       {"mvar0", TokenKind::Op},
    {"mvar1", TokenKind::Op},      {"pad", TokenKind::Op},        {"parallel", TokenKind::Op},
    {"pow", TokenKind::Op},        {"quantile", TokenKind::Op},   {"reshape", TokenKind::Op},
    {"rotate", TokenKind::Op},     {"round", TokenKind::Op},      {"set", TokenKind::Op},
    {"shift", TokenKind::Op},      {"split", TokenKind::Op},      {"ss", TokenKind::Op},
    {"ssr", TokenKind::Op},        {"sub", TokenKind::Op},        {"top", TokenKind::Op},
    {"union", TokenKind::Op},      {"upsert", TokenKind::Op},     {"vstack", TokenKind::Op},
    {"within", TokenKind::Op},     {"wmean", TokenKind::Op},      {"wsum", TokenKind::Op},
    {"xasc", TokenKind::Op},       {"xbar", TokenKind::Op},       {"xdesc", TokenKind::Op},
    {"xrename", TokenKind::Op},    {"xreorder", TokenKind::Op},
}};

// An open-addressed table over the words; most identifiers are rejected by one probe.
struct WordTable {
  static constexpr size_t kSize = 256;
  std::array<uint8_t, kSize> slots{};  // word index + 1; 0 is empty

  static constexpr size_t hash(std::string_view w) {
    return (static_cast<unsigned char>(w[0]) * 7u + static_cast<unsigned char>(w[w.size() - 1]) * 31u +
            static_cast<unsigned char>(w[w.size() / 2]) * 3u + w.size() * 101u) %
           kSize;
  }
  constexpr WordTable() {
    for (size_t i = 0; i < kWords.size(); ++i) {
      size_t h = hash(kWords[i].text);
      while (slots[h] != 0) h = (h + 1) % kSize;
      slots[h] = static_cast<uint8_t>(i + 1);
    }
  }
};
constexpr WordTable kWordTable{};

// The first eight bytes of a word as one little-endian number, with the bytes past its end
// zero; the ninth byte is compared on its own.
constexpr uint64_t word_prefix(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  return v;
}

struct WordKeys {
  std::array<uint64_t, kWords.size()> prefix{};
  constexpr WordKeys() {
    for (size_t i = 0; i < kWords.size(); ++i) prefix[i] = word_prefix(kWords[i].text);
  }
};
constexpr WordKeys kWordKeys{};

// `avail` is how many bytes may be read from `word.data()`: with eight or more the prefix is
// read in one load.
inline TokenKind word_kind(std::string_view word, size_t avail) {
  size_t len = word.size();
  if (len < 2 || len > 9) return TokenKind::Id;
  uint64_t prefix;
  if (avail >= 8) {
    std::memcpy(&prefix, word.data(), 8);
    if constexpr (std::endian::native == std::endian::little) {
      if (len < 8) prefix &= (uint64_t{1} << (8 * len)) - 1;
    } else {
      prefix = word_prefix(word);
    }
  } else {
    prefix = word_prefix(word);
  }
  for (size_t h = WordTable::hash(word);; h = (h + 1) % WordTable::kSize) {
    uint8_t slot = kWordTable.slots[h];
    if (slot == 0) return TokenKind::Id;
    const Word& w = kWords[slot - 1];
    if (kWordKeys.prefix[slot - 1] == prefix && w.text.size() == len && (len < 9 || w.text[8] == word[8])) {
      return w.kind;
    }
  }
}

// One token attempt at a token start (white space already skipped): the token's kind and its
// end, or false. `Recording` tries every rule in order so that each contributes what it
// expected; the fast pass tries only the rules that can start with the first character,
// which gives the same tokens.
template <bool Recording, typename Rec>
bool attempt_at(Scanner<Rec>& sc, size_t s, TokenKind& kind, size_t& e) {
  using S = Scanner<Rec>;
  using Rule = bool (S::*)(size_t, size_t&);
  struct Entry {
    Rule rule;
    TokenKind kind;
  };
  static constexpr Entry kRules[23] = {
      {&S::line_comment, TokenKind::Comment},
      {&S::block_comment, TokenKind::Comment},
      {&S::suffixed_float, TokenKind::Float},
      {&S::suffixed_int, TokenKind::Int},
      {&S::null_led_float_vector, TokenKind::Float},
      {&S::null_led_int_vector, TokenKind::Int},
      {&S::nulls, TokenKind::Null},
      {&S::hex_literal, TokenKind::Hex},
      {&S::binary_bool, TokenKind::Bool},
      {&S::duration_vector, TokenKind::Duration},
      {&S::timestamp_vector, TokenKind::Timestamp},
      {&S::datetime_vector, TokenKind::Datetime},
      {&S::date_vector, TokenKind::Date},
      {&S::time_vector, TokenKind::Time},
      {&S::float_vector, TokenKind::Float},
      {&S::int_led_float_vector, TokenKind::Float},
      {&S::int_vector, TokenKind::Int},
      {&S::symbol_literal, TokenKind::Symbol},
      {&S::string_literal, TokenKind::Str},
      {&S::column_literal, TokenKind::Column},
      {&S::dot_path, TokenKind::Id},
      {&S::dotted_path, TokenKind::Id},
      {&S::operator_run, TokenKind::Op},
  };
  auto try_rules = [&](size_t first, size_t last) {
    for (size_t i = first; i <= last; ++i) {
      if ((sc.*kRules[i].rule)(s, e)) {
        kind = kRules[i].kind;
        return true;
      }
    }
    return false;
  };
  auto try_rule = [&](size_t i) { return try_rules(i, i); };
  auto punctuation = [&] {
    int c = sc.at(s);
    if (c >= 0 && lex::kStart.cls[c] == Start::Punc) {
      kind = TokenKind::Punc;
      e = s + 1;
      return true;
    }
    for (char p : lex::kPuncChars) sc.rec.fail(s, static_cast<unsigned char>(p));
    return false;
  };
  auto word = [&] {
    size_t q = s;
    if (!sc.identifier(q)) return false;
    kind = TokenKind::Id;  // refined by the caller, which holds the text
    e = q;
    return true;
  };

  if constexpr (Recording) {
    return try_rules(0, 22) || punctuation() || word();
  } else {
    int c = sc.at(s);
    switch (lex::kStart.cls[c]) {
      case Start::Digit: {
        // Rules that cannot match are passed over, judged by the digit run at the start and
        // what follows it; the rest are tried in order as usual.
        size_t run_end = sc.decimal_end(s);
        int after = sc.at(run_end);
        bool zero_led = c == '0';
        int second = sc.at(s + 1);
        if (try_rules(2, 3)) return true;
        if (zero_led && second == 'n' && try_rules(4, 6)) return true;
        if (zero_led && second == 'x' && try_rule(7)) return true;
        if (after == 'b' && try_rule(8)) return true;
        if ((after == 'D' || (zero_led && second == 'D')) && try_rule(9)) return true;
        if (after == '.' && run_end - s >= 4 && try_rules(10, 12)) return true;
        if (after == ':' && run_end - s == 2 && try_rule(13)) return true;
        return try_rules(14, 16);
      }
      case Start::Minus:
        // Every number rule needs a digit right after the minus.
        if (!lex::is_digit(sc.at(s + 1))) return try_rule(22);
        return try_rule(2) || try_rule(3) || try_rule(9) || try_rules(14, 16) || try_rule(22);
      case Start::Slash: return try_rules(0, 1) || try_rule(22);
      case Start::Dot: return try_rule(20) || try_rule(22);
      case Start::Letter: return try_rule(21) || word();
      case Start::Underscore: return try_rule(21) || try_rule(22);
      case Start::Op: return try_rule(22);
      case Start::Backquote: return try_rule(17);
      case Start::DoubleQuote: return try_rule(18);
      case Start::SingleQuote: return try_rule(19);
      case Start::Punc: return punctuation();
      default: return false;
    }
  }
}

// The token an attempt found; an identifier becomes a keyword or infix word by its text.
inline LexedToken make_token(std::string_view source, TokenKind kind, size_t s, size_t e) {
  LexedToken out;
  out.span = {static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
  out.kind = kind;
  if (kind == TokenKind::Punc) out.punc = source[s];
  if (kind == TokenKind::Id) out.kind = word_kind(source.substr(s, e - s), source.size() - s);
  return out;
}

// Whether a number ending at `end` is complete: no rule that continues a number (a fraction,
// an exponent, a suffix, a temporal part, a further vector item) can go on from there.
inline bool number_ends(const unsigned char* s, size_t n, size_t end) {
  if (end >= n) return true;
  switch (s[end]) {
    case '.': case 'e': case 'E': case 'f': case 'h': case 'i': case 'u': case 'b': case 'D': case 'T': case ':':
      return false;
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      return end + 1 >= n || !(lex::is_digit(s[end + 1]) || s[end + 1] == '-');
    default: return s[end] < 0x80;
  }
}

// A plain integer followed by a character that no longer rule can continue with: the rules
// before the integer rule all fail on it, so the integer rule's result is known at once. A
// lone zero must not be followed by a letter ("0n", "0w", "0x" and the like).
inline bool plain_integer(const unsigned char* s, size_t n, size_t start, size_t end) {
  if (s[start] == '0' && (end != start + 1 || (end < n && lex::is_ident_char(s[end])))) return false;
  return number_ends(s, n, end);
}

// A plain decimal fraction "12.5" that ends there. `run_end` is the end of the leading digits
// and `end` that of the fraction's. With four or more leading digits a date might start, and
// a leading zero takes no further digit before the point.
inline bool plain_decimal(const unsigned char* s, size_t n, size_t start, size_t run_end, size_t end) {
  if (run_end - start >= 4 || (s[start] == '0' && run_end != start + 1)) return false;
  if (end == run_end + 1) return false;  // no digit after the point
  return number_ends(s, n, end);
}

inline void emit(std::vector<LexedToken>& tokens, TokenKind kind, size_t s, size_t e) {
  LexedToken& t = tokens.emplace_back();
  t.kind = kind;
  t.span = {static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
}

// Lexes correct text quickly; false as soon as a token attempt fails. The commonest tokens are
// taken here directly; the rest go through the rules that can start with their first byte.
// Without `keep_comments`, comments are lexed but not written to the list. Everything it calls
// is inlined into it: on its own the compiler leaves even the token append out of line.
template <bool keep_comments = true>
[[gnu::flatten]] bool lex_fast(std::string_view source, std::vector<LexedToken>& tokens) {
  size_t comments = 0;
  Scanner<lex::NoRecord> sc(source);
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const char* text = source.data();
  size_t n = source.size();
  size_t pos = sc.skip_whitespace(0);
  while (pos < n) {
    size_t end;
    switch (lex::kStart.cls[s[pos]]) {
      case Start::Letter: {
        end = pos + 1;
        while (end < n && lex::is_ident_char(s[end])) ++end;
        if (end < n && s[end] == '.') goto general;
        emit(tokens, word_kind(std::string_view(text + pos, end - pos), n - pos), pos, end);
        break;
      }
      case Start::Punc: {
        LexedToken& t = tokens.emplace_back();
        t.kind = TokenKind::Punc;
        t.punc = static_cast<char>(s[pos]);
        t.span = {static_cast<uint32_t>(pos), static_cast<uint32_t>(pos + 1)};
        end = pos + 1;
        break;
      }
      case Start::Minus:
        // Every number rule needs a digit right after the minus.
        if (pos + 1 < n && lex::is_digit(s[pos + 1])) goto general;
        [[fallthrough]];
      case Start::Op:
        end = pos + 1;
        while (end < n && lex::is_operator_char(s[end])) ++end;
        emit(tokens, TokenKind::Op, pos, end);
        break;
      case Start::Slash:
        if (pos + 1 < n && (s[pos + 1] == '/' || s[pos + 1] == '*')) goto general;
        end = pos + 1;
        while (end < n && lex::is_operator_char(s[end])) ++end;
        emit(tokens, TokenKind::Op, pos, end);
        break;
      case Start::Digit: {
        size_t run_end = sc.decimal_end(pos);
        if (plain_integer(s, n, pos, run_end)) {
          end = run_end;
          emit(tokens, TokenKind::Int, pos, end);
          break;
        }
        if (run_end < n && s[run_end] == '.') {
          end = run_end + 1;
          while (end < n && lex::is_digit(s[end])) ++end;
          if (plain_decimal(s, n, pos, run_end, end)) {
            emit(tokens, TokenKind::Float, pos, end);
            break;
          }
        }
        goto general;
      }
      default:
      general: {
        TokenKind kind;
        if (!attempt_at<false>(sc, pos, kind, end)) return false;
        if (!keep_comments && kind == TokenKind::Comment) {
          ++comments;
          break;
        }
        tokens.push_back(make_token(source, kind, pos, end));
        break;
      }
    }
    pos = sc.skip_whitespace(end);
  }
  // White space is taken only around tokens: a text of white space alone does not lex.
  return n == 0 || !tokens.empty() || comments > 0;
}

ParseError pending_to_error(std::string_view source, const lex::Recorder& rec) {
  ParseError error;
  size_t p = rec.pos;
  if (p >= source.size()) {
    error.span = {static_cast<uint32_t>(source.size()), static_cast<uint32_t>(source.size())};
  } else {
    lex::Decoded d = lex::decode_char(source, p);
    error.span = {static_cast<uint32_t>(p), static_cast<uint32_t>(p + d.len)};
    error.found.kind = Found::Kind::Char;
    error.found.ch = d.code;
  }
  error.expected.reserve(rec.order.size());
  for (uint8_t item : rec.order) {
    Pattern pattern;
    switch (item) {
      case lex::kDigit: pattern.kind = Pattern::Kind::Label, pattern.text = "digit"; break;
      case lex::kInt: pattern.kind = Pattern::Kind::Label, pattern.text = "int"; break;
      case lex::kIdentifier: pattern.kind = Pattern::Kind::Label, pattern.text = "identifier"; break;
      case lex::kSomethingElse: pattern.kind = Pattern::Kind::SomethingElse; break;
      case lex::kAny: pattern.kind = Pattern::Kind::Any; break;
      case lex::kEndOfInput: pattern.kind = Pattern::Kind::EndOfInput; break;
      default: pattern.kind = Pattern::Kind::Char, pattern.ch = item; break;
    }
    error.expected.push_back(pattern);
  }
  return error;
}

}  // namespace

namespace lex {

LexResult lex_recording(std::string_view source) {
  Scanner<Recorder> sc(source);
  const size_t n = source.size();
  LexResult out;
  TokenList list(source);
  std::vector<LexedToken>& tokens = list.items();

  // One attempt: white space, a token, white space. On failure `start` is where the
  // white space ended.
  auto attempt = [&](size_t p, size_t& start, size_t& next) {
    start = sc.skip_whitespace(p);
    TokenKind kind;
    size_t end;
    if (!attempt_at<true>(sc, start, kind, end)) return false;
    tokens.push_back(make_token(source, kind, start, end));
    next = sc.skip_whitespace(end);
    return true;
  };

  size_t pos = 0;
  for (;;) {
    size_t start, next;
    if (attempt(pos, start, next)) {
      pos = next;
      continue;
    }
    // Skip characters one at a time until a token lexes; the run costs one error, the one
    // pending when the first attempt failed.
    Recorder first_failure = std::move(sc.rec);
    sc.rec = Recorder{};
    bool recovered = false;
    size_t q = pos;
    while (q < n) {
      q += decode_char(source, q).len;
      if (attempt(q, start, next)) {
        out.errors.push_back(pending_to_error(source, first_failure));
        pos = next;
        recovered = true;
        break;
      }
      // Retries from inside the white space just skipped would fail the same way.
      if (start > q) q = start;
      sc.rec = Recorder{};
    }
    if (recovered) continue;
    sc.rec = std::move(first_failure);
    break;
  }
  if (pos < n) {
    sc.rec.fail(pos, kEndOfInput);
    out.errors.push_back(pending_to_error(source, sc.rec));
  } else {
    out.tokens = std::move(list);
  }
  return out;
}

std::optional<TokenList> lex_fast_only(std::string_view source) {
  TokenList tokens(source);
  if (!lex_fast(source, tokens.items())) return std::nullopt;
  return tokens;
}

}  // namespace lex

namespace {

// A large token list is written once from start to end into memory the allocator has just
// mapped, so faulting it in page by page costs as much as the lexing itself. Asking for huge
// pages for the reserved block cuts the faults 512-fold; the advice is only a hint and its
// failure changes nothing.
void prefer_huge_pages(std::vector<LexedToken>& tokens) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  size_t bytes = tokens.capacity() * sizeof(LexedToken);
  if (bytes < 4 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(tokens.data());
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)tokens;
#endif
}

}  // namespace

TokenLexer build_token_lexer() { return {}; }

LexResult lex_source(TokenLexer& lexer, std::string_view source) {
  return lex_source(lexer, source, true);
}

LexResult lex_source_without_comments(TokenLexer& lexer, std::string_view source) {
  return lex_source(lexer, source, false);
}

LexResult lex_source(TokenLexer& /*lexer*/, std::string_view source, bool keep_comments) {
  LexResult result;
  if (source.size() > kMaxSourceBytes) {
    // Spans could not hold its positions.
    ParseError error;
    error.custom = "source text of 4 GiB or more cannot be lexed";
    result.errors.push_back(std::move(error));
    return result;
  }
  TokenList tokens(source);
  // About one token per four bytes in ordinary source, up to one per two in dense source;
  // reserving is cheap, as untouched pages cost nothing, while growing copies every token.
  tokens.items().reserve(source.size() / 2 + 16);
  prefer_huge_pages(tokens.items());
  if (keep_comments ? lex_fast<true>(source, tokens.items())
                    : lex_fast<false>(source, tokens.items())) {
    result.tokens = std::move(tokens);
    return result;
  }
  result = lex::lex_recording(source);
  if (!keep_comments && result.tokens) remove_comments(*result.tokens);
  return result;
}

}  // namespace tarn::syntax

#include "syntax/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <utility>

#include "support/huge_pages.h"
#include "support/memory_ledger.h"
#include "support/utf8.h"
#include "syntax/internal/lex_internal.h"
#include "syntax/internal/lex_scan.h"
#include "syntax/internal/twins.h"

namespace tarn::syntax {

namespace {

using lex::kNone;
using lex::Scanner;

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

// The first eight bytes of a word as one little-endian number, with the bytes past its end
// zero; a ninth byte is compared on its own.
constexpr uint64_t word_prefix(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  return v;
}

// A table in which each word has a slot of its own, picked by a multiplicative hash of its
// prefix: a lookup is one probe and one compare, with no branch on whether the probe hit, as
// most identifiers are not words. The multiplier is searched for when compiling; the search
// fails to compile rather than give a table with two words in one slot.
struct WordIndex {
  struct Entry {
    uint64_t prefix = 0;
    uint8_t len = 0;  // 0 in an empty slot, which matches no identifier
    uint8_t ninth = 0;
    TokenKind kind = TokenKind::Id;
  };
  static constexpr unsigned kBits = 9;
  uint64_t multiplier = 0;
  // The entries themselves rather than indices, to save a dependent load per lookup.
  std::array<Entry, size_t{1} << kBits> slots{};

  static constexpr size_t slot(uint64_t prefix, uint64_t multiplier) {
    return static_cast<size_t>((prefix * multiplier) >> (64 - kBits));
  }

  constexpr WordIndex() {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 100000; ++attempt) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t m = state | 1;
      slots.fill(Entry{});
      bool distinct = true;
      for (size_t i = 0; i < kWords.size() && distinct; ++i) {
        std::string_view w = kWords[i].text;
        Entry& at = slots[slot(word_prefix(w), m)];
        distinct = at.len == 0;
        at = {word_prefix(w), static_cast<uint8_t>(w.size()), static_cast<uint8_t>(w.size() > 8 ? w[8] : 0),
              kWords[i].kind};
      }
      if (distinct) {
        multiplier = m;
        return;
      }
    }
  }
};
constexpr WordIndex kWordIndex{};
static_assert(kWordIndex.multiplier != 0, "no multiplier gives every word a slot of its own");

// `avail` is how many bytes may be read from `word.data()`: with eight or more the prefix is
// read in one load.
inline TokenKind word_kind(std::string_view word, size_t avail) {
  const size_t len = word.size();
  uint64_t prefix;
  if (std::endian::native == std::endian::little && avail >= 8) {
    std::memcpy(&prefix, word.data(), 8);
    // Keeps the bytes of the word: all eight from a length of eight on.
    prefix &= ~uint64_t{0} >> (8 * (8 - std::min<size_t>(len, 8)));
  } else {
    prefix = word_prefix(word);
  }
  const WordIndex::Entry& e = kWordIndex.slots[WordIndex::slot(prefix, kWordIndex.multiplier)];
  const unsigned char ninth = len > 8 ? static_cast<unsigned char>(word[8]) : 0;
  // Whether a word matched is a coin toss to the branch predictor, and a miss would wait for
  // the whole lookup: the kind is chosen by masks instead.
  const bool match = (e.prefix == prefix) & (e.len == len) & (e.ninth == ninth);
  const auto id = static_cast<uint8_t>(TokenKind::Id);
  const auto mask = static_cast<uint8_t>(-static_cast<int>(match));
  return static_cast<TokenKind>(id ^ ((static_cast<uint8_t>(e.kind) ^ id) & mask));
}

// One token attempt at a token start (white space already skipped): the token's kind and its
// end, or false. Every rule is tried in order, so that, when recording, each contributes what
// it expected. (The fast pass comes here only for the tokens its shortcuts leave, which are
// rare enough that picking the rules by the first byte saves nothing measurable.)
template <typename Rec>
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
      // Read into a local first: GCC 12 with -fsanitize=bounds miscompiles a member call
      // through `kRules[i].rule` written inline (it checks and indexes with a garbage value).
      const Rule rule = kRules[i].rule;
      if ((sc.*rule)(s, e)) {
        kind = kRules[i].kind;
        return true;
      }
    }
    return false;
  };
  auto punctuation = [&] {
    int c = sc.at(s);
    if (c >= 0 && lex::kPuncChars.find(static_cast<char>(c)) != std::string_view::npos) {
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

  return try_rules(0, 22) || punctuation() || word();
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

// ---- the fast pass ----
//
// Each shortcut below takes a token only when it is sure of what the rules would give, and
// otherwise hands the token to `attempt_at`, which tries the rules themselves. Most call the
// scanner's rule for the token directly; names, plain numbers, plain temporal values, nulls,
// hex literals and binary bools have shortcuts of their own, which a change to those rules
// must follow (each saves a twentieth or more of the lexing time of one syntax; see Twin).

inline LexedToken lexed(TokenKind kind, size_t s, size_t e, char punc = 0) {
  LexedToken t;
  t.span = {static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
  t.kind = kind;
  t.punc = punc;
  return t;
}

inline bool is_ascii_space(unsigned char c) { return lex::kChars.flags[c] & lex::kFlagAsciiSpace; }

// Whether a number, null or temporal token may end before `c`: not when a suffix, a further
// part, a digit or a letter could go on from there, nor before a byte above ASCII, which may be
// white space that parts vector items.
inline bool ends_token(unsigned char c) { return c < 0x80 && !lex::is_ident_char(c) && c != '.' && c != ':'; }

// One vector item at `p`, which holds a digit or a minus before a digit: the minus, an integer
// numeral ("0", or digits from 1 to 9 on) and, when `fractions`, a point and digits; or, when
// `fractions`, the infinity "0w". Moves `p` past it; `fraction` tells whether it took a fraction
// or an infinity. What follows is for the caller to judge. `numeral_end` is where the integer
// numeral ended.
inline void number_item(const unsigned char* s, size_t n, size_t& p, bool fractions, bool& fraction,
                        size_t& numeral_end) {
  size_t q = p + (s[p] == '-');
  if (fractions && s[q] == '0' && q + 1 < n && s[q + 1] == 'w') {
    numeral_end = q + 1;
    fraction = true;
    p = q + 2;
    return;
  }
  q = s[q] == '0' ? q + 1 : lex::run_end<lex::DigitBytes>(s, n, q + 1);
  numeral_end = q;
  fraction = fractions && q + 1 < n && s[q] == '.' && lex::is_digit(s[q + 1]);
  if (fraction) q = lex::run_end<lex::DigitBytes>(s, n, q + 2);
  p = q;
}

// A suffix after the last item of a plain vector at `p`, and the digits after the suffix;
// nothing after those continues the token. After an int vector "h", "i" or "u" keeps it an int,
// "e" or "f" makes it a float; after a float vector only "f" is taken here, as an "e" there may
// begin an exponent. False for any other byte.
inline bool suffixed(const unsigned char* s, size_t n, size_t p, bool floats, TokenKind& kind, size_t& end) {
  switch (s[p]) {
    case 'h': case 'i': case 'u':
      if (floats) return false;
      kind = TokenKind::Int;
      break;
    case 'e':
      if (floats) return false;
      kind = TokenKind::Float;
      break;
    case 'f': kind = TokenKind::Float; break;
    default: return false;
  }
  end = lex::run_end<lex::DigitBytes>(s, n, p + 1);
  return true;
}

// A number token of plain items parted by one ASCII white-space character each: "42", "-1",
// "3.25", "1 2 3", "2.5 -3 0n 4.5". Its first item decides the kind: a fraction or an infinity
// makes a float vector, whose items may have them, else an int vector, whose items may not. Every rule tried
// before the vector rules needs a character right after the first item that a plain item
// cannot be followed by ("0n", "0x", "0w", a suffix, "b", "D", a date's point, a time's colon),
// and the vectors end where the next item is not plain. False hands the token to the rules:
// an item is followed by such a character, by a digit or letter, or by a byte above ASCII.
inline bool plain_number(const unsigned char* s, size_t n, size_t start, TokenKind& kind, size_t& end) {
  size_t p = start;
  bool floats;
  size_t numeral_end;
  number_item(s, n, p, true, floats, numeral_end);
  // Four or more digits and a point may begin a date.
  if (floats && s[start] != '-' && numeral_end - start >= 4) return false;
  for (;;) {
    if (p >= n) break;
    const unsigned char c = s[p];
    if (is_ascii_space(c)) {
      // A further item after the separator, or the end of the vector before it.
      if (p + 1 >= n) break;
      const unsigned char d = s[p + 1];
      if (!(lex::is_digit(d) || (d == '-' && p + 2 < n && lex::is_digit(s[p + 2])))) break;
      ++p;
      if (d == '0' && p + 1 < n && s[p + 1] == 'n') {
        // A null: both kinds of vector take nulls among their items.
        p += 2;
        continue;
      }
      bool fraction;
      number_item(s, n, p, floats, fraction, numeral_end);
      continue;
    }
    if (!ends_token(c)) return suffixed(s, n, p, floats, kind, end);
    break;
  }
  kind = floats ? TokenKind::Float : TokenKind::Int;
  end = p;
  return true;
}

// "0n" alone: the null rule's, as the rules before it need a suffix or a further item after it.
inline bool plain_null(const unsigned char* s, size_t n, size_t start, size_t& end) {
  if (start + 1 >= n || s[start] != '0' || s[start + 1] != 'n') return false;
  const size_t p = start + 2;
  if (p < n) {
    if (is_ascii_space(s[p])) {
      // A digit or minus after the separator may continue a vector led by nulls.
      if (p + 1 < n && (lex::is_digit(s[p + 1]) || s[p + 1] == '-')) return false;
    } else if (!ends_token(s[p])) {
      return false;
    }
  }
  end = p;
  return true;
}

// "0x" and hex digits, or binary digits and "b": the rules before these need a suffix or a
// point after the leading digits, and nothing goes on after them. The binary digits are found
// through the scanner, which remembers the run, so a long run of zeros is read once.
inline bool plain_hex_or_binary(Scanner<lex::NoRecord>& sc, const unsigned char* s, size_t n, size_t start,
                                TokenKind& kind, size_t& end) {
  if (s[start] == '0' && start + 2 < n && s[start + 1] == 'x' && lex::is_hex_digit(s[start + 2])) {
    size_t q = start + 3;
    while (q < n && lex::is_hex_digit(s[q])) ++q;
    kind = TokenKind::Hex;
    end = q;
    return true;
  }
  const size_t q = sc.binary_end(start);
  if (q == start || q >= n || s[q] != 'b') return false;
  kind = TokenKind::Bool;
  end = q + 1;
  return true;
}

// Two digits at `p`.
inline bool two_digits(const unsigned char* s, size_t n, size_t p) {
  return p + 1 < n && lex::is_digit(s[p]) && lex::is_digit(s[p + 1]);
}

// "hh:mm:ss" and a fraction of one to nine digits if a point follows, moving `p` past it.
// False when the time is not plain.
inline bool plain_time(const unsigned char* s, size_t n, size_t& p) {
  if (!(two_digits(s, n, p) && p + 2 < n && s[p + 2] == ':' && two_digits(s, n, p + 3) && p + 5 < n &&
        s[p + 5] == ':' && two_digits(s, n, p + 6))) {
    return false;
  }
  size_t q = p + 8;
  if (q < n && s[q] == '.') {
    // One to nine digits; a tenth is left to the rule.
    size_t digits_end = q + 1;
    while (digits_end < n && digits_end < q + 11 && lex::is_digit(s[digits_end])) ++digits_end;
    if (digits_end == q + 1 || digits_end == q + 11) return false;
    q = digits_end;
  }
  p = q;
  return true;
}

// One temporal item at a digit: a time; a duration; or a date "yyyy.mm.dd" (four or more year
// digits), alone, or followed by "D" (timestamp) or "T" (datetime) and an optional time. Moves
// `p` past it and gives its kind; false when the item is not plain. The year's digits are found
// through the scanner, which remembers the run: a long run of digits is read once, not once per
// token.
inline bool temporal_item(Scanner<lex::NoRecord>& sc, const unsigned char* s, size_t n, size_t& p,
                          TokenKind& kind) {
  if (two_digits(s, n, p) && p + 2 < n && s[p + 2] == ':') {
    kind = TokenKind::Time;
    return plain_time(s, n, p);
  }
  const size_t run = sc.decimal_end(p);
  // A duration: an integer numeral ("0", or digits from 1 to 9 on), "D" and an optional time.
  const size_t numeral_end = s[p] == '0' ? p + 1 : run;
  if (numeral_end < n && s[numeral_end] == 'D') {
    kind = TokenKind::Duration;
    size_t q = numeral_end + 1;
    if (q < n && lex::is_digit(s[q]) && !plain_time(s, n, q)) return false;
    p = q;
    return true;
  }
  if (run < p + 4 || !(run + 5 < n && s[run] == '.' && two_digits(s, n, run + 1) && s[run + 3] == '.' &&
                       two_digits(s, n, run + 4))) {
    return false;
  }
  size_t q = run + 6;
  kind = TokenKind::Date;
  if (q < n && (s[q] == 'D' || s[q] == 'T')) {
    kind = s[q] == 'D' ? TokenKind::Timestamp : TokenKind::Datetime;
    ++q;
    if (q < n && lex::is_digit(s[q]) && !plain_time(s, n, q)) return false;
  }
  p = q;
  return true;
}

// A vector of plain temporal items of one kind: "2024.01.15", "09:30:00 16:00:00",
// "2024.01.15D12:30:00", "1D02:00:00". A time needs two digits and a colon, which no rule before
// the time rule takes; a duration needs an integer and "D", on which the number rules before
// it fail; a date needs four digits and a point, and the rules before the date rules fail on
// the point after a fraction's two digits. Each of the vector rules reads items of its own
// kind only, so an item of another kind after a separator hands the token to the rules.
inline bool plain_temporal(Scanner<lex::NoRecord>& sc, const unsigned char* s, size_t n, size_t start,
                           TokenKind& kind, size_t& end) {
  size_t p = start;
  if (!temporal_item(sc, s, n, p, kind)) return false;
  while (p < n) {
    const unsigned char c = s[p];
    if (!is_ascii_space(c)) {
      if (!ends_token(c)) return false;
      break;
    }
    if (p + 1 >= n) break;
    if (!lex::is_digit(s[p + 1])) {
      // Durations may be negative; the other kinds' items begin with a digit.
      if (s[p + 1] == '-' && kind == TokenKind::Duration) return false;
      break;
    }
    size_t q = p + 1;
    TokenKind item_kind;
    if (!temporal_item(sc, s, n, q, item_kind) || item_kind != kind) return false;
    p = q;
  }
  end = p;
  return true;
}

// Reserves room in `tokens` for `count` tokens, in huge pages where the system gives them, drawn
// from the memory account only as far as they are written (see written()).
void reserve_as_written(std::vector<LexedToken>& tokens, size_t count) {
  {
    const DrawAsWritten as_written;
    tokens.reserve(count);
  }
  prefer_huge_pages(tokens.data(), tokens.capacity() * sizeof(LexedToken));
}

// Lexes correct text quickly; false as soon as a token attempt fails. The commonest tokens are
// taken here directly; the rest go through the rules, tried in order.
// Without `keep_comments`, comments are lexed but not written to the list. Everything it calls
// is inlined into it: on its own the compiler leaves helpers out of line.
//
// Tokens go to a block on the stack, appended to the list a block at a time, so the loop
// checks no capacity per token: every token takes at least one byte, so a block of kBlock
// tokens cannot fill while the tokens start within kBlock bytes of where it was begun.
// The token list is drawn a sixteenth ahead of what it holds, between these bounds.
constexpr size_t kDrawAhead = size_t{64} << 10;
constexpr size_t kMostDrawnAhead = size_t{1} << 20;

template <bool keep_comments = true>
[[gnu::flatten]] bool lex_fast(std::string_view source, std::vector<LexedToken>& tokens) {
  constexpr size_t kBlock = 1024;
  // Bytes left unset, in which each token written begins its life: setting a whole block of
  // tokens would cost a one-line file more than lexing it.
  static_assert(std::is_aggregate_v<LexedToken> && std::is_trivially_copyable_v<LexedToken>,
                "a token must be able to begin its life in bytes written over");
  alignas(LexedToken) unsigned char unset[kBlock * sizeof(LexedToken)];
  LexedToken* const block = reinterpret_cast<LexedToken*>(unset);
  size_t comments = 0;
  // The list was reserved for the densest text and is drawn from the memory account as it fills.
  size_t drawn_to = 0;
  Scanner<lex::NoRecord> sc(source);
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const char* text = source.data();
  const size_t n = source.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t window_end = std::min(n, pos + kBlock);
    LexedToken* out = block;
    while (pos < window_end) {
      size_t end;
      TokenKind kind;
      // On the byte itself rather than its class: one load less before the jump, which the
      // branch predictor misses often. Bytes without a case of their own go to the rules, so a
      // byte left out here costs speed, not correctness.
      switch (s[pos]) {
        case 'a' ... 'z':
        case 'A' ... 'Z':
          if (!twin_on(Twin::LexNames)) goto general;
          end = lex::run_end<lex::IdentBytes>(s, n, pos + 1);
          // A dotted path when a name follows the point; it is never a word.
          if (end < n && s[end] == '.' && sc.dotted_path(pos, end)) {
            *out++ = lexed(TokenKind::Id, pos, end);
            break;
          }
          *out++ = lexed(word_kind(std::string_view(text + pos, end - pos), n - pos), pos, end);
          break;
        case '(': case ')': case '[': case ']': case '{': case '}': case ';': case ',':
          if (!twin_on(Twin::LexPunctuation)) goto general;
          *out++ = lexed(TokenKind::Punc, pos, pos + 1, static_cast<char>(s[pos]));
          end = pos + 1;
          break;
        case '\t' ... '\r': case ' ':
          pos = lex::run_end<lex::SpaceBytes>(s, n, pos + 1);
          continue;
        case '-':
          if (pos + 1 < n && lex::is_digit(s[pos + 1])) {
            if (!twin_on(Twin::LexNumbers) || !plain_number(s, n, pos, kind, end)) goto general;
            *out++ = lexed(kind, pos, end);
            break;
          }
          // Every number rule needs a digit right after the minus.
          [[fallthrough]];
        case '+': case '*': case '!': case '<': case '>': case '=': case ':': case '$':
        case '?': case '@': case '~': case '&': case '|': case '#': case '^': case '%':
          end = sc.operator_end(pos);
          *out++ = lexed(TokenKind::Op, pos, end);
          break;
        case '0' ... '9':
          if ((twin_on(Twin::LexNumbers) && plain_number(s, n, pos, kind, end)) ||
              (twin_on(Twin::LexTemporal) && plain_temporal(sc, s, n, pos, kind, end))) {
            *out++ = lexed(kind, pos, end);
            break;
          }
          if (!twin_on(Twin::LexNullHexBinary)) goto general;
          if (plain_null(s, n, pos, end)) {
            *out++ = lexed(TokenKind::Null, pos, end);
            break;
          }
          if (!plain_hex_or_binary(sc, s, n, pos, kind, end)) goto general;
          *out++ = lexed(kind, pos, end);
          break;
        // A quote starts no other rule: when the text does not close, no token starts here.
        case '"':
          if (!sc.string_literal(pos, end)) return false;
          *out++ = lexed(TokenKind::Str, pos, end);
          break;
        case '\'':
          if (!sc.column_literal(pos, end)) return false;
          *out++ = lexed(TokenKind::Column, pos, end);
          break;
        case '`':
          sc.symbol_literal(pos, end);
          *out++ = lexed(TokenKind::Symbol, pos, end);
          break;
        case '/':
          if (sc.line_comment(pos, end)) {
            if (keep_comments) {
              *out++ = lexed(TokenKind::Comment, pos, end);
            } else {
              ++comments;
            }
            break;
          }
          if (pos + 1 < n && s[pos + 1] == '*') {
            // The rule itself: it remembers the next "*/", so unclosed openers cost no rescans.
            // An unclosed one is an operator, the only rule left for a slash.
            if (!sc.block_comment(pos, end)) {
              end = sc.operator_end(pos);
              *out++ = lexed(TokenKind::Op, pos, end);
              break;
            }
            if (keep_comments) {
              *out++ = lexed(TokenKind::Comment, pos, end);
            } else {
              ++comments;
            }
            break;
          }
          end = sc.operator_end(pos);
          *out++ = lexed(TokenKind::Op, pos, end);
          break;
        case 0x80 ... 0xFF: {
          const size_t next = sc.skip_whitespace(pos);
          if (next == pos) goto general;
          pos = next;
          continue;
        }
        default:
        general:
          if (!attempt_at(sc, pos, kind, end)) return false;
          if (!keep_comments && kind == TokenKind::Comment) {
            ++comments;
            break;
          }
          *out++ = make_token(source, kind, pos, end);
          break;
      }
      // Most tokens are followed by one space, taken without a branch; line ends and
      // indentation are taken here too rather than through the jump above.
      pos = end + (end < n && s[end] == ' ');
      if (pos < n && is_ascii_space(s[pos])) pos = lex::run_end<lex::SpaceBytes>(s, n, pos + 1);
    }
    if (tokens.capacity() - tokens.size() < static_cast<size_t>(out - block)) {
      // Denser than the list was reserved for. No token is shorter than a byte, so a list of one
      // token a byte is never outgrown; it is drawn as written too, before the tokens are copied.
      std::vector<LexedToken> grown;
      reserve_as_written(grown, n + 1);
      drawn_to = tokens.size() * sizeof(LexedToken) + kDrawAhead;
      written(grown.data(), drawn_to);
      grown.insert(grown.end(), tokens.begin(), tokens.end());
      tokens.swap(grown);
    }
    tokens.insert(tokens.end(), block, out);
    if (const size_t bytes = tokens.size() * sizeof(LexedToken); bytes > drawn_to) {
      drawn_to = bytes + std::min(bytes / 16, kMostDrawnAhead) + kDrawAhead;
      written(tokens.data(), drawn_to);
    }
  }
  // White space is taken only around tokens: a text of white space alone does not lex.
  return n == 0 || !tokens.empty() || comments > 0;
}

ExpectedList expected_of(const std::vector<uint8_t>& order) {
  std::vector<Pattern> expected;
  expected.reserve(order.size());
  for (uint8_t item : order) {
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
    expected.push_back(pattern);
  }
  return expected;
}

// The expected lists of one text's errors, each built once: most errors of a text fail in one
// of a few ways, and a list is forty times the size of the error that holds it.
using ExpectedLists = std::map<std::vector<uint8_t>, ExpectedList>;

ParseError pending_to_error(std::string_view source, const lex::Recorder& rec, ExpectedLists& lists) {
  ParseError error;
  size_t p = rec.pos;
  if (p >= source.size()) {
    error.span = {static_cast<uint32_t>(source.size()), static_cast<uint32_t>(source.size())};
  } else {
    const Utf8Char d = utf8_char_at(source, p);
    error.span = {static_cast<uint32_t>(p), static_cast<uint32_t>(p + d.length)};
    error.found.kind = Found::Kind::Char;
    error.found.ch = d.code;
  }
  auto [at, added] = lists.try_emplace(rec.order);
  if (added) at->second = expected_of(rec.order);
  error.expected = at->second;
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
  ExpectedLists lists;

  // One attempt: white space, a token, white space. On failure `start` is where the
  // white space ended.
  auto attempt = [&](size_t p, size_t& start, size_t& next) {
    start = sc.skip_whitespace(p);
    TokenKind kind;
    size_t end;
    if (!attempt_at(sc, start, kind, end)) return false;
    room_for(tokens);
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
      q += utf8_char_at(source, q).length;
      if (attempt(q, start, next)) {
        room_for(out.errors);
        out.errors.push_back(pending_to_error(source, first_failure, lists));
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
    out.errors.push_back(pending_to_error(source, sc.rec, lists));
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

// Comments are rare, so the tokens between two of them move as one block.
void remove_comments(TokenList& tokens, TokenList* comments) {
  std::vector<LexedToken>& items = tokens.items();
  static_assert(std::is_trivially_copyable_v<LexedToken>);
  LexedToken* data = items.data();
  const size_t size = items.size();
  auto is_comment = [&](size_t i) { return data[i].kind == TokenKind::Comment; };
  size_t read = 0;
  while (read < size && !is_comment(read)) ++read;
  size_t write = read;
  while (read < size) {
    if (comments != nullptr) comments->items().push_back(data[read]);
    ++read;  // past the comment
    size_t run_end = read;
    while (run_end < size && !is_comment(run_end)) ++run_end;
    if (run_end > read) {
      std::memmove(data + write, data + read, (run_end - read) * sizeof(LexedToken));
      write += run_end - read;
    }
    read = run_end;
  }
  items.resize(write);
}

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
  reserve_as_written(tokens.items(), source.size() / 2 + 16);
  if (keep_comments ? lex_fast<true>(source, tokens.items())
                    : lex_fast<false>(source, tokens.items())) {
    const std::vector<LexedToken>& items = tokens.items();
    release_unwritten(items.data(), items.size() * sizeof(LexedToken),
                      items.capacity() * sizeof(LexedToken));
    result.tokens = std::move(tokens);
    return result;
  }
  result = lex::lex_recording(source);
  if (!keep_comments && result.tokens) remove_comments(*result.tokens);
  return result;
}

}  // namespace tarn::syntax

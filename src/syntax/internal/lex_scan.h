// The token recognisers of the lexer, written once over a failure recorder.
//
// Every recogniser takes a byte position by reference: on success it moves the position past
// what it matched, on failure it leaves the position alone. While trying, recognisers report
// what they expected where they stopped through `rec.fail(position, item)`; the recorder keeps
// only the furthest position and the items seen there, in the order they were first reported.
//
// Two recorders exist. `NoRecord` drops everything: it is the fast pass, which lexes correct
// text without building any error state. `Recorder` keeps the pending error: the recording
// pass runs when the fast pass meets a character that starts no token.
//
// Nothing here rescans far: the end of a digit run, the next "*/" and the fate of a string
// left open are remembered, so runs of zeros, many unclosed "/*" or many quotes inside an
// unclosed string cost linear time.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.h"
#include "syntax/token.h"

namespace tarn::syntax::lex {

inline constexpr size_t kNone = static_cast<size_t>(-1);

// Expected items: ASCII characters stand for themselves, labels take the codes above them.
enum Item : unsigned {
  kDigit = 128,
  kInt,
  kIdentifier,
  kSomethingElse,
  kAny,
  kEndOfInput,
};

struct NoRecord {
  void fail(size_t, unsigned) {}
};

struct Recorder {
  size_t pos = kNone;
  std::bitset<256> seen;
  std::vector<uint8_t> order;

  void fail(size_t p, unsigned item) {
    if (pos == kNone || p > pos) {
      pos = p;
      seen.reset();
      order.clear();
    } else if (p < pos) {
      return;
    }
    if (!seen.test(item)) {
      seen.set(item);
      order.push_back(static_cast<uint8_t>(item));
    }
  }
};

inline constexpr std::string_view kOperatorChars = "+*-/!<>=:.$?@~_&|#^%";
inline constexpr std::string_view kPuncChars = "()[]{};,";

// Byte properties, one table lookup each.
enum CharFlag : uint8_t {
  kFlagDigit = 1,
  kFlagIdentStart = 2,
  kFlagIdentChar = 4,
  kFlagHex = 8,
  kFlagSymbol = 16,
  kFlagOperator = 32,
  kFlagAsciiSpace = 64,
};

struct CharTable {
  uint8_t flags[256]{};
  constexpr CharTable() {
    for (int c = '0'; c <= '9'; ++c) flags[c] |= kFlagDigit | kFlagIdentChar | kFlagHex | kFlagSymbol;
    for (int c = 'a'; c <= 'z'; ++c) flags[c] |= kFlagIdentStart | kFlagIdentChar | kFlagSymbol;
    for (int c = 'A'; c <= 'Z'; ++c) flags[c] |= kFlagIdentStart | kFlagIdentChar | kFlagSymbol;
    for (int c = 'a'; c <= 'f'; ++c) flags[c] |= kFlagHex;
    for (int c = 'A'; c <= 'F'; ++c) flags[c] |= kFlagHex;
    flags[static_cast<uint8_t>('_')] |= kFlagIdentStart | kFlagIdentChar | kFlagSymbol;
    for (char c : std::string_view("-./:\\")) flags[static_cast<uint8_t>(c)] |= kFlagSymbol;
    for (char c : kOperatorChars) flags[static_cast<uint8_t>(c)] |= kFlagOperator;
    for (int c : {9, 10, 11, 12, 13, 32}) flags[c] |= kFlagAsciiSpace;
  }
};
inline constexpr CharTable kChars{};

// Each takes a byte (0..255) or -1 for the end of the text.
inline bool has_flag(int c, uint8_t flag) { return c >= 0 && (kChars.flags[c & 0xFF] & flag) != 0; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ident_start(int c) { return has_flag(c, kFlagIdentStart); }
inline bool is_ident_char(int c) { return has_flag(c, kFlagIdentChar); }
inline bool is_hex_digit(int c) { return has_flag(c, kFlagHex); }
inline bool is_symbol_char(int c) { return has_flag(c, kFlagSymbol); }
inline bool is_operator_char(int c) { return has_flag(c, kFlagOperator); }

// ---- runs of bytes, sixteen at a time where SSE2 is there ----
//
// A token's end found byte by byte costs a mispredicted loop exit per token; a compare over
// sixteen bytes and a count of trailing zeros finds it without one. Each class has a vector
// test (a byte mask of the members among sixteen bytes) and a byte test that must agree.

#if defined(__SSE2__)
// Bytes within [lo, lo + span] as all-ones bytes.
inline __m128i bytes_in(__m128i v, char lo, char span) {
  __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
}
#endif

struct IdentBytes {
#if defined(__SSE2__)
  static __m128i members(__m128i v) {
    // Setting bit 5 folds upper case onto lower case and sends no other byte into a..z.
    __m128i letters = bytes_in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25);
    __m128i digits = bytes_in(v, '0', 9);
    return _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  }
#endif
  static bool member(unsigned char c) { return kChars.flags[c] & kFlagIdentChar; }
};

struct DigitBytes {
#if defined(__SSE2__)
  static __m128i members(__m128i v) { return bytes_in(v, '0', 9); }
#endif
  static bool member(unsigned char c) { return c >= '0' && c <= '9'; }
};

// ASCII white space: tab to carriage return, and the space.
struct SpaceBytes {
#if defined(__SSE2__)
  static __m128i members(__m128i v) {
    return _mm_or_si128(bytes_in(v, '\t', '\r' - '\t'), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  }
#endif
  static bool member(unsigned char c) { return kChars.flags[c] & kFlagAsciiSpace; }
};

// The end of the run of `Class` bytes from `p` (at most `n`).
template <typename Class>
inline size_t run_end(const unsigned char* s, size_t n, size_t p) {
#if defined(__SSE2__)
  while (p + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    unsigned outside = ~static_cast<unsigned>(_mm_movemask_epi8(Class::members(v))) & 0xFFFFu;
    if (outside != 0) return p + static_cast<size_t>(__builtin_ctz(outside));
    p += 16;
  }
#endif
  while (p < n && Class::member(s[p])) ++p;
  return p;
}

// The first byte at or after `p` that is `a` or `b`, or `n`.
inline size_t find_either(const unsigned char* s, size_t n, size_t p, unsigned char a, unsigned char b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
  while (p + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i either = _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(either));
    if (hits != 0) return p + static_cast<size_t>(__builtin_ctz(hits));
    p += 16;
  }
#endif
  while (p < n && s[p] != a && s[p] != b) ++p;
  return p;
}

// What a failed scan of a quoted text found, kept so that a later scan from inside it is free.
struct OpenQuote {
  size_t from = kNone;  // the opening quote of the failed scan
  size_t stop = 0;      // where its units ended: a bad backslash or the end of the text
};

template <typename Rec>
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Rec rec;

  size_t size() const { return n_; }
  // The byte at `p`, or -1 at the end.
  int at(size_t p) const { return p < n_ ? s_[p] : -1; }

  size_t skip_whitespace(size_t p) const {
    while (p < n_ && (kChars.flags[s_[p]] & kFlagAsciiSpace)) ++p;
    if (p >= n_ || s_[p] < 0x80) return p;
    // White space beyond ASCII, possibly mixed with ASCII white space.
    while (p < n_) {
      size_t len = whitespace_length(s_, n_, p);
      if (len == 0) break;
      p += len;
    }
    return p;
  }

  // ---- primitives ----

  bool literal(size_t& p, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (at(p + i) != static_cast<unsigned char>(text[i])) {
        rec.fail(p + i, static_cast<unsigned char>(text[i]));
        return false;
      }
    }
    p += text.size();
    return true;
  }

  bool one_of(size_t& p, std::string_view set) {
    int c = at(p);
    for (char x : set) {
      if (c == static_cast<unsigned char>(x)) {
        ++p;
        return true;
      }
    }
    for (char x : set) rec.fail(p, static_cast<unsigned char>(x));
    return false;
  }

  void optional_char(size_t& p, char c) {
    if (at(p) == c) {
      ++p;
    } else {
      rec.fail(p, static_cast<unsigned char>(c));
    }
  }

  // The end of the run of decimal digits through `p`.
  size_t decimal_end(size_t p) {
    if (p >= dec_from_ && p <= dec_end_) return dec_end_;
    size_t e = p;
    while (e < n_ && is_digit(s_[e])) ++e;
    dec_from_ = p;
    dec_end_ = e;
    return e;
  }

  size_t binary_end(size_t p) {
    if (p >= bin_from_ && p <= bin_end_) return bin_end_;
    size_t e = p;
    while (e < n_ && (s_[e] == '0' || s_[e] == '1')) ++e;
    bin_from_ = p;
    bin_end_ = e;
    return e;
  }

  size_t hex_end(size_t p) const {
    while (p < n_ && is_hex_digit(s_[p])) ++p;
    return p;
  }

  // Takes between `min` and `max` digits whose run ends at `end`.
  bool digit_run(size_t& p, size_t end, size_t min, size_t max) {
    size_t count = end - p;
    if (count > max) count = max;
    if (count < max) rec.fail(p + count, kDigit);
    if (count < min) return false;
    p += count;
    return true;
  }
  bool decimal_run(size_t& p, size_t min, size_t max = kNone) { return digit_run(p, decimal_end(p), min, max); }

  bool vector_separator(size_t& p) {
    if (p < n_) {
      size_t len = whitespace_length(s_, n_, p);
      if (len) {
        p += len;
        return true;
      }
      rec.fail(p, kSomethingElse);
    } else {
      rec.fail(p, kAny);
    }
    return false;
  }

  bool identifier(size_t& p) {
    if (!is_ident_start(at(p))) {
      rec.fail(p, kIdentifier);
      return false;
    }
    p = run_end<IdentBytes>(s_, n_, p + 1);
    return true;
  }

  // ---- shared blocks ----

  bool int_numeral(size_t& p) {
    int c = at(p);
    if (c >= '1' && c <= '9') {
      size_t e = decimal_end(p);
      rec.fail(e, kDigit);
      p = e;
      return true;
    }
    if (c == '0') {
      ++p;
      return true;
    }
    rec.fail(p, kInt);
    return false;
  }

  bool signed_int(size_t& p) {
    size_t q = p;
    optional_char(q, '-');
    if (!int_numeral(q)) return false;
    p = q;
    return true;
  }

  bool infinity(size_t& p) {
    size_t q = p;
    optional_char(q, '-');
    if (!literal(q, "0w")) return false;
    p = q;
    return true;
  }

  bool decimal(size_t& p) {
    size_t q = p;
    optional_char(q, '-');
    if (!int_numeral(q) || !literal(q, ".") || !decimal_run(q, 1)) return false;
    size_t r = q;
    if (one_of(r, "eE")) {
      optional_char(r, '-');
      if (int_numeral(r)) q = r;
    }
    p = q;
    return true;
  }

  bool float_core(size_t& p) { return infinity(p) || decimal(p); }

  bool null_run(size_t& p) {
    size_t q = p;
    if (!literal(q, "0n")) return false;
    for (;;) {
      size_t r = q;
      if (!vector_separator(r) || !literal(r, "0n")) break;
      q = r;
    }
    p = q;
    return true;
  }

  bool int_suffix(size_t& p) {
    if (!one_of(p, "hiu")) return false;
    decimal_run(p, 1);
    return true;
  }

  bool float_suffix(size_t& p) {
    if (!one_of(p, "ef")) return false;
    decimal_run(p, 1);
    return true;
  }

  // Items after the first: one separator, then the first item kind that matches.
  template <typename... Items>
  void vector_tail(size_t& p, Items... items) {
    for (;;) {
      size_t r = p;
      if (!vector_separator(r)) return;
      if (!((this->*items)(r) || ...)) return;
      p = r;
    }
  }

  bool date_body(size_t& p) {
    size_t q = p;
    if (!decimal_run(q, 4) || !literal(q, ".") || !decimal_run(q, 2, 2) || !literal(q, ".") ||
        !decimal_run(q, 2, 2)) {
      return false;
    }
    p = q;
    return true;
  }

  bool time_body(size_t& p) {
    size_t q = p;
    if (!decimal_run(q, 2, 2) || !literal(q, ":") || !decimal_run(q, 2, 2) || !literal(q, ":") ||
        !decimal_run(q, 2, 2)) {
      return false;
    }
    size_t r = q;
    if (literal(r, ".") && decimal_run(r, 1, 9)) q = r;
    p = q;
    return true;
  }

  void optional_time(size_t& p) { time_body(p); }

  bool timestamp_body(size_t& p) {
    size_t q = p;
    if (!date_body(q) || !literal(q, "D")) return false;
    optional_time(q);
    p = q;
    return true;
  }

  bool datetime_body(size_t& p) {
    size_t q = p;
    if (!date_body(q) || !literal(q, "T")) return false;
    optional_time(q);
    p = q;
    return true;
  }

  bool duration_body(size_t& p) {
    size_t q = p;
    optional_char(q, '-');
    if (!int_numeral(q) || !literal(q, "D")) return false;
    optional_time(q);
    p = q;
    return true;
  }

  template <typename Body>
  bool temporal_vector(size_t& p, Body body) {
    if (!(this->*body)(p)) return false;
    vector_tail(p, body);
    return true;
  }

  // ---- the 23 token rules; each returns the end of its match ----

  bool line_comment(size_t s, size_t& e) {
    size_t q = s;
    if (!literal(q, "//")) return false;
    // A comment on the last line needs no line feed: it ends with the text.
    const void* lf = q < n_ ? std::memchr(s_ + q, '\n', n_ - q) : nullptr;
    e = lf ? static_cast<const unsigned char*>(lf) - s_ + 1 : n_;
    return true;
  }

  bool block_comment(size_t s, size_t& e) {
    size_t q = s;
    if (!literal(q, "/*")) return false;
    size_t close = find_close(q);
    if (close == kNone) {
      rec.fail(n_, kAny);
      rec.fail(n_, '*');
      return false;
    }
    e = close + 2;
    return true;
  }

  bool suffixed_float(size_t s, size_t& e) {
    size_t q = s;
    if (!(null_run(q) || float_core(q) || signed_int(q))) return false;
    if (!float_suffix(q)) return false;
    e = q;
    return true;
  }

  bool suffixed_int(size_t s, size_t& e) {
    size_t q = s;
    if (!(null_run(q) || signed_int(q))) return false;
    if (!int_suffix(q)) return false;
    e = q;
    return true;
  }

  bool null_led_float_vector(size_t s, size_t& e) {
    size_t q = s;
    if (!null_run(q)) return false;
    size_t floats = 0;
    for (;;) {
      size_t r = q;
      if (!vector_separator(r) || !float_core(r)) break;
      q = r;
      ++floats;
    }
    if (floats == 0) return false;
    vector_tail(q, &Scanner::null_run, &Scanner::float_core, &Scanner::signed_int);
    float_suffix(q);
    e = q;
    return true;
  }

  bool null_led_int_vector(size_t s, size_t& e) {
    size_t q = s;
    if (!null_run(q) || !vector_separator(q) || !signed_int(q)) return false;
    vector_tail(q, &Scanner::null_run, &Scanner::signed_int);
    int_suffix(q);
    e = q;
    return true;
  }

  bool nulls(size_t s, size_t& e) {
    size_t q = s;
    if (!null_run(q)) return false;
    e = q;
    return true;
  }

  bool hex_literal(size_t s, size_t& e) {
    size_t q = s;
    if (!literal(q, "0x") || !digit_run(q, hex_end(q), 1, kNone)) return false;
    e = q;
    return true;
  }

  bool binary_bool(size_t s, size_t& e) {
    size_t q = s;
    if (!digit_run(q, binary_end(q), 1, kNone) || !literal(q, "b")) return false;
    e = q;
    return true;
  }

  bool duration_vector(size_t s, size_t& e) { return body_vector(s, e, &Scanner::duration_body); }
  bool timestamp_vector(size_t s, size_t& e) { return body_vector(s, e, &Scanner::timestamp_body); }
  bool datetime_vector(size_t s, size_t& e) { return body_vector(s, e, &Scanner::datetime_body); }
  bool date_vector(size_t s, size_t& e) { return body_vector(s, e, &Scanner::date_body); }
  bool time_vector(size_t s, size_t& e) { return body_vector(s, e, &Scanner::time_body); }

  bool float_vector(size_t s, size_t& e) {
    size_t q = s;
    if (!float_core(q)) return false;
    vector_tail(q, &Scanner::null_run, &Scanner::float_core, &Scanner::signed_int);
    float_suffix(q);
    e = q;
    return true;
  }

  bool int_led_float_vector(size_t s, size_t& e) {
    size_t q = s;
    if (!signed_int(q)) return false;
    vector_tail(q, &Scanner::null_run, &Scanner::signed_int);
    if (!float_suffix(q)) return false;
    e = q;
    return true;
  }

  bool int_vector(size_t s, size_t& e) {
    size_t q = s;
    if (!signed_int(q)) return false;
    vector_tail(q, &Scanner::null_run, &Scanner::signed_int);
    int_suffix(q);
    e = q;
    return true;
  }

  bool symbol_literal(size_t s, size_t& e) {
    size_t q = s;
    if (!literal(q, "`")) return false;
    for (;;) {
      while (q < n_ && is_symbol_char(s_[q])) ++q;
      rec.fail(q, q < n_ ? kSomethingElse : kAny);
      if (at(q) != '`') break;
      ++q;
    }
    rec.fail(q, '`');
    e = q;
    return true;
  }

  bool string_literal(size_t s, size_t& e) { return quoted(s, e, '"', "\\/\"bfnrt", open_string_); }
  bool column_literal(size_t s, size_t& e) { return quoted(s, e, '\'', "\\/'bfnrt", open_column_); }

  bool dot_path(size_t s, size_t& e) {
    size_t q = s;
    if (path_groups(q) == 0) return false;
    e = q;
    return true;
  }

  bool dotted_path(size_t s, size_t& e) {
    size_t q = s;
    if (!identifier(q) || path_groups(q) == 0) return false;
    e = q;
    return true;
  }

  bool operator_run(size_t s, size_t& e) {
    if (!is_operator_char(at(s))) {
      for (char c : kOperatorChars) rec.fail(s, static_cast<unsigned char>(c));
      return false;
    }
    const size_t q = operator_end(s);
    for (char c : kOperatorChars) rec.fail(q, static_cast<unsigned char>(c));
    e = q;
    return true;
  }

  // The end of the run of operator characters from `s`, which holds one.
  size_t operator_end(size_t s) const {
    size_t q = s + 1;
    while (q < n_ && is_operator_char(s_[q])) ++q;
    return q;
  }

 private:
  template <typename Body>
  bool body_vector(size_t s, size_t& e, Body body) {
    size_t q = s;
    if (!temporal_vector(q, body)) return false;
    e = q;
    return true;
  }

  size_t path_groups(size_t& q) {
    size_t groups = 0;
    for (;;) {
      size_t r = q;
      if (!literal(r, ".") || !identifier(r)) break;
      q = r;
      ++groups;
    }
    return groups;
  }

  // The first "*/" at or after `from`, or kNone.
  size_t find_close(size_t from) {
    if (close_from_ != kNone && from >= close_from_ && from <= close_at_) return close_at_;
    size_t found = kNone;
    for (size_t p = from; p + 1 < n_;) {
      const void* star = std::memchr(s_ + p, '*', n_ - 1 - p);
      if (!star) break;
      size_t i = static_cast<const unsigned char*>(star) - s_;
      if (s_[i + 1] == '/') {
        found = i;
        break;
      }
      p = i + 1;
    }
    close_from_ = from;
    close_at_ = found;  // kNone is the largest value, so every later start hits the cache
    return found;
  }

  void quoted_failure(size_t stop, std::string_view escapes, char quote) {
    if (stop >= n_) {
      rec.fail(n_, kAny);
      rec.fail(n_, '\\');
      rec.fail(n_, static_cast<unsigned char>(quote));
      return;
    }
    // A backslash followed by no escape character.
    for (char c : escapes) rec.fail(stop + 1, static_cast<unsigned char>(c));
  }

  bool quoted(size_t s, size_t& e, char quote, std::string_view escapes, OpenQuote& open) {
    if (at(s) != quote) {
      rec.fail(s, static_cast<unsigned char>(quote));
      return false;
    }
    // Inside the units of a scan that failed, the only quotes are escaped ones, and right after
    // each the units line up again: a scan from there ends the same way.
    if (open.from != kNone && s > open.from && s < open.stop) {
      quoted_failure(open.stop, escapes, quote);
      return false;
    }
    size_t q = s + 1;
    for (;;) {
      q = find_either(s_, n_, q, static_cast<unsigned char>(quote), '\\');
      if (q >= n_) break;
      if (s_[q] == quote) {
        e = q + 1;
        return true;
      }
      int next = at(q + 1);
      bool escape = false;
      for (char x : escapes) escape |= next == static_cast<unsigned char>(x);
      if (!escape) break;
      q += 2;
    }
    open.from = s;
    open.stop = q;
    quoted_failure(q, escapes, quote);
    return false;
  }

  const unsigned char* s_;
  size_t n_;
  size_t dec_from_ = 1, dec_end_ = 0;
  size_t bin_from_ = 1, bin_end_ = 0;
  size_t close_from_ = kNone, close_at_ = kNone;
  OpenQuote open_string_, open_column_;
};

}  // namespace tarn::syntax::lex

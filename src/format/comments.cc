// Comments and blank lines: the parser never sees comments, so the printer writes them back
// from the source text that lies between what it printed last and what it prints next.
#include <algorithm>

#include "format/printer.h"
#include "support/text.h"

namespace tarn::format {
namespace {

using syntax::LexedToken;

// The source from `start` to `end`, both clamped to the text.
std::string_view cut(const FormatterState& s, size_t start, size_t end) {
  end = std::min(end, s.source.size());
  start = std::min(start, end);
  return s.source.substr(start, end - start);
}

size_t count_line_breaks(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether only white space and at most one "," or ";" lie in `gap`, all on one line: a
// comment after such a gap stands on the line of what was printed before it. Stops at the
// first byte that decides, so a long gap costs nothing.
bool same_line_gap(std::string_view gap) {
  bool separator_seen = false;
  for (char c : gap) {
    if (c == '\n') return false;
    if (is_ascii_whitespace(c)) continue;
    if ((c == ',' || c == ';') && !separator_seen) {
      separator_seen = true;
      continue;
    }
    return false;
  }
  return true;
}

// Whether `gap`, which holds no line break, has anything but white space and one separator:
// then the comment follows code on its line.
bool code_in_gap(std::string_view gap) { return !same_line_gap(gap); }

void write_comment(FormatterState& s, const LexedToken& c) {
  const size_t index = static_cast<size_t>(&c - s.comments.data());
  if (index != s.cursor.next_unwritten && s.cursor.first_dropped == SIZE_MAX) {
    s.cursor.first_dropped = s.cursor.next_unwritten;
  }
  s.cursor.next_unwritten = index + 1;
  write_raw(s, cut(s, c.span.start, c.span.end));
}

bool is_line_comment(const FormatterState& s, const LexedToken& c) {
  return cut(s, c.span.start, c.span.end).starts_with("//");
}

// Whether the source holds a line break between the end of comment `i` and what follows it
// in the stretch being flushed: the next comment there, else the next element.
bool line_break_after(const FormatterState& s, size_t i) {
  const uint32_t target = s.cursor.target_pos;
  const size_t next = i + 1 < s.comments.size() && s.comments[i + 1].span.start < target
                          ? s.comments[i + 1].span.start
                          : target;
  return cut(s, s.comments[i].span.end, next).find('\n') != std::string_view::npos;
}

void flush_gap(FormatterState& s, bool one_per_line) {
  size_t at = s.cursor.last_pos;
  bool none_written = true;
  bool after_line_comment = false;
  size_t i = s.cursor.next;
  while (i < s.comments.size()) {
    const LexedToken& c = s.comments[i];
    if (c.span.start >= s.cursor.target_pos) break;
    if (c.span.start < at) {
      ++i;
      continue;
    }
    const std::string_view gap = cut(s, at, c.span.start);
    const size_t breaks = count_line_breaks(gap);
    const bool written = breaks > 0 || !code_in_gap(gap);
    if (breaks == 0 && written) {
      if (none_written && s.column != 0) write_raw(s, " ");
      write_comment(s, c);
    } else if (breaks > 0) {
      // A line comment's own line break is part of its span and already written, so after
      // one every line break of the gap is a blank line to keep.
      size_t lines = breaks;
      if (s.at_line_start && !after_line_comment) lines -= 1;
      for (size_t k = 0; k < lines; ++k) newline(s);
      write_comment(s, c);
    }
    if (written) {
      after_line_comment = is_line_comment(s, c);
      // A block comment keeps the line break that follows it among statements, so that it
      // does not run on into the next one; blank lines after it still go.
      if (!after_line_comment && one_per_line && line_break_after(s, i)) newline(s);
    }
    // Otherwise the comment follows code on its line, inside what was printed: passed over.
    at = c.span.end;
    s.cursor.last_pos = c.span.end;
    none_written = false;
    ++i;
  }
  s.cursor.next = i;
  if (none_written) {
    const size_t breaks = count_line_breaks(cut(s, at, s.cursor.target_pos));
    for (size_t k = 1; k < breaks; ++k) newline(s);
    s.cursor.last_pos = s.cursor.target_pos;
  }
}

void flush_same_line(FormatterState& s) {
  size_t i = s.cursor.next;
  while (i < s.comments.size() && s.comments[i].span.start < s.cursor.last_pos) ++i;
  if (i < s.comments.size()) {
    const LexedToken& c = s.comments[i];
    if (same_line_gap(cut(s, s.cursor.last_pos, c.span.start))) {
      write_raw(s, " ");
      write_comment(s, c);
      ++i;
    }
  }
  s.cursor.next = i;
}

}  // namespace

void flush_comments(FormatterState& s, bool one_per_line) {
  if (s.cursor.last_pos < s.cursor.target_pos) {
    flush_gap(s, one_per_line);
  } else {
    flush_same_line(s);
  }
}

}  // namespace tarn::format

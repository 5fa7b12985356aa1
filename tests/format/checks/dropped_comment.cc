#include "format/checks/dropped_comment.h"

#include <cstdint>
#include <string>
#include <vector>

#include "format/printer.h"
#include "support/text.h"
#include "syntax/lexer.h"

namespace tarn::format::testing {

using syntax::ParsedFile;

namespace {

// Calls `visit(token)` for every token of `text`, comments included, in order, with spans
// into `text`; false when the text does not lex. Lexes a piece at a time, each piece ending
// after a line break, so that the token list of a large text never exists whole: a piece that
// lexes holds whole tokens (an open string or comment at its end would not lex), and after a
// line break the lexer reads on as it would in the whole text. A piece that does not lex grows
// until it does or until it is the rest of the text.
template <typename Visit>
bool for_each_token(std::string_view text, Visit&& visit) {
  constexpr size_t kPiece = 64 * 1024;
  syntax::TokenLexer lexer = syntax::build_token_lexer();
  size_t start = 0;
  size_t length = kPiece;
  while (start < text.size()) {
    size_t end = start + length >= text.size() ? text.size() : text.find('\n', start + length);
    end = end == std::string_view::npos ? text.size() : end + (end < text.size() ? 1 : 0);
    const syntax::LexResult lexed = syntax::lex_source(lexer, text.substr(start, end - start));
    if (!lexed.errors.empty() || !lexed.tokens) {
      if (end == text.size()) return false;
      length *= 2;
      continue;
    }
    for (syntax::LexedToken t : lexed.tokens->items()) {
      t.span.start += static_cast<uint32_t>(start);
      t.span.end += static_cast<uint32_t>(start);
      visit(t);
    }
    start = end;
    length = kPiece;
  }
  return true;
}

// How many literals, names and operators stand before a comment. The layout writes them in
// the source's order and never moves a comment across one; it adds and drops separators, and
// may write a comment on the other side of a bracket, a keyword, the ":" of an assignment or
// the "$" of "$[" next to it (after the "{" of "if (c) {", before the "}" ahead of "else").
// `text` is the text the token's span points into.
bool is_code(const syntax::LexedToken& t, std::string_view text) {
  if (t.kind == syntax::TokenKind::Op) {
    const std::string_view op = text.substr(t.span.start, t.span.end - t.span.start);
    return op != ":" && op != "$";
  }
  return t.kind < syntax::TokenKind::Comment;
}

// A comment as the check compares it: its text and how much code stands before it.
struct PlacedComment {
  std::string_view text;
  size_t code_before = 0;
};

std::vector<PlacedComment> placed_source_comments(const ParsedFile& source) {
  const std::string_view text = source.text();
  const std::vector<syntax::LexedToken>& tokens = source.tokens().items();
  std::vector<PlacedComment> placed;
  size_t next_token = 0;
  size_t code_before = 0;
  for (const syntax::LexedToken& c : source.comments().items()) {
    for (; next_token < tokens.size() && tokens[next_token].span.start < c.span.start;
         ++next_token) {
      if (is_code(tokens[next_token], text)) ++code_before;
    }
    placed.push_back(PlacedComment{
        trim_ascii_whitespace(text.substr(c.span.start, c.span.end - c.span.start)), code_before});
  }
  return placed;
}

// Which source comment each written one is. The layout writes comments in source order, each
// at most once and unchanged but for the white space around it, so the written comments are
// the source's in order with some left out. Of source comments of the same text, a written
// one is the first that stands where it stands among the code. (Comments of one text that no
// code separates stand at the same place: the text cannot tell which of them the layout
// wrote.) Returns the first source comment left out (the count when none is), or SIZE_MAX when
// the written comments are not the source's.
size_t first_left_out(const std::vector<PlacedComment>& source,
                      const std::vector<PlacedComment>& written) {
  // latest[k]: the last source comment the k-th written one can be, leaving room for all
  // after it.
  std::vector<size_t> latest(written.size());
  size_t bound = source.size();
  for (size_t k = written.size(); k-- > 0;) {
    do {
      if (bound == 0) return SIZE_MAX;
      --bound;
    } while (source[bound].text != written[k].text);
    latest[k] = bound;
  }
  size_t next = 0;
  for (size_t k = 0; k < written.size(); ++k) {
    const size_t place = written[k].code_before;
    auto distance = [&](size_t j) {
      const size_t at = source[j].code_before;
      return at > place ? at - place : place - at;
    };
    size_t best = SIZE_MAX;
    for (size_t j = next; j <= latest[k]; ++j) {
      if (source[j].text != written[k].text) continue;
      if (best == SIZE_MAX || distance(j) < distance(best)) {
        best = j;
        if (distance(j) == 0) break;
      } else if (source[j].code_before > place) {
        break;  // further on, the code only lies farther from the written comment's place
      }
    }
    if (best != next) return next;
    next = best + 1;
  }
  return next;
}

// The same by text alone, for written comments that are not all the source's: the first
// source comment not found, in order, among them.
size_t first_not_found(const std::vector<PlacedComment>& source,
                       const std::vector<PlacedComment>& written) {
  size_t next = 0;
  for (const PlacedComment& w : written) {
    if (next < source.size() && w.text == source[next].text) ++next;
  }
  return next;
}

// Whether the written comments can be the source's with comment `r` the first left out: those
// before it are the source's before it, and those after it are found, in order, among the
// source's after it, each at its own place.
bool can_leave_out_first(const std::vector<PlacedComment>& source,
                         const std::vector<PlacedComment>& written, size_t r) {
  if (written.size() < r) return false;
  auto same = [](const PlacedComment& a, const PlacedComment& b) {
    return a.text == b.text && a.code_before == b.code_before;
  };
  for (size_t i = 0; i < r; ++i) {
    if (!same(source[i], written[i])) return false;
  }
  size_t j = r + 1;
  for (size_t k = r; k < written.size(); ++k, ++j) {
    while (j < source.size() && !same(source[j], written[k])) ++j;
    if (j == source.size()) return false;
  }
  return true;
}

}  // namespace

std::optional<DroppedComment> find_dropped_comment(const ParsedFile& source,
                                                   std::string_view formatted,
                                                   const DroppedComment* claimed) {
  const syntax::TokenList& comments = source.comments();
  if (comments.empty()) return std::nullopt;
  auto dropped = [&](size_t index) { return comment_at(source, index); };
  const std::vector<PlacedComment> wanted = placed_source_comments(source);
  std::vector<PlacedComment> written;
  size_t code_before = 0;
  const bool lexed = for_each_token(formatted, [&](const syntax::LexedToken& t) {
    if (t.kind == syntax::TokenKind::Comment) {
      written.push_back(PlacedComment{
          trim_ascii_whitespace(formatted.substr(t.span.start, t.span.end - t.span.start)),
          code_before});
    } else if (is_code(t, formatted)) {
      ++code_before;
    }
  });
  if (!lexed) return dropped(0);
  if (claimed != nullptr) {
    for (size_t r = 0; r < wanted.size(); ++r) {
      if (wanted[r].text == claimed->text &&
          source.lines().line_of(comments.items()[r].span.start) + 1 == claimed->line &&
          can_leave_out_first(wanted, written, r)) {
        return dropped(r);
      }
    }
  }
  size_t first = first_left_out(wanted, written);
  if (first == SIZE_MAX) first = first_not_found(wanted, written);
  if (first < wanted.size()) return dropped(first);
  return std::nullopt;
}

}  // namespace tarn::format::testing

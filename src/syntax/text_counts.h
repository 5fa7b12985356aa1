// What a text holds, counted in one pass over its bytes with no allocation: how many tokens it
// can have, how deep its expressions can nest and how far its lines can be indented. Upper
// figures, for estimating what lexing, parsing and laying the text out will take before any of
// it is done.
//
//   const TextCounts counts = count_text(text);
//   if (counts.deepest > ...) ...
#pragma once

#include <cstddef>
#include <string_view>

#include "syntax/syntax.h"

namespace tarn::syntax {

struct TextCounts {
  size_t bytes = 0;
  // Tokens and lexer errors together, at most: each run of name or number characters, each
  // other character outside strings and comments, each string and each comment, and each
  // backslash in a string (an escape that may not lex). A lexer error is followed by a token
  // that lexes, or ends the text.
  size_t units = 0;
  // How deep the tree can nest: brackets, and each operator of a chain, which nests as deep as
  // it is long. Each bracket level counts one, and each operator since the last separator (";"
  // or ",", or a line that starts at the margin, outside brackets, where no operator ends the line
  // before it or starts it) of its level one more.
  size_t deepest = 0;
  // Characters that may each stand where the lexer finds an error: control characters and
  // backslashes, in strings (an escape that may not lex) or out of them.
  size_t error_marks = 0;
  // Statements and list items: separators (";" and ","), and lines that start at the margin
  // outside brackets.
  size_t items = 0;
  // Operator characters outside strings and comments: a layout that breaks a chain puts each
  // operator on a line of its own.
  size_t operators = 0;
  // Opening brackets: each a list, a call or a block, which cost more than a leaf.
  size_t opens = 0;
  // How deep the brackets alone nest.
  size_t deepest_brackets = 0;
  // The bracket levels around each unit, summed: a layout that breaks a list one item per line
  // indents each item by its level.
  size_t indent_sum = 0;
};

TextCounts count_text(std::string_view text);

// What a use of a text (formatting it, analysing it, printing its tree) takes for what its counts
// tell: so much a text, a unit, a list and a possible lexer error, beside the text itself.
struct CostsOfCounts {
  size_t per_text;
  size_t per_unit;
  size_t per_item;
  size_t per_open;
  size_t per_error_mark;
};

// The costs, with those of the text's depth: each level of brackets and each operator of a chain
// is a level of the parser's and the printer's recursion, which past a worker's stack goes on on
// fresh stacks of 1 MiB, about as much again as the frames that fill them (brisel's grammar takes
// an operator chain without recursion).
size_t cost_of_counts(const CostsOfCounts& costs, const TextCounts& counts, Syntax syntax);

}  // namespace tarn::syntax

// The indented outline of a syntax tree that `tarn parse` prints.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "syntax/expr.h"

namespace tarn::syntax {

// One line per node (children two columns right of their parent, query sections four), plus
// label lines for a binary node's operator, an empty argument list and the query sections.
// Walks with an explicit stack, so any depth is fine. The lines are handed to `sink` one at a
// time (without line terminator), not collected: a deep tree's indentation makes the whole
// outline quadratic in size. Stops early when `sink` returns false; returns whether every line
// was accepted.
bool print_ast_tree_lines(const ExprTree& tree, ExprId node, size_t depth,
                          const std::function<bool(std::string_view)>& sink);

}  // namespace tarn::syntax

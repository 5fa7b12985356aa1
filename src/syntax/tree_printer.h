// The indented outline of a syntax tree that `tarn parse` prints.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "syntax/expr.h"

namespace tarn::syntax {

// One line per node (children two columns right of their parent, query sections four), plus
// label lines for a binary node's operator, an empty argument list and the query sections.
// Walks with an explicit stack, so any depth is fine.
std::vector<std::string> print_ast_tree(const ExprTree& tree, ExprId node, size_t depth);

}  // namespace tarn::syntax

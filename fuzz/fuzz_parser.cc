// Any bytes: lex them, and when a token list comes back run both grammars over it. Neither
// may crash, hang or overflow the stack; a program, when present, must be walkable; and the
// quick first run must give exactly what the exact run alone gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/tree_printer.h"

using namespace tarn::syntax;

namespace {

// The errors with their spans, and every node reachable from the root with its kind and span.
std::string outline(const ParseOutput& out) {
  std::string shown;
  for (const ParseError& e : out.errors) {
    shown += std::to_string(e.span.start) + ".." + std::to_string(e.span.end) + " " +
             parse_error_display(e) + "\n";
  }
  if (!out.program) return shown;
  const ExprTree& tree = *out.program;
  std::vector<ExprId> stack{tree.root()};
  while (!stack.empty()) {
    ExprId id = stack.back();
    stack.pop_back();
    Span span = expr_span(tree, id);
    shown += std::to_string(static_cast<int>(tree.kind(id))) + " " + std::to_string(span.start) +
             ".." + std::to_string(span.end) + "\n";
    for_each_child(tree, id, [&](ExprId child) { stack.push_back(child); });
  }
  print_ast_tree_lines(tree, tree.root(), 2, [&](std::string_view line) {
    shown += line;
    shown += '\n';
    return true;
  });
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  if (!lexed.tokens) return 0;
  remove_comments(*lexed.tokens);
  const ParseOptions exact{.exact_only = true};
  for (bool ormel : {true, false}) {
    ParseOutput out = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, size)
                            : parse_program(BriselGrammar{}, *lexed.tokens, size);
    if (!out.program && out.errors.empty()) __builtin_trap();  // a failure needs its error
    ParseOutput reference = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, size, exact)
                                  : parse_program(BriselGrammar{}, *lexed.tokens, size, exact);
    if (outline(out) != outline(reference)) __builtin_trap();
  }
  return 0;
}

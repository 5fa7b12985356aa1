// Any bytes: lex them, and when a token list comes back run both grammars over it. Neither
// may crash, hang or overflow the stack; a program, when present, must be walkable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "syntax/tree_printer.h"

using namespace tarn::syntax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  if (!lexed.tokens) return 0;
  remove_comments(*lexed.tokens);
  ParseOutput ormel = parse_program(OrmelGrammar{}, *lexed.tokens, size);
  ParseOutput brisel = parse_program(BriselGrammar{}, *lexed.tokens, size);
  for (const ParseOutput* out : {&ormel, &brisel}) {
    if (!out->program && out->errors.empty()) __builtin_trap();  // a failure needs its error
    for (const ParseError& e : out->errors) (void)lex_error_display(e);
    if (out->program) {
      print_ast_tree_lines(*out->program, out->program->root(), 2,
                           [](std::string_view) { return true; });
    }
  }
  return 0;
}

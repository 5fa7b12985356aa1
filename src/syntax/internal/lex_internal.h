// The two passes behind lex_source, exposed for tests and the fuzzer, which check that they
// agree.
#pragma once

#include <optional>
#include <string_view>

#include "syntax/lexer.h"

namespace tarn::syntax::lex {

// The pass that records errors: every rule tried in order, recovery, the end-of-input check.
LexResult lex_recording(std::string_view source);

// The fast pass alone: the tokens, or nothing when some token attempt fails.
std::optional<TokenList> lex_fast_only(std::string_view source);

}  // namespace tarn::syntax::lex

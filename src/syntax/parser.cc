#include "syntax/parser.h"

#include <algorithm>

namespace tarn::syntax {

void remove_comments(TokenList& tokens) {
  std::erase_if(tokens, [](const SpannedToken& t) { return t.token.kind == TokenKind::Comment; });
}

}  // namespace tarn::syntax

#include "syntax/parser.h"

#include <cstring>
#include <type_traits>

namespace tarn::syntax {

// Comments are rare, so the tokens between two of them move as one block.
void remove_comments(TokenList& tokens) {
  std::vector<LexedToken>& items = tokens.items();
  static_assert(std::is_trivially_copyable_v<LexedToken>);
  LexedToken* data = items.data();
  const size_t size = items.size();
  auto is_comment = [&](size_t i) { return data[i].kind == TokenKind::Comment; };
  size_t read = 0;
  while (read < size && !is_comment(read)) ++read;
  size_t write = read;
  while (read < size) {
    ++read;  // past the comment
    size_t run_end = read;
    while (run_end < size && !is_comment(run_end)) ++run_end;
    if (run_end > read) {
      std::memmove(data + write, data + read, (run_end - read) * sizeof(LexedToken));
      write += run_end - read;
    }
    read = run_end;
  }
  items.resize(write);
}

}  // namespace tarn::syntax

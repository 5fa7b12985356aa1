// Any bytes either lex or give errors, never a crash; the fast pass and the recording pass
// agree on the tokens; every span lies inside the text; reports over the result draw safely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "syntax/internal/lex_internal.h"
#include "syntax/lexer.h"
#include "syntax/report.h"

using namespace tarn::syntax;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_tokens(const TokenList& a, const TokenList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].token == b[i].token) || !(a[i].span == b[i].span)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  TokenLexer lexer = build_token_lexer();
  LexResult result = lex_source(lexer, source);
  LexResult recorded = lex::lex_recording(source);

  check(result.tokens.has_value() == recorded.tokens.has_value());
  check(result.errors.size() == recorded.errors.size());
  check(!result.errors.empty() || result.tokens.has_value());
  if (result.tokens) {
    check(same_tokens(*result.tokens, *recorded.tokens));
    size_t previous_end = 0;
    for (const SpannedToken& t : *result.tokens) {
      check(t.span.start >= previous_end && t.span.start < t.span.end && t.span.end <= size);
      previous_end = t.span.end;
    }
  }
  const LineIndex lines(source);
  for (const ParseError& error : recorded.errors) {
    check(error.span.start <= error.span.end && error.span.end <= size);
    check(!error.expected.empty());
    std::string text = render_report(report_parse_errors(error, "fuzz.orm"), lines, false);
    for (char c : text) check(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
  }
  return 0;
}

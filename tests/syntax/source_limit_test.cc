// Spans hold 32-bit positions: a source of 4 GiB or more is refused with an error before any
// of it is read, never lexed or parsed with positions that wrap.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string_view>

#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace tarn::syntax {
namespace {

TEST(SourceLimit, TooLongSourceIsRefused) {
  // Address space only, which no access may touch: reading any of it would crash the test.
  const size_t size = kMaxSourceBytes + size_t{1};
  void* region =
      mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space";
  std::string_view source(static_cast<const char*>(region), size);
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  EXPECT_FALSE(lexed.tokens);
  ASSERT_EQ(lexed.errors.size(), 1u);
  EXPECT_EQ(parse_error_display(lexed.errors[0]), "source text of 4 GiB or more cannot be lexed");
  munmap(region, size);

  for (bool ormel : {true, false}) {
    ParseOutput out = ormel ? parse_program(OrmelGrammar{}, {}, size)
                            : parse_program(BriselGrammar{}, {}, size);
    EXPECT_FALSE(out.program);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(parse_error_display(out.errors[0]), "source text of 4 GiB or more cannot be parsed");
  }
}

TEST(SourceLimit, LongestSourceKeepsItsEndPosition) {
  // An empty brisel program's block spans the end position, the largest one a Span holds.
  ParseOutput out = parse_program(BriselGrammar{}, {}, kMaxSourceBytes);
  ASSERT_TRUE(out.program);
  EXPECT_EQ(expr_span(*out.program, out.program->root()), (Span{UINT32_MAX, UINT32_MAX}));
}

}  // namespace
}  // namespace tarn::syntax

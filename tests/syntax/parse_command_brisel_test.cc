// `tarn parse` on brisel sources, end to end through the real executable: the exact tree on
// standard output and the exact header line of every report on standard error. The lexer is
// seen through the literals the tree shows, the shape the tokens give, and its reports.
#include <string>
#include <vector>

#include "syntax/parse_command.h"

namespace tarn::syntax::testing {
namespace {

class ParseBrisel : public ParseCommand {
 protected:
  ParseRun parse_brisel(const std::string& text) {
    ParseRun run = parse_source(text, "prog.bri");
    EXPECT_EQ(run.exit_code, 0) << text;
    return run;
  }
};

// "a\nb" -> "Program:\n  block\n    a\n    b\n": the tree lines under the program header, each
// given without the block's indent.
std::string tree(std::initializer_list<const char*> lines) {
  std::string out = "Program:\n  block\n";
  for (const char* line : lines) out += std::string("    ") + line + "\n";
  return out;
}

struct Case {
  const char* source;
  std::string out;                  // "" = no tree
  std::vector<std::string> errors;  // exact report headers, in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.source << '"'; }

class BriselTreesAndReports : public ParseBrisel, public ::testing::WithParamInterface<Case> {};

TEST_P(BriselTreesAndReports, MatchExactly) {
  const Case& c = GetParam();
  ParseRun outcome = parse_brisel(c.source);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.errors, c.errors);
}

// Statements, blocks and the control forms.
INSTANTIATE_TEST_SUITE_P(Statements, BriselTreesAndReports, ::testing::Values(
    Case{"a; b;", tree({"id", "id"}), {}},
    Case{";", "", {"found 'Punc';'' expected statements, or end of input"}},
    Case{"a;; b", "", {"found 'Punc';'' expected statement, or end of input"}},
    // Statements without ";" between them run together as one application.
    Case{"x: 1\ny: 2", tree({"assign", "  id", "  unary", "    Int'1'", "    assign", "      id",
                             "      Int'2'"}), {}},
    Case{"if[]", tree({"if", "  nil", "  block", "  nil"}), {}},
    Case{"if[c; ]", tree({"if", "  id", "  block", "    nil", "  nil"}), {}},
    Case{"if[c; :x; raise y; if[d]]",
         tree({"if", "  id", "  block", "    return", "    raise", "    if", "      id",
               "      block", "      nil", "  nil"}), {}},
    Case{"while[i<3; i: i+1]",
         tree({"while", "  binary", "    id", "    binary op", "    Int'3'", "  block",
               "    assign", "      id", "      binary", "        id", "        binary op",
               "        Int'1'"}), {}},
    Case{"try[]catch[]", tree({"try", "  block", "    nil", "  id", "  block", "    nil"}), {}},
    Case{"try[a]", "", {"found end of input expected 'Catch'"}},
    Case{":x", tree({"return"}), {}},
    Case{":[1; 2]", tree({"call", "  id", "  Int'1'", "  Int'2'"}), {}},
    Case{"raise `oops", tree({"raise"}), {}},
    Case{"return x", "", {"found 'Return' expected statements, or end of input"}},
    Case{"x: if[c; 1]", "",
         {"found 'If' expected inline_expr, 'Op'$'', call, function, bracket, dataframe, matrix, "
          "dictionary, list, literal, identifier, or arguments in assignment at 0..2"}},
    Case{"f[x] g[y]", tree({"unary", "  call", "    id", "    id", "  call", "    id", "    id"}),
         {}}));

// Conditionals: an expression that ends at its "]", and an operand inside a chain.
INSTANTIATE_TEST_SUITE_P(Conditionals, BriselTreesAndReports, ::testing::Values(
    Case{"$[c;; b]", tree({"if else", "  id", "  nil", "  id"}), {}},
    Case{"$[]", tree({"if else", "  nil"}), {}},
    Case{"x: $[c; 1; 2]", tree({"assign", "  id", "  if else", "    id", "    Int'1'",
                                "    Int'2'"}), {}},
    Case{"$[c;1;2] + 3", "", {"found 'Op'+'' expected 'Punc';'', or end of input"}},
    Case{"$[c; 1; 2][x]", "", {"found 'Punc'['' expected 'Punc';'', or end of input"}},
    Case{"x + $[c; a; b] + 1",
         tree({"binary", "  id", "  binary op", "  binary", "    if else", "      id",
               "      id", "      id", "    binary op", "    Int'1'"}), {}},
    Case{"f[$[c;1;2]]", tree({"call", "  id", "  if else", "    id", "    Int'1'",
                              "    Int'2'"}), {}}));

// Operators fold from the right at one precedence; juxtaposition applies to the right.
INSTANTIATE_TEST_SUITE_P(Folds, BriselTreesAndReports, ::testing::Values(
    Case{"2 * 3 + 4", tree({"binary", "  Int'2'", "  binary op", "  binary", "    Int'3'",
                            "    binary op", "    Int'4'"}), {}},
    Case{"a + b: c", tree({"binary", "  id", "  binary op", "  binary", "    id",
                           "    binary op", "    id"}), {}},
    Case{"a::b", tree({"binary", "  id", "  binary op", "  id"}), {}},
    Case{"1: 2", tree({"binary", "  Int'1'", "  binary op", "  Int'2'"}), {}},
    Case{"f x + 1", tree({"unary", "  id", "  binary", "    id", "    binary op", "    Int'1'"}),
         {}},
    Case{"f[x] + 1", tree({"binary", "  call", "    id", "    id", "  binary op", "  Int'1'"}),
         {}},
    Case{"- x", "", {"found 'Id'x'' expected arguments in binary at 0..1"}},
    Case{"f[1][2]", "", {"found 'Int'2'' expected 'Punc'['' in binary at 4..5 in unary at 0..5"}},
    Case{"f[[1 2; 3 4]]", tree({"unary", "  id", "  matrix", "    Int'1 2'", "    Int'3 4'"}),
         {}}));

// Calls and their omitted arguments.
INSTANTIATE_TEST_SUITE_P(Calls, BriselTreesAndReports, ::testing::Values(
    Case{"f[]", tree({"call", "  id", "  (0 arg)"}), {}},
    Case{"f[;]", tree({"call", "  id", "  delayed arg", "  delayed arg"}), {}},
    Case{"f[;x]", tree({"call", "  id", "  delayed arg", "  id"}), {}},
    Case{"+[1; 2]", tree({"call", "  id", "  Int'1'", "  Int'2'"}), {}},
    Case{"(f)[x]", tree({"call", "  list", "    id", "  id"}), {}},
    Case{"{[x] x}[1]", tree({"call", "  fn", "    id", "    block", "      id", "  Int'1'"}), {}},
    Case{"f[+]", "", {"found 'Punc']'' expected arguments in binary at 2..3 in assignment at 0..3"}},
    // Not an indexed assignment (no leading empty index): a call, then ":" as an operator.
    Case{"a[;1]: 2", tree({"binary", "  call", "    id", "    delayed arg", "    Int'1'",
                           "  binary op", "  Int'2'"}), {}}));

// Collections, functions and the two validations.
INSTANTIATE_TEST_SUITE_P(Collections, BriselTreesAndReports, ::testing::Values(
    Case{"(+; -)", tree({"list", "  id", "  id"}), {}},
    Case{"(a;)", tree({"list", "  id"}), {}},
    Case{"(;)", "", {"found 'Punc';'' expected 'Punc'['', inline_expr, something else, or "
                     "'Punc')'' in binary at 0..1"}},
    Case{"{x + 1}", "", {"found 'Op'+'' expected 'Op':'' in binary at 0..2"}},
    Case{"{1: 2}", "", {"found 'Int'1'' expected function params, identifier, or 'Punc'}'' in "
                        "binary at 0..1"}},
    Case{"([k] a: 1)", "", {"found 'Id'k'' expected 'Punc']'', or 'Punc'['' in binary at 0..2"}},
    Case{"([] a: 1 2; b: `x`y)", tree({"table", "  column", "    id", "    Int'1 2'", "  column",
                                      "    id", "    Symbol'`x`y'"}), {}},
    Case{"[[]]", tree({"matrix"}), {}},
    Case{"[1 2]", "", {"found 'Int'1 2'' expected 'Punc'['' in binary at 0..1"}},
    Case{"{[x] a;; b}", tree({"fn", "  id", "  block", "    id", "    nil", "    id"}), {}},
    Case{"x: {[] }", tree({"assign", "  id", "  fn", "    block", "      nil"}), {}},
    Case{"{[x; -1] x}", "", {"found 'Int'-1'' expected identifier, operator, or 'Punc']'' in "
                             "binary at 0..4"}},
    Case{"{[mod; xbar] 1}", tree({"fn", "  id", "  id", "  block", "    Int'1'"}),
         {"built-in functions cannot be used as parameter name",
          "built-in functions cannot be used as parameter name"}},
    // Parsed by several alternatives, kept once, with the contexts of the one that stays.
    Case{"{[mod] 1}[2]", tree({"call", "  fn", "    id", "    block", "      Int'1'", "  Int'2'"}),
         {"built-in functions cannot be used as parameter name"}},
    Case{"f {[mod] 1}", tree({"unary", "  id", "  fn", "    id", "    block", "      Int'1'"}),
         {"built-in functions cannot be used as parameter name in unary at 0..11"}},
    // The function is abandoned, and its validation error with it.
    Case{"{[mod] 1", "", {"found end of input expected operator, inline_expr, 'Punc';'', or "
                          "'Punc'}'' in binary at 7..8"}},
    Case{"a[]", tree({"call", "  id", "  (0 arg)"}), {}},
    Case{"a[]: b[]: 1", tree({"assign", "  id", "  assign", "    id", "    Int'1'"}),
         {"required at least one index for indices assignment in assignment at 0..11",
          "required at least one index for indices assignment in assignment at 5..11"}},
    Case{"select a[]: 1 from t",
         tree({"Select query", "  op", "    assign", "      id", "      Int'1'", "  from",
               "    id"}),
         {"required at least one index for indices assignment in assignment at 7..13 in query "
          "at 0..20"}}));

// Queries: "," separates columns and conditions; clauses only in their order.
INSTANTIATE_TEST_SUITE_P(Queries, BriselTreesAndReports, ::testing::Values(
    Case{"select a, from t", tree({"Select query", "  op", "    id", "  from", "    id"}), {}},
    Case{"select a from t where", tree({"Select query", "  op", "    id", "  from", "    id"}),
         {}},
    Case{"n: count select a from t",
         tree({"assign", "  id", "  unary", "    id", "    Select query", "      op",
               "        id", "      from", "        id"}), {}},
    Case{"select a from t limit", "", {"found end of input expected inline_expr in query at 0..21"}},
    Case{"select a from t where x,", "",
         {"found end of input expected inline_expr in query at 0..24"}},
    Case{"select , a from t", "",
         {"found 'Punc','' expected identifier, inline_expr, 'By', or 'From' in query at 0..6"}},
    Case{"delete a from t where x", "",
         {"found 'Where' expected indices, 'Op':'', arguments, operator, inline_expr, "
          "'Punc';'', or end of input in assignment at 14..15 in query at 0..15"}}));

// The lexer seen through the tree: which tokens a text makes decides the shape and the literals.
INSTANTIATE_TEST_SUITE_P(Tokens, BriselTreesAndReports, ::testing::Values(
    Case{"1.5e+3", tree({"binary", "  Float'1.5e'", "  binary op", "  Int'3'"}), {}},
    Case{"1e-3", tree({"unary", "  Float'1e'", "  Int'-3'"}), {}},
    Case{"1.5e05", tree({"unary", "  Float'1.5e0'", "  Int'5'"}), {}},
    Case{"1.5 -0w 0n 2e", tree({"Float'1.5 -0w 0n 2e'"}), {}},
    Case{"0n 1 0n 2.5", tree({"binary", "  Int'0n 1 0n 2'", "  binary op", "  Int'5'"}), {}},
    Case{"1 0w", tree({"unary", "  Int'1 0'", "  id"}), {}},
    Case{"007", tree({"unary", "  Int'0'", "  unary", "    Int'0'", "    Int'7'"}), {}},
    Case{"0nf 0nh 1i0032", tree({"unary", "  Float'0nf'", "  unary", "    Int'0nh'",
                                 "    Int'1i0032'"}), {}},
    Case{"-0n", tree({"unary", "  Int'-0'", "  id"}), {}},
    Case{"1-1", tree({"unary", "  Int'1'", "  Int'-1'"}), {}},
    Case{"1 - 2", tree({"binary", "  Int'1'", "  binary op", "  Int'2'"}), {}},
    Case{"x:-1", tree({"binary", "  id", "  binary op", "  Int'1'"}), {}},
    // One separator joins items, line breaks and wide spaces included; two end the vector.
    Case{"1\n2", tree({"Int'1\n2'"}), {}},
    Case{"1\r\n2", tree({"unary", "  Int'1'", "  Int'2'"}), {}},
    Case{"1\xc2\xa0" "2 3\xe3\x80\x80" "4", tree({"Int'1\xc2\xa0" "2 3\xe3\x80\x80" "4'"}), {}},
    Case{"2023.01.15 2023.01.16  12:00:00",
         tree({"unary", "  Date'2023.01.15 2023.01.16'", "  Time'12:00:00'"}), {}},
    Case{"2023.01.150", tree({"unary", "  Date'2023.01.15'", "  Int'0'"}), {}},
    Case{"12:30:00.1234567891", tree({"unary", "  Time'12:30:00.123456789'", "  Int'1'"}), {}},
    Case{"2023.01.15D12:30", tree({"unary", "  Timestamp'2023.01.15D'", "  binary", "    Int'12'",
                                   "    binary op", "    Int'30'"}), {}},
    Case{"01D 2D12:00:00", tree({"unary", "  Int'0'", "  Duration'1D 2D12:00:00'"}), {}},
    Case{"0x1g", tree({"unary", "  Hex'0x1'", "  id"}), {}},
    Case{"1b0", tree({"unary", "  Bool'1b'", "  Int'0'"}), {}},
    Case{"true True", tree({"unary", "  Bool'true'", "  id"}), {}},
    Case{"`a.b/c:d\\e_f-g`", tree({"Symbol'`a.b/c:d\\e_f-g`'"}), {}},
    Case{"\"a\\n\\\"'\" 'b\\'\"'", tree({"unary", "  Str'a\\n\\\"''", "  Column'b\\'\"'"}), {}},
    Case{"x mod 3", tree({"binary", "  id", "  binary op", "  Int'3'"}), {}},
    Case{"mod.b + 1", tree({"binary", "  id", "  binary op", "  Int'1'"}), {}},
    Case{"function", "", {"found 'Fn' expected statements, or end of input"}},
    Case{"iffy if1 If", tree({"unary", "  id", "  unary", "    id", "    id"}), {}},
    Case{"a.1b", tree({"binary", "  id", "  binary op", "  Bool'1b'"}), {}},
    Case{"1.a", tree({"unary", "  Int'1'", "  id"}), {}},
    // Comments: a line comment may end at the end of the text; block comments do not nest.
    Case{"x // note", tree({"id"}), {}},
    Case{"/* c */ f[x] // d\n", tree({"call", "  id", "  id"}), {}},
    Case{"a+//note\nb", tree({"binary", "  id", "  binary op", "  unary", "    id", "    id"}), {}},
    Case{"x /* never closed", tree({"binary", "  id", "  binary op", "  unary", "    id",
                                    "    id"}), {}},
    Case{"x; /*/ y", "", {"found 'Id'y'' expected arguments in binary at 3..6"}}));

// Lexer reports: what the report says was found and where, whether the expected items include
// the end of input, and whether the tokens still reached the parser.
struct LexCase {
  const char* source;
  std::string out;
  std::vector<std::string> found;   // the "found ..." part of each header, in order
  std::vector<std::string> places;  // "line:col" of each report
  std::vector<bool> ends_expected;  // each header ends with ", or end of input"
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << '"' << c.source << '"'; }

class LexerReports : public ParseBrisel, public ::testing::WithParamInterface<LexCase> {};

TEST_P(LexerReports, FoundPlaceAndPresence) {
  const LexCase& c = GetParam();
  ParseRun outcome = parse_brisel(c.source);
  EXPECT_EQ(outcome.out, c.out);
  ASSERT_EQ(outcome.errors.size(), c.found.size());
  EXPECT_EQ(outcome.places, c.places);
  for (size_t i = 0; i < c.found.size(); ++i) {
    const std::string& error = outcome.errors[i];
    EXPECT_EQ(error.rfind(c.found[i] + " expected ", 0), 0u) << error;
    const std::string tail = ", or end of input";
    const bool ends = error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(ends, c.ends_expected[i]) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Recovery, LexerReports, ::testing::Values(
    // Whitespace alone makes no token list: one report at the end of the text, no tree.
    LexCase{"\n", "", {"found end of input"}, {"1:1"}, {false}},
    LexCase{"\xc2\xa0\xe3\x80\x80", "", {"found end of input"}, {"1:3"}, {false}},
    // A character that starts no token, with a token after it: one report, tokens kept.
    LexCase{"a \\ b", tree({"unary", "  id", "  id"}), {"found '\\'"}, {"1:3"}, {false}},
    LexCase{"a \\\\\\ b", tree({"unary", "  id", "  id"}), {"found '\\'"}, {"1:3"}, {false}},
    // ...and with nothing after it: no token list, end of input among the expected items.
    LexCase{"a \\  ", "", {"found '\\'"}, {"1:3"}, {true}},
    LexCase{"caf\xc3\xa9", "", {"found '\xc3\xa9'"}, {"1:4"}, {true}},
    LexCase{"\xef\xbb\xbf" "1", tree({"Int'1'"}), {"found '\xef\xbb\xbf'"}, {"1:1"}, {false}},
    LexCase{"`\xc3\xa9 x", tree({"unary", "  Symbol'`'", "  id"}), {"found '\xc3\xa9'"}, {"1:2"},
            {false}},
    // An unclosed string is reported at the end of the text, and the quote skipped.
    LexCase{"\"abc", tree({"id"}), {"found end of input"}, {"1:5"}, {false}},
    LexCase{"abc\"", "", {"found end of input"}, {"1:5"}, {false}},
    // A backslash that starts no escape: reported at the character after it; the backslash
    // then starts no token, and the closing quote opens a string that never closes.
    LexCase{"\"a\\qb\" c", tree({"unary", "  id", "  unary", "    id", "    id"}),
            {"found 'q'", "found '\\'", "found end of input"}, {"1:4", "1:3", "1:9"},
            {false, false, false}}));

}  // namespace
}  // namespace tarn::syntax::testing

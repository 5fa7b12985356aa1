// `tarn parse` on ormel sources, seen from outside: the exact one-line error texts (their
// expected-pattern order and context spans in bytes), the order of the reports, the printed
// tree, and where the reports point. The cases mix the grammar's paths that a parser rewrite
// most easily disturbs: validations inside abandoned and kept alternatives, nested context
// labels, failures after re-parsed prefixes, and deep nesting.
#include <string>
#include <vector>

#include "syntax/parse_command.h"

namespace tarn::syntax::testing {
namespace {

// Fixture whose runs all go through ParseCommand's scratch directory, so every case reuses the
// single path "case.orm" and its report arrows all name that one file.
class ParseOrmel : public ParseCommand {
 protected:
  // parse_source splits standard error into report headers, with "error: " removed, and the
  // "line:column" taken from each "--> file:" line. Only the header list and the output are
  // compared here.
  ParseRun parse_ormel(const std::string& source) { return parse_source(source, "case.orm"); }
};

// One end-to-end expectation. The name labels failure messages only and plays no part in the
// comparison.
struct Case {
  const char* name;
  std::string source;
  // The exact header of each report. Because the whole vector is compared, the count, the order
  // and every byte of the context spans all matter.
  std::vector<std::string> errors;
  std::string out;  // exact standard output ("" = no tree)
};

// Each case checks three channels at once: the exit code, the report headers and standard output.
// The cases show that validation reports can come with a tree, while any syntax error leaves
// standard output empty.
TEST_F(ParseOrmel, ErrorsAndTrees) {
  const Case cases[] = {
      {"context spans count bytes, not characters",
       "z: \"\xc3\xa9\" + )",
       {"found 'Punc')'' expected operand, or arguments in binary at 3..9 in assignment at 0..9"},
       ""},
      {"a kept validation error comes before the syntax error",
       "x(): 1 )",
       {"required at least one index for indices assignment in assignment at 0..6",
        "found 'Punc')'' expected operator, 'Punc';'', statement, or end of input "
        "in binary at 5..6 in assignment at 0..6"},
       ""},
      {"validation errors of both branches, in source order, and the tree",
       "if (c) { x(): 1 } else { function(+){} }",
       {"required at least one index for indices assignment in assignment at 9..15",
        "built-in functions cannot be used as parameter name"},
       "Program:\n"
       "  block\n"
       "    if\n"
       "      id\n"
       "      block\n"
       "        statement\n"
       "          assign\n"
       "            id\n"
       "            Int'1'\n"
       "      block\n"
       "        statement\n"
       "          fn\n"
       "            id\n"
       "            block\n"
       "              nil\n"},
      {"an inner assignment's context is not repeated by the outer one",
       "f: function(a, mod) { x(): [[1, 2]]; ([] k: 1, v) }",
       {"built-in functions cannot be used as parameter name in assignment at 0..51",
        "required at least one index for indices assignment in assignment at 22..35"},
       "Program:\n"
       "  block\n"
       "    statement\n"
       "      assign\n"
       "        id\n"
       "        fn\n"
       "          id\n"
       "          id\n"
       "          block\n"
       "            assign\n"
       "              id\n"
       "              matrix\n"
       "                Int'1'\n"
       "                Int'2'\n"
       "            statement\n"
       "              table\n"
       "                column\n"
       "                  id\n"
       "                  Int'1'\n"
       "                id\n"},
      {"a validation inside a query column carries both contexts",
       "select a: x(): 1 from t",
       {"required at least one index for indices assignment in assignment at 10..16 "
        "in query at 0..23"},
       "Program:\n"
       "  block\n"
       "    statement\n"
       "      Select query\n"
       "        op\n"
       "          column\n"
       "            id\n"
       "            assign\n"
       "              id\n"
       "              Int'1'\n"
       "        from\n"
       "          id\n"},
      {"validation errors of abandoned alternatives vanish",
       "y: x() + 1; [x(): 1, x()]",
       {"required at least one index for indices assignment in assignment at 13..19"},
       "Program:\n"
       "  block\n"
       "    assign\n"
       "      id\n"
       "      binary\n"
       "        call\n"
       "          id\n"
       "          (0 arg)\n"
       "        binary op\n"
       "        Int'1'\n"
       "    statement\n"
       "      list\n"
       "        assign\n"
       "          id\n"
       "          Int'1'\n"
       "        call\n"
       "          id\n"
       "          (0 arg)\n"},
      {"nested assignments and binaries: innermost context first",
       "[x: [x: [x: ]]] )",
       {"found 'Punc']'' expected inline_expr, or operand in assignment at 9..11 in binary at 8..11"},
       ""},
      {"a query inside a query reports the inner one",
       "select a from select a from t )",
       {"found 'Punc')'' expected indices, 'Op':'', arguments, operator, 'Where', 'Limit', "
        "'Punc';'', statement, or end of input in assignment at 28..29 in query at 14..29"},
       ""},
      {"nested calls re-read as assignment targets",
       "f(f(f())) )",
       {"found 'Punc')'' expected 'Op':'', operator, 'Punc';'', statement, or end of input "
        "in assignment at 0..9"},
       ""},
      {"nested brackets",
       "(((x))) )",
       {"found 'Punc')'' expected arguments, operator, 'Punc';'', statement, or end of input "
        "in binary at 0..7"},
       ""},
      {"an unlabelled operator match leaves something else",
       "[, 1]",
       {"found 'Punc','' expected inline_expr, something else, 'Punc']'', or 'Punc'['' "
        "in binary at 0..1"},
       ""},
      {"a dataframe needs empty brackets",
       "([k] v)",
       {"found 'Id'v'' expected arguments, operator, or 'Punc')'' in binary at 1..4"},
       ""},
      {"query sections sit four columns right of a nested query",
       "n: count(select a by g: k from t where x > 1, y limit 5)",
       {},
       "Program:\n"
       "  block\n"
       "    statement\n"
       "      assign\n"
       "        id\n"
       "        call\n"
       "          id\n"
       "          Select query\n"
       "            op\n"
       "              id\n"
       "            by\n"
       "              column\n"
       "                id\n"
       "                id\n"
       "            from\n"
       "              id\n"
       "            where\n"
       "              binary\n"
       "                id\n"
       "                binary op\n"
       "                Int'1'\n"
       "              id\n"
       "            limit\n"
       "              Int'5'\n"},
      {"try, while, delayed arguments and a bare return",
       "try { while (c) { f(,) } } catch (e) { return e }",
       {},
       "Program:\n"
       "  block\n"
       "    try\n"
       "      block\n"
       "        while\n"
       "          id\n"
       "          block\n"
       "            statement\n"
       "              call\n"
       "                id\n"
       "                delayed arg\n"
       "                delayed arg\n"
       "        nil\n"
       "      id\n"
       "      block\n"
       "        statement\n"
       "          return\n"},
  };
  // The cases run one after another, each in its own process, so a crash in one shows up only as
  // that case's failed expectations.
  for (const Case& c : cases) {
    ParseRun parsed = parse_ormel(c.source);
    // The exit code is expected to be 0 even when reports are present, so errors are detected only
    // through the text of the streams.
    EXPECT_EQ(parsed.exit_code, 0) << c.name;
    // On a mismatch, all of standard error is printed after the case name, so the full reports,
    // arrows included, are visible next to the header diff.
    EXPECT_EQ(parsed.errors, c.errors) << c.name << "\n" << parsed.err;
    // Standard output is compared byte for byte, so the two-space indentation of every tree line
    // is part of the expectation.
    EXPECT_EQ(parsed.out, c.out) << c.name;
  }
}

// The custom errors point at the validated text itself: the whole index list, and each
// offending parameter, whose context alone would not show it.
TEST_F(ParseOrmel, ValidationReportsPointAtTheirText) {
  // Checks only where reports point. Their header texts are already covered by ErrorsAndTrees.
  struct Located {
    const char* source;
    std::vector<std::string> locations;  // "line:column" of each report, in order
  } cases[] = {
      {"x ( ): 1", {"1:3"}},
      {"f: function(a, mod, +) {0}", {"1:16", "1:21"}},
      {"y: 1\nz: function(\n  mod) {0}", {"3:3"}},
  };
  // Each source here contains only validation errors, so a tree is still expected alongside the
  // reports.
  for (const Located& c : cases) {
    ParseRun parsed = parse_ormel(c.source);
    // Standard error is appended to the message so that a wrong position can be read against the
    // full report.
    EXPECT_EQ(parsed.places, c.locations) << c.source << "\n" << parsed.err;
    // A non-empty output confirms that the validation reports did not stop the tree from being
    // printed.
    EXPECT_NE(parsed.out, "") << c.source;
  }
}

// Nesting far past the normal stack: one exact error, no crash, no tree.
TEST_F(ParseOrmel, DeepBracketsGiveOneExactError) {
  // 100000 nested brackets must not exhaust the stack, and the one report must still carry the
  // exact span.
  const size_t depth = 100000;
  // The text is depth "(", then "x", then depth ")", then " )". The brackets cover bytes 0 to
  // 2*depth+1. With depth 1 the text is "(x) )", and the span is 0..3.
  ParseRun parsed = parse_ormel(std::string(depth, '(') + "x" + std::string(depth, ')') + " )");
  EXPECT_EQ(parsed.exit_code, 0);
  // Only the stray ")" after the nested brackets is reported, with a single binary context
  // spanning all the brackets. Any extra report, such as one per nesting level, would fail this
  // comparison.
  EXPECT_EQ(parsed.errors,
            std::vector<std::string>{
                "found 'Punc')'' expected arguments, operator, 'Punc';'', statement, or end of "
                "input in binary at 0.." + std::to_string(2 * depth + 1)});
  // Because of the syntax error, nothing is printed on standard output.
  EXPECT_EQ(parsed.out, "");
}

}  // namespace
}  // namespace tarn::syntax::testing

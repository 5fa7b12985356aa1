// The quick run (no error bookkeeping) must give exactly what the exact run gives: the same
// trees with the same spans, and, when it cannot answer, the same errors through the exact
// run. Compared on the golden sources, the example files and many cut and spliced variants of
// them, in both syntaxes, with the memo on and off.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"

#include "syntax/golden.h"

namespace tarn::syntax {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string show_span(Span span) {
  return std::to_string(span.start) + ".." + std::to_string(span.end);
}

struct Dump {
  std::string errors;  // each with its span and contexts
  std::string tree;    // every node reachable from the root in preorder: kind, span, token
  bool program = false;
  friend bool operator==(const Dump&, const Dump&) = default;
};

std::ostream& operator<<(std::ostream& out, const Dump& d) {
  return out << d.errors << (d.program ? "program:\n" : "no program\n") << d.tree;
}

Dump dump(const std::string& source, bool ormel, ParseOptions options) {
  TokenLexer lexer = build_token_lexer();
  LexResult lexed = lex_source(lexer, source);
  if (!lexed.tokens) return Dump{"no tokens\n", {}, false};
  remove_comments(*lexed.tokens);
  ParseOutput out = ormel ? parse_program(OrmelGrammar{}, *lexed.tokens, source.size(), options)
                          : parse_program(BriselGrammar{}, *lexed.tokens, source.size(), options);
  Dump d;
  for (const ParseError& e : out.errors) {
    d.errors += show_span(e.span) + " " + parse_error_display(e);
    for (const Context& c : e.contexts) {
      d.errors += " [" + std::string(c.label) + " " + show_span(c.span) + "]";
    }
    d.errors += "\n";
  }
  if (!out.program) return d;
  d.program = true;
  d.tree = golden::dump_tree(*out.program);
  return d;
}

std::vector<std::string> sources() {
  std::vector<std::string> out;
  for (const char* file : {"ormel_cases.txt", "brisel_trees.txt"}) {
    for (golden::Case& c : golden::read_file(std::string(TARN_TEST_DATA) + "/" + file).cases) {
      out.push_back(std::move(c.source));
    }
  }
  std::vector<std::string> files;
  for (const char* file : {"orders.orm", "stats.orm", "orders.bri"}) {
    files.push_back(read_file(std::string(TARN_TEST_DATA) + "/prefix/" + file));
  }
  out.insert(out.end(), files.begin(), files.end());
  // A literal or a name next to whatever may follow it: operators, arguments, indices,
  // juxtaposition, separators, the end.
  for (const char* text :
       {"x", "1", "x;", "1;", "x + 1", "1 + x", "x: 1", "x(1): 2", "x[1]: 2", "x(): 1", "f(1)",
        "f[1]", "f()", "f x", "f 1 2", "1 x", "x 1", "1(2)", "1[2]", "x(", "x[", "`a`b c", "f[x] y",
        "(x)", "(1)", "x, y", "[x, 1]", "(x; 1)", "{a: x}", "{a: 1; b: x}", "-1", "x -1", "f -x",
        "x -", "select x from t", "x y: 1", "$[x; 1; 2]", "if (x) { y }", "while (x) { 1 }",
        "f g h 1", "x mod 2", "mod", "x: y: 1", "return x", "raise 1", "x }", "1 )"}) {
    out.push_back(text);
  }
  // Cuts, splices and shuffled pieces of the files, from a fixed generator.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto below = [&](size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % n);
  };
  for (int i = 0; i < 300; ++i) {
    const std::string& text = files[below(files.size())];
    size_t a = below(text.size() + 1);
    size_t b = below(text.size() + 1);
    if (b < a) std::swap(a, b);
    switch (i % 3) {
      case 0: out.push_back(text.substr(0, a)); break;
      case 1: out.push_back(text.substr(0, a) + text.substr(b)); break;
      default: {
        std::string pieces;
        for (int k = 0; k < 6; ++k) pieces += text.substr(below(text.size()), below(30));
        out.push_back(pieces);
      }
    }
  }
  return out;
}

TEST(QuickRun, GivesWhatTheExactRunGives) {
  size_t programs = 0;
  size_t failures = 0;
  for (const std::string& source : sources()) {
    for (bool ormel : {true, false}) {
      for (bool memoize : {true, false}) {
        Dump exact = dump(source, ormel, {.memoize = memoize, .exact_only = true});
        Dump quick = dump(source, ormel, {.memoize = memoize});
        ASSERT_EQ(quick, exact) << (ormel ? "ormel" : "brisel") << (memoize ? "" : ", memo off")
                                << "\n" << source;
        ++(exact.program && exact.errors.empty() ? programs : failures);
      }
    }
  }
  // The inputs must reach both outcomes: answers of the quick run, and the exact run's.
  EXPECT_GT(programs, 0u);
  EXPECT_GT(failures, 0u);
}

// The quick run tries only the alternatives that the first token can start, reads a leading
// operand once for binary, application and operand alike, reads an ormel statement once for
// both ways of ending it, and reads brisel application chains in a loop. The sources sit on
// the edges of those shortcuts: the alternative that the first token picks fails and a later
// one must take over, a chain breaks off part way, an operand is followed by what may or may
// not continue it.
TEST(QuickRun, ShortcutsGiveWhatTheExactRunGives) {
  struct Case {
    std::string source;
    bool ormel;
  };
  // Indices longer than the quick run looks ahead for their end.
  std::string long_ormel_indices = "x(";
  std::string long_brisel_indices = "x[";
  for (int i = 0; i < 40; ++i) {
    long_ormel_indices += "1, ";
    long_brisel_indices += "1; ";
  }
  long_ormel_indices += "1)";
  long_brisel_indices += "1]";
  const Case cases[] = {
      // assignment targets with indices: the quick run skips the target when what follows
      // the indices' closing bracket is not ":"
      {"x(1): 2", true}, {"x(1)(2): 3", true}, {"x(f(1), [2, (3)]): 4", true},
      {"x(f(1), [2, (3)]) + 4", true}, {"x(1]: 2", true}, {"x((1): 2", true},
      {"x(1)", true}, {"x(): 1", true}, {"x({a: 1}): 2", true},
      {long_ormel_indices + ": 2", true}, {long_ormel_indices + " + 2", true},
      {"x[1]: 2", false}, {"x[1][2]: 3", false}, {"x[f[1]; (2; 3)]: 4", false},
      {"x[f[1]; (2; 3)] 4", false}, {"x[1): 2", false}, {"x[[1]: 2", false},
      {"x[]: 1", false}, {"x[{a: 1}]: 2", false},
      {long_brisel_indices + ": 2", false}, {long_brisel_indices + " 2", false},
      // ormel statements: with and without ";", keyword statements that fail and fall back
      {"x", true}, {"x;", true}, {"f(1)", true}, {"f(1);", true}, {"x: 1 y: 2", true},
      {"return x", true}, {"return x;", true}, {"return", true}, {"raise 1", true},
      {"raise", true}, {"if {x; 1; 2}", true}, {"if {x; 1; 2};", true}, {"if (x) { 1 }", true},
      {"if (x) { 1 } else { 2 };", true}, {"if (x) 1", true}, {"while (x) { 1 }", true},
      {"while x", true}, {"try { 1 } catch (e) { 2 }", true}, {"try 1", true},
      {"{a: 1}", true}, {"x; y", true}, {"x y", true}, {"x }", true},
      // ormel expressions: the first token picks an alternative that fails, operands with
      // and without operators after them
      {"select x from t", true}, {"select x", true}, {"delete x from t", true},
      {"delete from t where x", true}, {"update x from t where y limit 2", true},
      {"select from", true}, {"function(x) { x }", true}, {"function(x) { x }(1)", true},
      {"function(x) { x } + 1", true}, {"function x", true}, {"if {x} + 1", true},
      {"x: if {y; 1; 2}", true}, {"x(1): y", true}, {"x(1) + 2", true}, {"(x)(1)", true},
      {"[1](0)", true}, {"x +", true}, {"x + y * z", true}, {"x mod y", true}, {"+(1, 2)", true},
      {"f(x: 1)", true}, {"(x: 1)", true}, {"([] a: 1)", true}, {"[[1, 2]]", true},
      // ormel operands at "(": a bracket, a call of one, or neither
      {"(x)", true}, {"((x))", true}, {"(x)(1)", true}, {"(x)(1)(2)", true}, {"((x)(1))", true},
      {"(x) + 1", true}, {"(x)(", true}, {"(x", true}, {"()", true}, {"(+)", true},
      {"(+)(1, 2)", true}, {"([] a: 1)(0)", true}, {"f((x))", true}, {"f((x)(y))", true},
      {"(if {x; 1; 2})", true}, {"(x)[1]", true}, {"(x: 1)(2)", true},
      // brisel statements
      {"if[x; 1]", false}, {"if x", false}, {"while[x; 1]", false}, {"while x", false},
      {"try[1]catch[2]", false}, {"try 1", false}, {": x", false}, {":[x]", false},
      {": x; y", false}, {"raise x", false}, {"raise", false}, {"x; y; z", false},
      // brisel application chains: complete, broken off, ending in other expressions
      {"f g x", false}, {"f g", false}, {"f g +", false}, {"f g x + 1", false},
      {"f g x: 1", false}, {"f (g x)", false}, {"f[1] g[2] x", false}, {"f g h 1 2", false},
      {"f $[x; 1; 2]", false}, {"f $ x", false}, {"f -1", false}, {"- x", false},
      {"x -", false}, {"f raise x", false}, {"f select x from t", false},
      {"f g select x from t", false}, {"f {a: 1}", false}, {"f {[x] x} 1", false},
      {"f g )", false}, {"f g (x", false}, {"f (g x", false}, {"f g; h x", false},
      {"(f g; h x)", false}, {"f[g h; k l]", false}, {"x + f g y", false}, {"f g + h k", false},
      {"a: f b c", false}, {"a[1]: f b", false}, {"f 1 2 3", false}, {"1 2 f", false},
      // brisel operands at "(": a bracket, a list, a call of either, a dataframe
      {"(x)", false}, {"((x))", false}, {"(x)[1]", false}, {"(x)[1][2]", false},
      {"((x)[1])", false}, {"(x) + 1", false}, {"(x; y)", false}, {"(x; y)[1]", false},
      {"()", false}, {"()[1]", false}, {"(+)", false}, {"(+)[1; 2]", false}, {"(x", false},
      {"(x)[", false}, {"([] a: 1)", false}, {"([] a: 1)[0]", false}, {"f[(x)]", false},
      {"(x;)", false}, {"(f x)[1]", false},
  };
  for (const Case& c : cases) {
    for (bool memoize : {true, false}) {
      Dump exact = dump(c.source, c.ormel, {.memoize = memoize, .exact_only = true});
      Dump quick = dump(c.source, c.ormel, {.memoize = memoize});
      EXPECT_EQ(quick, exact) << (c.ormel ? "ormel" : "brisel")
                              << (memoize ? "" : ", memo off") << "\n" << c.source;
    }
  }
}

// Validation errors are only found in the exact run: a program with one must still carry it,
// and one raised in an abandoned alternative must not send the parse down the error path.
TEST(QuickRun, ValidationErrorsSurvive) {
  struct Case {
    const char* source;
    bool ormel;
    const char* errors;
  };
  const Case cases[] = {
      {"a(): 1", true,
       "1..3 required at least one index for indices assignment in assignment at 0..6"
       " [assignment 0..6]\n"},
      {"f()", true, ""},
      {"g: function(x, mod) { x }", true,
       "15..18 built-in functions cannot be used as parameter name in assignment at 0..25"
       " [assignment 0..25]\n"},
      {"f[]: 1", false,
       "1..3 required at least one index for indices assignment in assignment at 0..6"
       " [assignment 0..6]\n"},
      {"f[]", false, ""},
  };
  for (const Case& c : cases) {
    Dump quick = dump(c.source, c.ormel, {});
    EXPECT_EQ(quick, dump(c.source, c.ormel, {.exact_only = true})) << c.source;
    EXPECT_TRUE(quick.program) << c.source;
    EXPECT_EQ(quick.errors, c.errors) << c.source;
  }
}

}  // namespace
}  // namespace tarn::syntax

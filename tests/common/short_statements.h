// An ormel program of short statements, the kind that costs a run the most memory per source
// byte (the shortest tokens and nodes): `x1:1`, a one-line function and its call, a three-item
// list whose count is shown, an if/else and a one-line select, numbered and repeated. None is
// written as the formatter writes it, so `tarn fmt` rewrites every file of them.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::testing {

struct ShortStatements {
  std::string text, formatted;
};

// Statements until the text holds at least `bytes`, and the formatter's text of them.
inline ShortStatements short_statements(size_t bytes) {
  ShortStatements program;
  for (size_t i = 1; program.text.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    program.text += "x" + n + ":1\n" +
                    "f" + n + ":function(a){a+" + n + "};f" + n + "(2)\n" +
                    "v" + n + ":[1,2,3];show(count(v" + n + "))\n" +
                    "if (x" + n + ">0) {y" + n + ":1} else {y" + n + ":2}\n" +
                    "q" + n + ":select a,b from t where a>" + n + "\n";
    program.formatted += "x" + n + ": 1;\n" +
                         "f" + n + ": function(a) {\n  a + " + n + "\n};\n" +
                         "f" + n + "(2);\n" +
                         "v" + n + ": [1, 2, 3];\n" +
                         "show(count(v" + n + "));\n" +
                         "if (x" + n + " > 0) {\n  y" + n + ": 1;\n} else {\n  y" + n + ": 2;\n}\n" +
                         "q" + n + ": select a, b from t where a > " + n + ";\n";
  }
  return program;
}

}  // namespace tarn::testing

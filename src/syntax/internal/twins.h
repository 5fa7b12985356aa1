// Switches for measuring what the quick ways through the syntax library save: the quick run's
// twins of grammar rules (see the parsing kit) and the lexer's shortcuts past its rules (see
// lexer.cc). A benchmark build of the library with -DTARN_TWINS_OFF=<mask> (the CMake option
// of the same name) turns the marked ones off: the results stay the same, only the time
// changes. Every other build has them all on.
#pragma once

#include <cstdint>

#ifndef TARN_TWINS_OFF
#define TARN_TWINS_OFF 0
#endif

namespace tarn::syntax {

enum class Twin : uint32_t {
  // Grammar rules in the quick run.
  Statement = 1 << 0,   // a statement that is no if, while or try form takes no memo entry
  InlineExpr = 1 << 1,  // inline_expr: the operand read once for every alternative
  Operand = 1 << 2,     // an operand at "(" reads its bracket first
  Leaf = 1 << 3,        // a literal or name that nothing continues, taken at once
  Target = 1 << 4,      // assignment: no target in sight, no attempt
  // The lexer's fast pass.
  LexNames = 1 << 16,          // names, dotted paths and words
  LexPunctuation = 1 << 17,
  LexNumbers = 1 << 19,        // plain number vectors
  LexTemporal = 1 << 20,       // plain dates, times and durations
  LexNullHexBinary = 1 << 21,  // "0n", hex literals, binary bools
};

constexpr bool twin_on(Twin twin) { return (TARN_TWINS_OFF & static_cast<uint32_t>(twin)) == 0; }

}  // namespace tarn::syntax

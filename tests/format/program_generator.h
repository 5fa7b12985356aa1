// Random programs of either syntax for the property tests: every node kind, with white
// space, line breaks and comments of every placement between the tokens. Most of them parse;
// the tests skip those that do not.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace tarn::format::testing {

// Every token goes through emit, which first appends random spacing, so comments and line breaks
// can fall before any token. The same seed and syntax give the same sequence of programs, because
// std::mt19937 is deterministic.
class ProgramGenerator {
 public:
  ProgramGenerator(bool brisel, uint32_t seed) : brisel_(brisel), rng_(seed) {}

  // `depth` bounds nesting: each level passes a smaller depth, and at zero or below only a literal
  // or a name is produced. out_ is cleared, so each call returns a fresh program.
  std::string program(int statements, int depth) {
    out_.clear();
    for (int i = 0; i < statements; ++i) {
      statement(depth, false);
      // Brisel needs ";" between statements and adds one after the last half the time. Ormel adds
      // one half the time, but never right after an if, while or try block.
      if (brisel_) {
        if (i + 1 < statements || chance(2)) emit(";");
      } else if (chance(2) && !last_was_block_) {
        emit(";");
      }
      // One statement in three is followed by a line break; half of those are a blank line.
      if (chance(3)) out_ += chance(2) ? "\n\n" : "\n";
    }
    return out_;
  }

 private:
  // chance(n) is true with probability 1/n, and pick(n) is uniform over 0 to n-1. Both need n of
  // at least 1.
  bool chance(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_) == 0; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // White space before a token: mostly one blank, sometimes more, a line break or a comment.
  void space() {
    // Only the very start of a program has an empty out_, so a program never begins with white
    // space.
    if (out_.empty()) return;
    // Cases 0 to 9 are special; the remaining 16 of the 26 values give one blank.
    switch (pick(26)) {
      case 0: out_ += "\n"; break;
      case 1: out_ += "  "; break;
      case 2: out_ += "\t"; break;
      // A line comment must end in a line break, or the next token would become part of the
      // comment.
      case 3: out_ += " // note " + std::to_string(comments_++) + "\n"; break;
      case 4: out_ += " /* c" + std::to_string(comments_++) + " */ "; break;
      case 5: out_ += "\n\n"; break;
      case 6: out_ += "\n// own line " + std::to_string(comments_++) + "\n"; break;
      case 7: out_ += ""; break;
      case 8: out_ += "\n/* own line " + std::to_string(comments_++) + " */\n"; break;
      case 9: out_ += "\n\n/* block " + std::to_string(comments_++) + " */\n\n"; break;
      default: out_ += " "; break;
    }
    // Nothing may glue two tokens into one.
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n' && out_.back() != '\t') {
      out_ += " ";
    }
  }
  void emit(const std::string& token) {
    space();
    out_ += token;
  }

  void literal() {
    static const char* kBoth[] = {"42",      "1 2 3",      "3.5",     "-7",   "`a",
                                  "`a`b",    "\"s\\\"q\"", "'col'",   "2024.01.02",
                                  "0n",      "0w",         "1b",      "0x1f", "1.5 2.5"};
    static const char* kBrisel[] = {"true", "12:30:00", "2024.01.02D12:30:00"};
    // One literal in six in Brisel comes from kBrisel; pick(3) matches its three entries, just as
    // the counts below match their arrays. Each count must change with its array.
    if (brisel_ && chance(6)) {
      emit(kBrisel[pick(3)]);
    } else {
      emit(kBoth[pick(static_cast<int>(std::size(kBoth)))]);
    }
  }
  void name() {
    static const char* kNames[] = {"x", "y", "total", "f", "g", "tbl", "qty", "px"};
    // Long names push constructs past the line width.
    if (chance(5)) {
      emit("a_rather_long_name_" + std::string(static_cast<size_t>(pick(30)), 'n'));
      return;
    }
    emit(kNames[pick(8)]);
  }
  void op() {
    static const char* kOps[] = {"+", "-", "*", "%", "<", ">", "=", "mod", "&", "|", "<=", "xbar"};
    emit(kOps[pick(12)]);
  }

  // Items separated by the list separator; `slots` allows empty items.
  template <typename Item>
  void items(int count, Item item, bool slots = false) {
    // A separator goes before every item but the first. With `slots`, one item in five is skipped
    // while its separator stays, so three items can read "a;;c".
    for (int i = 0; i < count; ++i) {
      if (i > 0) emit(brisel_ ? ";" : ",");
      if (slots && chance(5)) continue;
      item();
    }
  }

  void expr(int depth) {
    if (depth <= 0) {
      chance(2) ? literal() : name();
      return;
    }
    const int d = depth - 1;
    // Brisel draws from 17 cases and Ormel from 16, so case 16 is Brisel only. Cases 0 and 1 both
    // give a binary operator, doubling its weight.
    switch (pick(brisel_ ? 17 : 16)) {
      case 0:
      case 1: operand(d); op(); expr(d); break;
      case 2: call(d); break;
      case 3: name(); emit(":"); expr(d); break;
      case 4:
        name(); emit(brisel_ ? "[" : "(");
        items(1 + pick(2), [&] { expr(d); });
        emit(brisel_ ? "]" : ")"); emit(":"); expr(d);
        break;
      case 5: emit("("); expr(d); emit(")"); break;
      case 6: {
        // A brisel list of one item needs its separator, else it is a bracket.
        const int count = pick(4);
        emit(brisel_ ? "(" : "[");
        items(count, [&] { expr(d); });
        // A one-item Brisel list always gets the trailing separator, e.g. "(x;)". Other non-empty
        // lists get one a quarter of the time.
        if (count > 0 && ((brisel_ && count == 1) || chance(4))) emit(brisel_ ? ";" : ",");
        emit(brisel_ ? ")" : "]");
        break;
      }
      case 7:
        emit("{");
        items(pick(3), [&] { name(); emit(":"); expr(d); });
        emit("}");
        break;
      case 8: {
        // One column that begins with "(", written with and without a separator after it.
        const int count = pick(3);
        emit("("); emit("["); emit("]");
        // With one item, half the time it is wrapped in parentheses, and a third of those are
        // followed by an operator and a further expression.
        if (count == 1 && chance(2)) {
          emit("("); expr(d); emit(")");
          if (chance(3)) { op(); expr(d); }
        } else {
          items(count, [&] { if (chance(2)) { name(); emit(":"); } expr(d); });
        }
        if (count > 0 && chance(2)) emit(brisel_ ? ";" : ",");
        emit(")");
        break;
      }
      case 9:
        emit("["); emit("[");
        items(pick(3), [&] { literal(); });
        emit("]"); emit("]");
        break;
      case 10: function(d); break;
      case 11: conditional(d); break;
      case 12: query(d); break;
      case 13: literal(); break;
      case 14: name(); break;
      case 15: operand(d); op(); operand(d); break;
      case 16: operand(d); expr(d); break;  // brisel application
    }
  }

  // Each of the four forms has probability 1/4; the default case is pick value 3.
  void operand(int depth) {
    switch (pick(4)) {
      case 0: call(depth); break;
      case 1: emit("("); expr(depth); emit(")"); break;
      case 2: literal(); break;
      default: name(); break;
    }
  }

  void call(int depth) {
    name();
    emit(brisel_ ? "[" : "(");
    // Slots are allowed here, so calls can have empty arguments.
    items(pick(4), [&] { expr(depth); }, true);
    emit(brisel_ ? "]" : ")");
  }

  // Brisel writes "{[params] body}" and Ormel writes "function(params) { body }", each with 0 to 2
  // parameter names.
  void function(int depth) {
    if (brisel_) {
      emit("{"); emit("[");
      items(pick(3), [&] { name(); });
      emit("]");
      block_body(depth);
      emit("}");
      return;
    }
    emit("function"); emit("(");
    items(pick(3), [&] { name(); });
    emit(")"); emit("{");
    block_body(depth);
    emit("}");
  }

  void conditional(int depth) {
    emit(brisel_ ? "$" : "if");
    emit(brisel_ ? "[" : "{");
    // There are 1 to 5 parts separated by ";". Only parts after the first emit one, for both
    // syntaxes.
    const int count = 1 + pick(5);
    for (int i = 0; i < count; ++i) {
      if (i > 0 || !brisel_) {
        if (i > 0) emit(";");
      }
      if (!brisel_ && chance(6)) {
        // The depth is lowered again here; if it goes below zero, expr treats that as a leaf.
        emit("if"); emit("("); expr(depth - 1); emit(")"); emit("{"); block_body(depth - 1);
        emit("}");
        continue;
      }
      expr(depth - 1);
    }
    if (chance(3)) emit(";");
    emit(brisel_ ? "]" : "}");
  }

  void query(int depth) {
    emit(chance(3) ? "update" : "select");
    // Update is chosen one time in three, select otherwise. There are 0 to 2 columns, each named
    // one time in three.
    items(pick(3), [&] { if (chance(3)) { name(); emit(":"); } expr(depth - 1); });
    if (chance(2)) {
      emit("by");
      items(pick(2), [&] { name(); });
    }
    emit("from"); name();
    if (chance(2)) {
      emit("where");
      // The where clause may have zero conditions, and its separator is always "," in both
      // syntaxes.
      const int n = pick(3);
      for (int i = 0; i < n; ++i) {
        if (i > 0) emit(",");
        expr(depth - 1);
      }
    }
    if (chance(3)) { emit("limit"); literal(); }
  }

  // Statements of a block, brisel separated by ";", ormel optionally terminated.
  void block_body(int depth) {
    // A block has 0 to 3 statements, so empty blocks occur.
    const int count = pick(4);
    for (int i = 0; i < count; ++i) {
      if (brisel_ && i > 0) emit(";");
      statement(depth - 1, true);
      // This reads the flag set by the statement just generated.
      if (!brisel_ && chance(2) && !last_was_block_) emit(";");
    }
    if (brisel_ && chance(4)) emit(";");
  }

  void statement(int depth, bool nested) {
    // The flag is reset first, so only an Ormel if, while or try leaves it set; Brisel never sets
    // it.
    last_was_block_ = false;
    const int d = depth - 1;
    // At depth zero or below, case 6 is forced, which falls through to the leaf expression at the
    // end.
    switch (depth <= 0 ? 6 : pick(10)) {
      case 0:
        if (brisel_) {
          emit("if"); emit("["); expr(d); block_tail(d); emit("]");
        } else {
          emit("if"); emit("("); expr(d); emit(")"); emit("{"); block_body(d); emit("}");
          // Each further else is added with probability 1/3, so chains of any length are possible.
          // Half of them are else-if.
          while (chance(3)) {
            emit("else");
            if (chance(2)) {
              emit("if"); emit("("); expr(d); emit(")");
            }
            emit("{"); block_body(d); emit("}");
          }
          last_was_block_ = true;
        }
        return;
      case 1:
        if (brisel_) {
          emit("while"); emit("["); expr(d); block_tail(d); emit("]");
        } else {
          emit("while"); emit("("); expr(d); emit(")"); emit("{"); block_body(d); emit("}");
          last_was_block_ = true;
        }
        return;
      case 2:
        if (brisel_) {
          emit("try"); emit("["); block_slots(d); emit("]"); emit("catch"); emit("[");
          block_slots(d); emit("]");
        } else {
          emit("try"); emit("{"); block_body(d); emit("}"); emit("catch"); emit("(");
          name(); emit(")"); emit("{"); block_body(d); emit("}");
          last_was_block_ = true;
        }
        return;
      case 3:
        // A return appears only inside a block; at the top level, case 3 falls through to a plain
        // expression.
        if (nested) {
          emit(brisel_ ? ":" : "return");
          expr(d);
          return;
        }
        break;
      case 4: emit("raise"); expr(d); return;
      default: break;
    }
    // This is reached from the default cases and from the top-level case 3, with the full depth
    // rather than `d`.
    expr(depth);
  }

  // 0 to 2 statements, each preceded by ";"; one slot in five is left empty, giving ";;".
  void block_tail(int depth) {
    const int count = pick(3);
    for (int i = 0; i < count; ++i) {
      emit(";");
      if (!chance(5)) statement(depth - 1, true);
    }
  }
  // 1 to 3 slots separated by ";", each empty one time in five.
  void block_slots(int depth) {
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) {
      if (i > 0) emit(";");
      if (!chance(5)) statement(depth - 1, true);
    }
  }

  bool brisel_;
  std::mt19937 rng_;
  std::string out_;
  // Never reset by program(), so comment numbers keep rising across calls on the same generator.
  int comments_ = 0;
  bool last_was_block_ = false;
};

}  // namespace tarn::format::testing

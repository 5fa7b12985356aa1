#include "syntax/text_counts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarn::syntax {
namespace {

// What each byte is to the count.
enum class ByteClass : uint8_t { Space, Name, Open, Close, Separator, Quote, Other };

constexpr ByteClass class_of(unsigned char c) {
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return ByteClass::Space;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
      c >= 0x80) {
    return ByteClass::Name;
  }
  if (c == '(' || c == '[' || c == '{') return ByteClass::Open;
  if (c == ')' || c == ']' || c == '}') return ByteClass::Close;
  if (c == ';' || c == ',') return ByteClass::Separator;
  if (c == '"') return ByteClass::Quote;
  return ByteClass::Other;
}

struct ClassTable {
  ByteClass of[256];
  constexpr ClassTable() : of() {
    for (int c = 0; c < 256; ++c) of[c] = class_of(static_cast<unsigned char>(c));
  }
};
constexpr ClassTable kClasses;

}  // namespace

TextCounts count_text(std::string_view text) {
  TextCounts counts;
  counts.bytes = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // `depth` is the bracket levels and the operators counted at each of them, `chain` those of the
  // innermost level. The chains of the outer levels wait on a stack while a bracket is open; past
  // the levels it holds, an outer chain is not taken off `depth` when its level's separator comes,
  // so that `depth` stays an upper figure, until the statement ends.
  constexpr size_t kTrackedLevels = 64;
  size_t outer_chains[kTrackedLevels];
  size_t brackets = 0;
  size_t depth = 0;
  size_t chain = 0;
  // The last unit was an operator: a chain broken over lines goes on on the next one.
  bool after_operator = false;
  auto unit = [&] {
    ++counts.units;
    counts.indent_sum += brackets;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    switch (kClasses.of[c]) {
      case ByteClass::Space:
        // A line that starts at the margin outside brackets starts a statement, unless an operator
        // ends the line before it or starts it.
        if (c == '\n' && brackets == 0 && i + 1 < n && kClasses.of[s[i + 1]] != ByteClass::Space &&
            !after_operator && kClasses.of[s[i + 1]] != ByteClass::Other) {
          ++counts.items;
          depth = 0;
          chain = 0;
        }
        ++i;
        continue;
      case ByteClass::Name:
        unit();
        after_operator = false;
        while (i < n && kClasses.of[s[i]] == ByteClass::Name) ++i;
        continue;
      case ByteClass::Open:
        unit();
        if (brackets < kTrackedLevels) outer_chains[brackets] = chain;
        ++counts.opens;
        ++brackets;
        counts.deepest_brackets = std::max(counts.deepest_brackets, brackets);
        ++depth;
        chain = 0;
        break;
      case ByteClass::Close:
        unit();
        if (brackets > 0) {
          --brackets;
          depth -= std::min(depth, chain + 1);
          chain = brackets < kTrackedLevels ? outer_chains[brackets] : 0;
        }
        break;
      case ByteClass::Separator:
        unit();
        ++counts.items;
        depth = brackets == 0 ? 0 : depth - chain;
        chain = 0;
        break;
      case ByteClass::Quote: {
        // A string, to its closing quote: one token, and one more for each escape in it.
        unit();
        ++i;
        while (i < n && s[i] != '"') {
          if (s[i] == '\\') {
            unit();
            ++counts.error_marks;
            ++i;
          }
          if (i < n) ++i;
        }
        break;
      }
      case ByteClass::Other:
        if (c == '/' && i + 1 < n && (s[i + 1] == '/' || s[i + 1] == '*')) {
          // A comment: one token, to the end of its line or its "*/".
          unit();
          const char* end = nullptr;
          if (s[i + 1] == '/') {
            end = static_cast<const char*>(std::memchr(s + i, '\n', n - i));
          } else if (n - i >= 4) {
            std::string_view rest(text.data() + i + 2, n - i - 2);
            const size_t close = rest.find("*/");
            if (close != std::string_view::npos) end = rest.data() + close + 1;
          }
          i = end == nullptr ? n : static_cast<size_t>(end - text.data());
          after_operator = false;
          continue;
        }
        unit();
        if (c < 0x20 || c == 0x7f || c == '\\') ++counts.error_marks;
        ++counts.operators;
        ++depth;
        ++chain;
        break;
    }
    after_operator = kClasses.of[c] == ByteClass::Other;
    counts.deepest = std::max(counts.deepest, depth);
    ++i;
  }
  return counts;
}

size_t cost_of_counts(const CostsOfCounts& costs, const TextCounts& counts, Syntax syntax) {
  const bool ormel = syntax == Syntax::Ormel;
  const size_t per_bracket_level = ormel ? 768 : 2048;
  const size_t per_chain_level = ormel ? 200 : 48;
  const size_t chain_levels = counts.deepest - std::min(counts.deepest, counts.deepest_brackets);
  return costs.per_text + counts.bytes + costs.per_unit * counts.units + costs.per_item * counts.items +
         costs.per_open * counts.opens +
         costs.per_error_mark * counts.error_marks + per_bracket_level * counts.deepest_brackets +
         per_chain_level * chain_levels;
}

}  // namespace tarn::syntax

// Any bytes, in both syntaxes: formatting either fails cleanly or yields a text that parses
// to the same tree (see tests/format/tree_dump.h for what the layout may rewrite) and formats
// again without failing; and the check for lost comments finds one exactly when the output's
// comments are not the source's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/checks/dropped_comment.h"
#include "format/format.h"
#include "format/tree_dump.h"

using namespace tarn;

namespace {

// The comments of a parsed text, trimmed as the printer writes them.
std::vector<std::string_view> comment_texts(const syntax::ParsedFile& file) {
  std::vector<std::string_view> texts;
  for (const syntax::LexedToken& c : file.comments().items()) {
    std::string_view text = file.text().substr(c.span.start, c.span.end - c.span.start);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\v' || text.back() == '\f')) {
      text.remove_suffix(1);
    }
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  for (bool brisel : {false, true}) {
    const syntax::Syntax syntax = brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel;
    const syntax::ParsedFile parsed = syntax::parse_file(syntax, source);
    format::FormatOutcome outcome = format::format_parsed(parsed);
    const auto* result = std::get_if<format::FormattedText>(&outcome);
    if (result == nullptr) {
      if (!parsed.has_errors()) __builtin_trap();  // only a bad source may fail
      continue;
    }
    const std::string* formatted = &result->text;
    const std::optional<format::DroppedComment>& reported = result->dropped_comment;
    if (parsed.has_errors() || formatted->empty() || formatted->back() != '\n') __builtin_trap();
    // The printer's record and the check over its text agree on the comment (where the text
    // cannot tell comments of one text apart, the record must be one it may have left out).
    const std::optional<format::DroppedComment> found =
        format::testing::find_dropped_comment(parsed, *formatted, reported ? &*reported : nullptr);
    const bool dropped = found.has_value();
    if (dropped != reported.has_value()) __builtin_trap();
    if (found && (found->line != reported->line || found->text != reported->text)) __builtin_trap();
    // An empty program prints as one line break, which is white space only and does not lex.
    if (formatted->find_first_not_of(" \n") == std::string::npos) continue;
    const syntax::ParsedFile again = syntax::parse_file(syntax, *formatted);
    if (again.has_errors()) __builtin_trap();
    if (dropped != (comment_texts(again) != comment_texts(parsed))) __builtin_trap();
    if (format::testing::dump_tree(again) != format::testing::dump_tree(parsed)) __builtin_trap();
    if (!std::holds_alternative<format::FormattedText>(format::format_parsed(again))) {
      __builtin_trap();
    }
  }
  return 0;
}

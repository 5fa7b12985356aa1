// Whether a formatted text kept every comment of its source, asked of the text alone, without
// the printer: the tests and the fuzzer hold the printer's own record against it.
#pragma once

#include <optional>
#include <string_view>

#include "format/format.h"
#include "syntax/parsed_file.h"

namespace tarn::format::testing {

// The source's comments must all stand, in order, among the comments the text lexes to, each
// at its place among the literals, names and operators. Comments of one text with no such
// token between them stand at the same place, and the text cannot tell which of them it
// holds: then the comment `claimed` is named when it is one the text can have left out first.
std::optional<DroppedComment> find_dropped_comment(const syntax::ParsedFile& source,
                                                   std::string_view formatted,
                                                   const DroppedComment* claimed = nullptr);

}  // namespace tarn::format::testing

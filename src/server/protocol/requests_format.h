// The steps of the formatting request, apart so that each can be run on its own: the text is
// copied under the read lock, formatted without it, and the edit made under the lock again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/analysis/analyzer.h"
#include "server/protocol/handler.h"
#include "server/protocol/params.h"

namespace tarn::server {

// The document's last analysed text, shared with the document.
struct FormattingSnapshot {
  DocumentParam document;
  std::shared_ptr<const std::string> text;
};

// Nothing when the document is unknown or has no stored text.
std::optional<FormattingSnapshot> take_formatting_snapshot(ServerContext& context,
                                                           const DocumentParam& document);

// The formatted text, or the warning to show the user instead: the text does not format, or
// its formatted form would lose a comment.
struct FormattingOutcome {
  std::optional<std::string> formatted;
  std::optional<std::string> warning;
};
FormattingOutcome format_snapshot(const FormattingSnapshot& snapshot);

// The one edit replacing the whole text by `formatted`; null when the document's text is no
// longer the one formatted.
Json formatting_edit(ServerContext& context, const FormattingSnapshot& snapshot,
                     std::string formatted);

}  // namespace tarn::server

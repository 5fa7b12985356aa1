// Formatting: the whole document reformatted, answered as one edit over the whole text.
#include "server/protocol/requests_format.h"

#include "format/format.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"
#include "syntax/parsed_file.h"

namespace tarn::server {

std::optional<FormattingSnapshot> take_formatting_snapshot(ServerContext& context,
                                                           const DocumentParam& document) {
  AnalyzerReader reader = read_analyzer(context);
  const DocumentState* state = documents_get(reader.analyzer.documents, document.key);
  // A state without a stored text has no end position to replace up to.
  if (state == nullptr || state->positions.empty()) return std::nullopt;
  return FormattingSnapshot{document, state->positions.shared_text()};
}

FormattingOutcome format_snapshot(const FormattingSnapshot& snapshot) {
  // The syntax follows the URI, whatever the document was opened as.
  const syntax::Syntax syntax = syntax::syntax_for_file_name(snapshot.document.uri);
  // The document keeps no tokens and no tree: the text is parsed again.
  const syntax::ParsedFile file = syntax::parse_file(syntax, *snapshot.text);

  format::FormatOutcome outcome = format::format_parsed(file);
  if (const auto* error = std::get_if<format::FormatError>(&outcome)) {
    const bool too_large = error->kind == format::FormatError::Kind::OutputTooLarge;
    return FormattingOutcome{std::nullopt, "Failed to format source: " +
                                               (too_large ? error->text
                                                          : format::format_error_debug(*error))};
  }
  format::FormattedText& formatted = std::get<format::FormattedText>(outcome);
  if (const std::optional<format::DroppedComment>& dropped = formatted.dropped_comment) {
    return FormattingOutcome{
        std::nullopt, "Failed to format source: the comment on line " +
                          std::to_string(dropped->line) + " would be lost: " + dropped->text};
  }
  return FormattingOutcome{std::move(formatted.text), std::nullopt};
}

Json formatting_edit(ServerContext& context, const FormattingSnapshot& snapshot,
                     std::string formatted) {
  AnalyzerReader reader = read_analyzer(context);
  const DocumentState* state = documents_get(reader.analyzer.documents, snapshot.document.key);
  if (state == nullptr || state->positions.empty()) return nullptr;
  // The document changed while it was formatted: an edit of the old text would undo the change.
  const std::string_view text = *snapshot.text;
  if (state->source_text() != text) return nullptr;
  const LinePosition end = state->positions.position(static_cast<uint32_t>(text.size()));
  Json edit = Json::object();
  edit["range"] = range_json(Range{LinePosition{0, 0}, end});
  edit["newText"] = std::move(formatted);
  Json edits = Json::array();
  edits.push_back(std::move(edit));
  return edits;
}

Json handle_formatting(ServerContext& context, const Json& params) {
  const std::optional<DocumentParam> document = document_param(params);
  if (!document) return nullptr;
  const std::optional<FormattingSnapshot> snapshot = take_formatting_snapshot(context, *document);
  if (!snapshot) return nullptr;
  FormattingOutcome outcome = format_snapshot(*snapshot);
  if (outcome.warning) {
    log_message(context, MessageType::Warning, *outcome.warning);
    return nullptr;
  }
  return formatting_edit(context, *snapshot, std::move(*outcome.formatted));
}

}  // namespace tarn::server

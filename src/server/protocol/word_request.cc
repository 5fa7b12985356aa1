/*
 * Builds what position requests start from: the document and position read from the params, an
 * Analyzer reader, and the word found there under that same reader.
 */
#include "server/protocol/word_request.h"

#include <utility>

#include "server/analysis/lookups.h"

namespace tarn::server {

std::optional<WordRequest> word_request(ServerContext& context, const Json& params,
                                        WithoutWord without) {
  std::optional<TextPosition> at = text_position_param(params);
  if (!at) return std::nullopt;
  AnalyzerReader reader = read_analyzer(context);
  std::optional<std::string> word = word_at_position(reader.analyzer, at->document.key,
                                                     at->position.line, at->position.column);
  if (!word && without == WithoutWord::NoRequest) return std::nullopt;
  // With EmptyWord, a position without a word gives the empty string as the word.
  return WordRequest{std::move(*at), std::move(reader), std::move(word).value_or("")};
}

}  // namespace tarn::server

// What every request about the name at a position starts from.
//
//   std::optional<WordRequest> request = word_request(context, params);
//   if (!request) return nullptr;            // no position in the params, or no word there
//   ... request->analyzer(), request->word ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/protocol/handler.h"
#include "server/protocol/params.h"

namespace tarn::server {

// The document and position asked about, the Analyzer read-locked for as long as the request
// lives, and the word at the position (see word_at).
struct WordRequest {
  TextPosition at;
  AnalyzerReader reader;
  std::string word;

  const Analyzer& analyzer() const { return reader.analyzer; }
  const std::string& key() const { return at.document.key; }
  uint32_t line() const { return at.position.line; }
  uint32_t character() const { return at.position.column; }
};

// What a position without a word asks about: nothing (the request has no answer), or the empty
// word, the name a lone backquote stands for.
enum class WithoutWord : uint8_t { NoRequest, EmptyWord };

// Nothing when the params hold no document position, or when no word is at it and `without`
// is NoRequest.
std::optional<WordRequest> word_request(ServerContext& context, const Json& params,
                                        WithoutWord without = WithoutWord::NoRequest);

}  // namespace tarn::server

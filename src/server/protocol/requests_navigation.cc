// Where a name is defined and used: definition, references, highlights and rename.
#include "server/analysis/lookups.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"
#include "server/protocol/word_request.h"

namespace tarn::server {

// Lists every definition of the word: a word starting with a dot is searched with no scope, any
// other word within the scope at the cursor.
Json handle_definition(ServerContext& context, const Json& params) {
  const std::optional<WordRequest> request = word_request(context, params);
  if (!request) return nullptr;
  const std::string& word = request->word;
  std::optional<std::string> scope;
  if (!starts_with_dot(word)) {
    scope = scope_at_position(request->analyzer(), request->key(), request->line(),
                              request->character());
  }
  Json locations = Json::array();
  for (const SymbolDefinition& definition : find_definitions(request->analyzer(), word, scope)) {
    locations.push_back(location_json(definition.location));
  }
  return list_or_null(std::move(locations));
}

// find_references gets the document, the word and the cursor; each location it returns is sent
// unchanged, and none gives null.
Json handle_references(ServerContext& context, const Json& params) {
  const std::optional<WordRequest> request = word_request(context, params);
  if (!request) return nullptr;
  Json locations = Json::array();
  for (const Location& location : find_references(request->analyzer(), request->key(),
                                                  request->word, request->line(),
                                                  request->character())) {
    locations.push_back(location_json(location));
  }
  return list_or_null(std::move(locations));
}

Json handle_document_highlight(ServerContext& context, const Json& params) {
  // Away from any word the empty word is highlighted: the lone backquotes.
  const std::optional<WordRequest> request =
      word_request(context, params, WithoutWord::EmptyWord);
  if (!request) return nullptr;
  // Highlights stay in the requesting document, so only its own spans are converted, through its
  // own positions.
  const DocumentState* state = documents_get(request->analyzer().documents, request->key());
  if (state == nullptr) return nullptr;
  Json highlights = Json::array();
  for (const TextSpan span :
       document_references(*state, request->word, request->line(), request->character())) {
    Json highlight = Json::object();
    highlight["range"] = range_json(state->positions.range(span));
    highlights.push_back(std::move(highlight));
  }
  return list_or_null(std::move(highlights));
}

// Builds one edit per reference that has width, grouped by URI under changes; null when the word
// request or newName is missing, or when no edit results.
Json handle_rename(ServerContext& context, const Json& params) {
  const std::optional<WordRequest> request = word_request(context, params);
  const std::string* new_name = string_member(params, "newName");
  if (!request || new_name == nullptr) return nullptr;
  const std::vector<Location> references =
      find_references(request->analyzer(), request->key(), request->word, request->line(),
                      request->character());
  Json changes = Json::object();
  for (const Location& reference : references) {
    const Range& range = reference.range;
    // A reference without width has no text to replace: an edit there would insert the new
    // name next to the old one.
    if (range.start == range.end) continue;
    // The width counts columns on the start line only: "foo" at columns 4 to 7 gives 3, equal to
    // the word's size, so the plain new name is written.
    const uint32_t width = range.end.column - range.start.column;
    // A backquoted symbol is one character wider than its word.
    std::string text = width == request->word.size() ? *new_name : "`" + *new_name;
    Json edit = Json::object();
    edit["range"] = range_json(range);
    edit["newText"] = std::move(text);
    // changes[uri] creates the URI's array on first use, so edits for one file keep the order of
    // the references.
    changes[reference.uri].push_back(std::move(edit));
  }
  // When every reference is empty, no edit is made and the reply is null.
  if (changes.empty()) return nullptr;
  Json workspace_edit = Json::object();
  workspace_edit["changes"] = std::move(changes);
  return workspace_edit;
}

}  // namespace tarn::server

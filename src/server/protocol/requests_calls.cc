// The call hierarchy: the functions at a position, and the calls into and out of a function.
#include <map>

#include "server/analysis/lookups.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"

namespace tarn::server {

namespace {

// The `name` of the request's `item`: everything else in the item is ignored.
const std::string* item_name(const Json& params) {
  const Json* item = json_member(params, "item");
  return item ? string_member(*item, "name") : nullptr;
}

}  // namespace

Json handle_prepare_call_hierarchy(ServerContext& context, const Json& params) {
  const std::optional<TextPosition> at = text_position_param(params);
  if (!at) return nullptr;
  const auto& [document, position] = *at;
  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  const std::optional<std::string> word =
      word_at_position(analyzer, document.key, position.line, position.character);
  if (!word) return nullptr;
  const std::optional<std::string> scope =
      scope_at_position(analyzer, document.key, position.line, position.character);
  Json items = Json::array();
  for (const SymbolDefinition& definition : find_definitions(analyzer, *word, scope)) {
    items.push_back(call_hierarchy_item_json(definition));
  }
  if (items.empty()) {
    // A name without a definition is still offered as a function at the cursor.
    Json item = Json::object();
    item["name"] = *word;
    item["kind"] = symbol_kind::Function;
    item["uri"] = document.uri;
    item["range"] = range_json(Range{position, position});
    item["selectionRange"] = range_json(Range{position, position});
    items.push_back(std::move(item));
  }
  return items;
}

Json handle_incoming_calls(ServerContext& context, const Json& params) {
  const std::string* target = item_name(params);
  if (target == nullptr) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  Json calls = Json::array();
  for (const auto& [uri, state] : reader.analyzer.documents) {
    for (const auto& [caller, edges] : state.call_graph) {
      Json ranges = Json::array();
      size_t cursor = 0;
      while (std::optional<Range> range = call_edge_range_next(edges, *target, cursor)) {
        ranges.push_back(range_json(*range));
      }
      if (ranges.empty()) continue;
      // Only callers defined in the same document are shown (never the top level).
      const SymbolDefinition* definition = find_call_hierarchy_item(state.definitions, caller);
      if (definition == nullptr) continue;
      Json call = Json::object();
      call["from"] = call_hierarchy_item_json(*definition);
      call["fromRanges"] = std::move(ranges);
      calls.push_back(std::move(call));
    }
  }
  return list_or_null(std::move(calls));
}

Json handle_outgoing_calls(ServerContext& context, const Json& params) {
  const std::string* target = item_name(params);
  if (target == nullptr) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  const Analyzer& analyzer = reader.analyzer;
  struct Callee {
    SymbolDefinition definition;
    Json ranges = Json::array();
  };
  // Ordered by name, so that the reply does not depend on hashing.
  std::map<std::string, Callee, std::less<>> callees;
  for (const auto& [uri, state] : analyzer.documents) {
    const auto entry = state.call_graph.find(*target);
    if (entry == state.call_graph.end()) continue;
    for (const CallEdge& edge : entry->second) {
      auto known = callees.find(edge.callee);
      if (known == callees.end()) {
        const SymbolDefinition* definition = nullptr;
        for (const auto& [other_uri, other] : analyzer.documents) {
          definition = find_call_hierarchy_item(other.definitions, edge.callee);
          if (definition != nullptr) break;
        }
        if (definition == nullptr) continue;
        known = callees.emplace(edge.callee, Callee{*definition}).first;
      }
      known->second.ranges.push_back(range_json(edge.range));
    }
  }
  Json calls = Json::array();
  for (auto& [name, callee] : callees) {
    Json call = Json::object();
    call["to"] = call_hierarchy_item_json(callee.definition);
    call["fromRanges"] = std::move(callee.ranges);
    calls.push_back(std::move(call));
  }
  return list_or_null(std::move(calls));
}

}  // namespace tarn::server

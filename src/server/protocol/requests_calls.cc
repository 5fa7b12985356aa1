// The call hierarchy: the functions at a position, and the calls into and out of a function.
#include <map>

#include "server/analysis/lookups.h"
#include "server/protocol/encode.h"
#include "server/protocol/params.h"
#include "server/protocol/requests_handlers.h"
#include "server/protocol/word_request.h"

namespace tarn::server {

namespace {

// The `name` of the request's `item`: everything else in the item is ignored.
const std::string* item_name(const Json& params) {
  // A missing item, or one without a text name, gives null, which both call handlers then answer
  // with null.
  const Json* item = json_member(params, "item");
  return item ? string_member(*item, "name") : nullptr;
}

}  // namespace

// Gives one item per definition that find_definitions returns for the word under the cursor,
// searched in the scope at that position; once the word request succeeds the reply is a non-empty
// array, never null.
Json handle_prepare_call_hierarchy(ServerContext& context, const Json& params) {
  const std::optional<WordRequest> request = word_request(context, params);
  if (!request) return nullptr;
  const Analyzer& analyzer = request->analyzer();
  const auto& [document, position] = request->at;
  const std::optional<std::string> scope =
      scope_at_position(analyzer, document.key, position.line, position.column);
  Json items = Json::array();
  // The items keep the order in which find_definitions returns the definitions.
  for (const SymbolDefinition& definition : find_definitions(analyzer, request->word, scope)) {
    items.push_back(call_hierarchy_item_json(definition));
  }
  if (items.empty()) {
    // A name without a definition is still offered as a function at the cursor.
    Json item = Json::object();
    item["name"] = request->word;
    item["kind"] = symbol_kind::Function;
    item["uri"] = document.uri;
    item["range"] = range_json(Range{position, position});
    item["selectionRange"] = range_json(Range{position, position});
    items.push_back(std::move(item));
  }
  return items;
}

// Scans every document for calls to the item's name and gives one entry per caller run that holds
// at least one such call; a document that has no NameId for the name is skipped whole.
Json handle_incoming_calls(ServerContext& context, const Json& params) {
  const std::string* target = item_name(params);
  if (target == nullptr) return nullptr;
  AnalyzerReader reader = read_analyzer(context);
  Json calls = Json::array();
  const NameKey target_key(*target);
  for (const auto& [uri, state] : reader.analyzer.documents) {
    // Without an id for the name in this document, no edge of this document can have it as its
    // callee.
    const std::optional<NameId> callee = state.names.find(target_key);
    if (!callee) continue;
    // The graph holds each caller's calls together.
    const std::span<const CallEdge> graph = state.call_graph;
    // Each pass covers one run of edges with the same caller: for callers A, A, B the runs are [0,
    // 2) and [2, 3), and the next run starts where the last one ended.
    for (size_t first = 0, end = 0; first < graph.size(); first = end) {
      end = first + 1;
      while (end < graph.size() && graph[end].caller == graph[first].caller) ++end;
      const std::span<const CallEdge> edges = graph.subspan(first, end - first);
      Json ranges = Json::array();
      size_t cursor = 0;
      // cursor keeps its place in the run between calls; each span yielded for the callee becomes
      // one range in this document's coordinates.
      while (std::optional<TextSpan> span = call_edge_span_next(edges, *callee, cursor)) {
        ranges.push_back(range_json(state.positions.range(*span)));
      }
      // A caller whose run never calls the target adds no entry.
      if (ranges.empty()) continue;
      // Only callers defined in the same document are shown (never the top level).
      const std::optional<SymbolDefinition> definition =
          find_call_hierarchy_item(uri, state, state.names[graph[first].caller]);
      if (!definition) continue;
      Json call = Json::object();
      call["from"] = call_hierarchy_item_json(*definition);
      call["fromRanges"] = std::move(ranges);
      calls.push_back(std::move(call));
    }
  }
  return list_or_null(std::move(calls));
}

// Gathers the calls made from functions with the target name in every document, merged by callee
// name: the first edge to a name searches the documents for its definition, and later edges to
// that name only add ranges.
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
  const NameKey target_key(*target);
  for (const auto& [uri, state] : analyzer.documents) {
    // calls_from gives this document's edges whose caller has the target name.
    for (const CallEdge& edge : calls_from(state, target_key)) {
      const std::string_view name = state.names[edge.callee];
      auto known = callees.find(name);
      if (known == callees.end()) {
        std::optional<SymbolDefinition> definition;
        for (const auto& [other_uri, other] : analyzer.documents) {
          definition = find_call_hierarchy_item(other_uri, other, name);
          if (definition) break;
        }
        // A callee that no document defines is dropped; because a miss is not recorded, the search
        // runs again if the name comes back.
        if (!definition) continue;
        known = callees.emplace(std::string(name), Callee{std::move(*definition)}).first;
      }
      // The range is measured in the calling document's text, not in the callee's.
      known->second.ranges.push_back(range_json(state.positions.range(edge.span)));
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

// A text form of a document's analysis, for tests that compare a whole state at once.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "server/analysis/analyzer.h"
#include "server/protocol/encode.h"

namespace tarn::server::testing {

// Formats a range as "line:column-line:column", e.g. "1:6-1:7".
inline std::string range_text(const Range& r) {
  return fmt::format("{}:{}-{}:{}", r.start.line, r.start.column, r.end.line, r.end.column);
}

// One line per diagnostic, in stored order: the range, the severity number or "-" when none is
// set, and the message, e.g. "1:12-1:13 2 Unused variable".
inline std::string diagnostics_text(const DocumentState& state) {
  std::string out;
  for (const Diagnostic& d : state.diagnostics) {
    out += fmt::format("{} {} {}\n", range_text(d.range),
                       d.severity ? std::to_string(severity_number(*d.severity)) : "-",
                       d.message);
  }
  return out;
}

// Every table but the diagnostics, each sorted, one line per entry.
inline std::string tables_text(const DocumentState& state) {
  std::vector<std::string> lines;
  // Spans are byte offsets into the text, turned into line and column ranges through the
  // document's position index.
  auto range = [&state](TextSpan span) { return range_text(state.positions.range(span)); };
  for (const Definition& d : state.definitions) {
    // A definition line gives the name, the kind number and the range, plus " in <container>"
    // unless the container is kNoName.
    lines.push_back(fmt::format("def {} {} {}{}", state.names[d.name], symbol_kind_number(d.kind), range(d.span),
                                d.container != kNoName
                                    ? " in " + std::string(state.names[d.container])
                                    : ""));
  }
  for (const NamedSpan& f : state.function_ranges) {
    lines.push_back(fmt::format("fn {} {}", state.names[f.name], range(f.span)));
  }
  for (const NamedSpan& l : state.lambda_ranges) {
    lines.push_back(fmt::format("lambda {} {}", state.names[l.name], range(l.span)));
  }
  for (const Signature& s : state.signatures) {
    lines.push_back(fmt::format("sig {} {} {}", state.names[s.name], signature_label(state, s),
                                s.parameter_count));
  }
  for (const CallSite& c : state.calls) {
    lines.push_back(fmt::format("call @{} {} {}", c.offset, state.names[c.callee], c.argument_index));
  }
  for (const ReferenceGroup& g : state.references) {
    std::string line = fmt::format("ref {} [{}]", state.names[g.name], state.names[g.scope]);
    // Spans are read back through references_get with the group's name and scope, so the lookup
    // path is tested along with the table.
    for (const TextSpan span : references_get(state, state.names[g.name], state.names[g.scope])) {
      line += " " + range(span);
    }
    lines.push_back(line);
  }
  // Each caller's calls on one line, in the order made.
  for (size_t i = 0; i < state.call_graph.size(); ++i) {
    const CallEdge& e = state.call_graph[i];
    // A new "graph" line starts only when the caller differs from the previous edge's caller. A
    // caller whose edges are not adjacent therefore gets more than one line.
    if (i == 0 || state.call_graph[i - 1].caller != e.caller) {
      lines.push_back(fmt::format("graph {} ->", state.names[e.caller]));
    }
    lines.back() += fmt::format(" {}@{}", state.names[e.callee], range(e.span));
  }
  // Sorting makes the text independent of the order of the tables. The edge order within each
  // graph line is kept.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  std::string tokens;
  // Semantic tokens are not sorted and go on a single final line, left out entirely when there are
  // none.
  for (const SemanticToken& t : state.semantic_tokens) {
    tokens += fmt::format(" ({},{},{},{},{})", t.line, t.character, t.length, t.token_type,
                          t.token_modifiers);
  }
  if (!tokens.empty()) out += "tokens" + tokens + "\n";
  return out;
}

}  // namespace tarn::server::testing

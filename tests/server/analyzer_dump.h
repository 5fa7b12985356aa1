// A text form of a document's analysis, for tests that compare a whole state at once.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "server/analysis/analyzer.h"
#include "server/protocol/encode.h"

namespace tarn::server::testing {

inline std::string range_text(const Range& r) {
  return fmt::format("{}:{}-{}:{}", r.start.line, r.start.character, r.end.line, r.end.character);
}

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
  for (const auto& [name, d] : state.definitions) {
    lines.push_back(fmt::format("def {} {} {}{}", name, symbol_kind_number(d.kind),
                                range_text(d.location.range),
                                d.container_name ? " in " + *d.container_name : ""));
  }
  for (const auto& [name, r] : state.function_ranges) {
    lines.push_back(fmt::format("fn {} {}", name, range_text(r)));
  }
  for (const auto& [name, r] : state.lambda_ranges) {
    lines.push_back(fmt::format("lambda {} {}", name, range_text(r)));
  }
  for (const auto& [name, s] : state.signatures) {
    lines.push_back(fmt::format("sig {} {} {}", name, s.label, s.parameters.size()));
  }
  for (const auto& [offset, c] : state.calls) {
    lines.push_back(fmt::format("call @{} {} {}", offset, c.callee, c.argument_index));
  }
  for (const auto& [key, ranges] : state.references) {
    std::string line = fmt::format("ref {} [{}]", key.name, key.scope);
    for (const Range& r : ranges) line += " " + range_text(r);
    lines.push_back(line);
  }
  for (const auto& [caller, edges] : state.call_graph) {
    std::string line = fmt::format("graph {} ->", caller);
    for (const CallEdge& e : edges) line += fmt::format(" {}@{}", e.callee, range_text(e.range));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  std::string tokens;
  for (const SemanticToken& t : state.semantic_tokens) {
    tokens += fmt::format(" ({},{},{},{},{})", t.line, t.character, t.length, t.token_type,
                          t.token_modifiers);
  }
  if (!tokens.empty()) out += "tokens" + tokens + "\n";
  return out;
}

}  // namespace tarn::server::testing

// Helpers for reading records (fixed sets of keys) out of parsed JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "pkg/json.h"

namespace tarn::pkg::record {

inline Error duplicate_field(std::string_view key, const JsonNode& at) {
  return wrap_json_error(fmt::format("duplicate field `{}`", key), at.end);
}

inline Error missing_field(std::string_view key, const JsonNode& object) {
  return wrap_json_error(fmt::format("missing field `{}`", key), object.end);
}

inline Error invalid_length(std::size_t length, std::string_view expected, const JsonNode& at) {
  return wrap_json_error(fmt::format("invalid length {}, expected {}", length, expected), at.end);
}

inline Expected<std::string> string_value(const JsonNode& node) {
  if (!node.value.is_string()) return invalid_type_error(node, "a string");
  return node.value.get<std::string>();
}

// An object of string values; a key given twice keeps the later value.
inline Expected<std::map<std::string, std::string>> string_map(const JsonNode& node) {
  if (!node.value.is_object()) return invalid_type_error(node, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : node.members) {
    auto text = string_value(member);
    if (!text) return std::move(text).error();
    out[key] = std::move(*text);
  }
  return out;
}

// Keys of one record object already met, for the duplicate check.
struct SeenKeys {
  std::map<std::string_view, bool> seen;
  // False when the key was met before.
  bool first_time(std::string_view key) { return seen.emplace(key, true).second; }
  bool has(std::string_view key) const { return seen.contains(key); }
};

}  // namespace tarn::pkg::record

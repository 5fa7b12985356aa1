// Reading JSON texts with positions and duplicate keys kept, and the one pretty form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/home.h"
#include "support/error.h"
#include "support/json_member.h"

namespace tarn::pkg {

// A parsed JSON value that remembers where it ended in the text and, for objects, every
// member in text order (a key given twice appears twice).
struct JsonNode {
  nlohmann::json value;                                 // later duplicates win
  JsonPosition end;                                     // just after the value
  std::vector<std::pair<std::string, JsonNode>> members;  // objects
  std::vector<JsonNode> items;                          // arrays
};

// The deepest nesting of arrays and objects accepted in any JSON text the program reads,
// from the network or from disk. Anything written is held to the same limit, so whatever is
// stored can be read back.
inline constexpr int kMaxJsonDepth = 128;

// Fails (through wrap_json_error, at the bracket that goes too deep) when the text nests
// arrays and objects deeper than kMaxJsonDepth. Builds nothing and does not recurse, so it
// is safe on any text; malformed texts pass and are left to the parser.
Status check_json_depth(std::string_view text);

// The nesting depth of a value: 0 for a scalar, 1 for an array or object holding scalars.
int json_depth(const nlohmann::json& value);

// Parses one JSON value surrounded by optional white space. Faults come back through
// wrap_json_error with their position ("trailing characters at line 1 column 4").
Expected<JsonNode> parse_json_node(std::string_view text);

// As parse_json_node, keeping only the value.
Expected<nlohmann::json> parse_json(std::string_view text);

// Two-space pretty form without a final line feed; strings are written as UTF-8.
// Fails (through wrap_json_error) on text that is not valid UTF-8 and on a value nested
// deeper than kMaxJsonDepth.
Expected<std::string> to_pretty_json(const nlohmann::json& value);

// The member of an object when it is a string, else the empty text (see json_member.h).
std::string string_or_empty(const nlohmann::json& object, std::string_view key);

// A value's text when it is a string, else the empty text.
std::string text_or_empty(const nlohmann::json& value);

// The record-reader fault for a value of the wrong kind:
// "invalid type: integer `5`, expected a string at line 3 column 12".
Error invalid_type_error(const JsonNode& node, std::string_view expected);

}  // namespace tarn::pkg

// Reading one member of a JSON object, for objects of either member order (nlohmann::json
// and nlohmann::ordered_json). A value that is not an object has no members.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn {

// The member, or null.
template <typename Json>
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The member at the end of `path` through nested objects, or null when any of them is missing.
template <typename Json>
const Json* nested_member(const Json& object, std::initializer_list<std::string_view> path) {
  const Json* at = &object;
  for (const std::string_view key : path) {
    at = json_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The member when it is a string, or null.
template <typename Json>
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member != nullptr && member->is_string() ? member->template get_ptr<const std::string*>() : nullptr;
}

}  // namespace tarn

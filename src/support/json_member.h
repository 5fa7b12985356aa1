// Reading one member of a JSON object, for objects of either member order (nlohmann::json
// and nlohmann::ordered_json). A value that is not an object has no members.
#pragma once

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

// The member when it is a string, or null.
template <typename Json>
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member != nullptr && member->is_string() ? member->template get_ptr<const std::string*>() : nullptr;
}

}  // namespace tarn

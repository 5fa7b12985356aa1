// The JSON values of the protocol.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarn::server {

// Every JSON value the server reads or writes keeps its members in insertion order, so replies
// come out with their members in the order the handler added them.
using Json = nlohmann::ordered_json;

// The compact text of a JSON value; bytes that are not UTF-8 come out as U+FFFD, never as an
// exception.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarn::server

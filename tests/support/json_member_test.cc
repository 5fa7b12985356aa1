#include "support/json_member.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn {
namespace {

// The same reading for both member orders: a missing member, a value that is no object and a
// member of the wrong kind all read as absent.
template <typename Json>
void check_members() {
  const Json object = Json::parse(R"({"name": "x", "count": 2, "nested": {"name": "y"}})");
  const struct {
    Json value;
    const char* key;
    const char* member;  // its text, or null when absent
    const char* text;    // the string, or null when it is none
  } cases[] = {
      {object, "name", "\"x\"", "x"},
      {object, "count", "2", nullptr},
      {object, "missing", nullptr, nullptr},
      {object["nested"], "name", "\"y\"", "y"},
      {Json::parse(R"(["name"])"), "name", nullptr, nullptr},
      {Json("name"), "name", nullptr, nullptr},
      {Json(), "name", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " " + c.key);
    const Json* member = json_member(c.value, c.key);
    ASSERT_EQ(member != nullptr, c.member != nullptr);
    if (member != nullptr) {
      EXPECT_EQ(member->dump(), c.member);
    }
    const std::string* text = string_member(c.value, c.key);
    ASSERT_EQ(text != nullptr, c.text != nullptr);
    if (text != nullptr) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST(JsonMember, ReadsSortedAndOrderedObjectsAlike) {
  check_members<nlohmann::json>();
  check_members<nlohmann::ordered_json>();
}

// A path through nested objects stops at the first step that is missing or is no object.
TEST(JsonMember, FollowsAPath) {
  const nlohmann::json object =
      nlohmann::json::parse(R"({"a": {"b": {"c": [1]}, "s": "x"}, "n": null})");
  const struct {
    std::initializer_list<std::string_view> path;
    const char* member;  // its text, or null when absent
  } cases[] = {
      {{"a", "b", "c"}, "[1]"},
      {{"a", "b"}, R"({"c":[1]})"},
      {{}, R"({"a":{"b":{"c":[1]},"s":"x"},"n":null})"},
      {{"a", "x", "c"}, nullptr},
      {{"a", "s", "c"}, nullptr},
      {{"n", "c"}, nullptr},
      {{"n"}, "null"},
  };
  for (const auto& c : cases) {
    std::string path;
    for (const std::string_view key : c.path) path += "/" + std::string(key);
    SCOPED_TRACE(path);
    const nlohmann::json* member = nested_member(object, c.path);
    ASSERT_EQ(member != nullptr, c.member != nullptr);
    if (member != nullptr) {
      EXPECT_EQ(member->dump(), c.member);
    }
  }
}

}  // namespace
}  // namespace tarn

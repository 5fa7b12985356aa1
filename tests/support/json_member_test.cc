#include "support/json_member.h"

#include <string>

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

}  // namespace
}  // namespace tarn

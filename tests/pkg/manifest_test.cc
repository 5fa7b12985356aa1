/*
 * Tests parsing of a package manifest from JSON text, in either object or positional array form,
 * with errors that carry a line and a column. They also cover writing it back as pretty text with
 * eight keys in a fixed order, converting it to and from a JSON value, bumping its version and
 * checking package names. Each parse or check returns a value-or-error result whose
 * error().message is compared word for word.
 */
#include "pkg/manifest.h"

#include <gtest/gtest.h>

namespace tarn::pkg {
namespace {

TEST(ParseManifest, MinimalManifestReadsDefaultsAndWritesAllEightKeys) {
  // An unknown key such as "keywords" is accepted, and a null repository reads as an empty
  // optional.
  auto package = parse_manifest(R"({"name": "demo", "version": "1.0.0", "keywords": ["x"], "repository": null})");
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->description, "");
  EXPECT_FALSE(package->repository);
  EXPECT_FALSE(package->publish_config);
  EXPECT_TRUE(package->dependencies.empty());
  auto text = manifest_to_pretty_json(*package);
  ASSERT_TRUE(text);
  // The output always has eight keys: absent strings are written as "", and an absent repository
  // or publishConfig as null.
  EXPECT_EQ(*text,
            "{\n  \"name\": \"demo\",\n  \"version\": \"1.0.0\",\n  \"description\": \"\",\n  \"author\": \"\",\n"
            "  \"repository\": null,\n  \"type\": \"\",\n  \"dependencies\": {},\n  \"publishConfig\": null\n}");
}

TEST(ParseManifest, FullManifestRoundTripsInFieldOrder) {
  const std::string text =
      "{\n  \"name\": \"@acme/util\",\n  \"version\": \"2.1.0\",\n  \"description\": \"d\",\n  \"author\": \"a\",\n"
      "  \"repository\": {\n    \"type\": \"git\",\n    \"url\": \"u\"\n  },\n  \"type\": \"brisel\",\n"
      "  \"dependencies\": {\n    \"b\": \"1.0.0\",\n    \"a\": \"2.0.0\"\n  },\n"
      "  \"publishConfig\": {\n    \"registry\": \"http://r\"\n  }\n}";
  auto package = parse_manifest(text);
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->repository->url, "u");
  EXPECT_EQ(package->publish_config->at("registry"), "http://r");
  auto written = manifest_to_pretty_json(*package);
  ASSERT_TRUE(written);
  // Dependencies come out in ascending key order; everything else as read.
  std::string expected = text;
  std::string unsorted = "\"b\": \"1.0.0\",\n    \"a\": \"2.0.0\"";
  // Only the dependency lines are reordered in the expected text, since dependencies are written
  // in ascending key order.
  expected.replace(expected.find(unsorted), unsorted.size(), "\"a\": \"2.0.0\",\n    \"b\": \"1.0.0\"");
  EXPECT_EQ(*written, expected);

  auto value = manifest_to_json_value(*package);
  ASSERT_TRUE(value);
  // nlohmann::json objects keep keys sorted, so the value starts with "author", not "name".
  EXPECT_EQ(value->begin().key(), "author");  // a dynamic object keeps its keys sorted
  auto back = manifest_from_json_value(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dependencies, package->dependencies);
}

TEST(ParseManifest, ArrayForms) {
  // In the positional form the fifth element is the repository, written as [type, url].
  auto package = parse_manifest(R"(["demo", "1.0.0", "", "", ["git", "u"]])");
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->repository->type, "git");
}

TEST(ParseManifest, Faults) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"version": "1.0.0"})", "missing field `name` at line 1 column 20"},
      {R"({"name": "a"})", "missing field `version` at line 1 column 13"},
      {R"({"name": "a", "version": "1", "name": "b"})", "duplicate field `name` at line 1 column 41"},
      {R"({"name": "a", "version": "1", "dependencies": null})", "invalid type: null, expected a map at line 1 column 50"},
      {R"({"name": "a", "version": "1", "dependencies": {"x": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 53"},
      {R"({"name": "a", "version": "1", "repository": {"type": "git"}})",
       "missing field `url` at line 1 column 59"},
      {R"({"name": "a", "version": "1", "repository": "x"})",
       "invalid type: string \"x\", expected struct Repository at line 1 column 47"},
      {R"({"name": "a", "version": "1", "repository": {"type": "g", "url": "u", "url": "v"}})",
       "duplicate field `url` at line 1 column 80"},
      {R"({"name": "a", "version": "1", "description": null})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"({"name": 1, "version": "1"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct Package with 8 elements at line 1 column 5"},
      {R"(["a", "1", "", "", ["git"]])", "invalid length 1, expected struct Repository with 2 elements at line 1 column 26"},
      {"5", "invalid type: integer `5`, expected struct Package at line 1 column 1"},
      {"{\"name\": \"a\", \"version\": \"1\"}\n}", "trailing characters at line 2 column 1"},
      {"{\"name\": \"a\",\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
  };
  // A missing field is reported at the object's closing brace: {"version": "1.0.0"} is 20
  // characters long, which gives column 20.
  for (const Case& c : cases) {
    auto package = parse_manifest(c.text);
    ASSERT_FALSE(package) << c.text;
    EXPECT_EQ(package.error().message, c.message) << c.text;
  }
}

// Only the first three dot-separated pieces count, and a piece that does not read as a number
// becomes 0. The table shows this: "3-beta", "v1", "-1" and "" are all 0, and 4294967296 is read
// as 0. A patch of 4294967295 wraps round to 0 when bumped. Minor resets the patch, and major
// resets both.
TEST(BumpVersion, Table) {
  struct Case {
    const char* version;
    VersionBump bump;
    const char* next;  // nullptr: not enough pieces
  } cases[] = {
      {"1.2.3", VersionBump::Patch, "1.2.4"},
      {"1.2.3", VersionBump::Minor, "1.3.0"},
      {"1.2.3", VersionBump::Major, "2.0.0"},
      {"1.2.3.4", VersionBump::Patch, "1.2.4"},
      {"1.2.3-beta", VersionBump::Patch, "1.2.1"},
      {"v1.2.3", VersionBump::Major, "1.0.0"},
      {"01.02.03", VersionBump::Patch, "1.2.4"},
      {"+1.2.3", VersionBump::Patch, "1.2.4"},
      {"1..2", VersionBump::Patch, "1.0.3"},
      {"1.2.4294967295", VersionBump::Patch, "1.2.0"},
      {"4294967296.0.0", VersionBump::Minor, "0.1.0"},
      {"-1.2.3", VersionBump::Patch, "0.2.4"},
      {"1.2", VersionBump::Patch, nullptr},
      {"", VersionBump::Major, nullptr},
      {"7", VersionBump::Minor, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> next = bump_version(c.version, c.bump);
    if (c.next == nullptr) {
      EXPECT_FALSE(next) << c.version;
    } else {
      ASSERT_TRUE(next) << c.version;
      EXPECT_EQ(*next, c.next) << c.version;
    }
  }
}

TEST(CheckPackageName, Table) {
  // Only lowercase letters and hyphens are allowed, with an optional "@scope/" prefix. Digits,
  // underscores, capitals, an empty name after the scope and a second slash are all refused with
  // one message.
  for (const char* good : {"demo", "my-pkg", "@acme/my-pkg"}) EXPECT_TRUE(check_package_name(good)) << good;
  for (const char* bad : {"Demo", "my_pkg", "my-pkg2", "@acme/", "", "@acme/a/b"}) {
    auto status = check_package_name(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message, "only allows lower cases(a-z) and hyphen(-) as the package name");
  }
}

}  // namespace
}  // namespace tarn::pkg

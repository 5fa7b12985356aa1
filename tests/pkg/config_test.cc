/*
 * Tests for the package config functions. Some tests need no files: they check how a scope name is
 * normalized and checked, and how the registry config text is parsed, with exact error messages.
 * The others use the ConfigHome fixture, which points TARNPATH at a scratch home. There they look
 * up the registry for a scope and write single fields, checking the file's contents and
 * permissions after each call.
 */
#include "pkg/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/home.h"
#include "pkg_harness.h"

namespace tarn::pkg {
namespace {

using testing::read_whole;
using testing::write_whole;
namespace stdfs = std::filesystem;

// The "@" and the trailing "/" are added when missing, and case is kept, so "My" gives "@My/" and
// "" gives "@/".
TEST(NormalizeScope, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"acme", "@acme/"}, {"@acme", "@acme/"}, {"acme/", "@acme/"}, {"", "@/"}, {"@default/", "@default/"},
               {"My", "@My/"}};
  for (const Case& c : cases) EXPECT_EQ(normalize_scope(c.in), c.out) << c.in;
}

TEST(CheckScopeName, Table) {
  for (const char* good : {"@acme/", "@my-org/", "@default/"}) EXPECT_TRUE(check_scope_name(good)) << good;
  // A valid scope is "@", one or more lowercase letters or hyphens, then one "/". Anything else
  // gets the same message.
  for (const char* bad : {"@My/", "@/", "@a_b/", "acme/", "@acme", "@acme/x/"}) {
    auto status = check_scope_name(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message, "only allows lower cases(a-z) and hyphen(-) as the scope name");
  }
}

TEST(ParseRegistryConfig, ReadingRules) {
  // Each scope is either a map or an array in the order registry, token, user. Unknown keys such
  // as "note" are ignored, and missing fields are empty.
  auto map = parse_registry_config(
      R"({"@a/": {"registry": "http://r"}, "@b/": {"registry": "x", "note": 1, "user": "u"},
          "@c/": ["r", "t"], "@a/": {"token": "later"}})");
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->size(), 3u);
  // A scope given twice is replaced as a whole, so the first entry's registry is lost.
  EXPECT_EQ(map->at("@a/").registry, "");  // the later entry of a scope given twice wins
  EXPECT_EQ(map->at("@a/").token, "later");
  EXPECT_EQ(map->at("@b/").user, "u");
  EXPECT_EQ(map->at("@c/").token, "t");
  EXPECT_EQ(map->at("@c/").user, "");
}

// Every message ends with the line and column where parsing stopped; empty text gives column 0.
TEST(ParseRegistryConfig, FaultsNameTheProblemAndItsPosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"@a/": {"token": "a", "token": "b"}})", "duplicate field `token` at line 1 column 35"},
      {R"({"@a/": {"user": 5}})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"@a/": "x"})", "invalid type: string \"x\", expected struct RegistryCfg at line 1 column 11"},
      {R"({"@a/": ["a", "b", "c", "d"]})", "invalid length 4, expected struct RegistryCfg with 3 elements at line 1 column 28"},
      {"{\n  \"@a/\": {\n    \"token\": null\n  }\n}", "invalid type: null, expected a string at line 3 column 17"},
  };
  for (const Case& c : cases) {
    auto map = parse_registry_config(c.text);
    ASSERT_FALSE(map) << c.text;
    EXPECT_EQ(map.error().message, c.message) << c.text;
  }
}

// Points TARNPATH at a scratch home for each test. It saves USER because some tests set or unset
// it, and TearDown puts it back.
class ConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARNPATH", home_.c_str(), 1);
    saved_user_ = std::getenv("USER") ? std::getenv("USER") : "";
  }
  void TearDown() override {
    ::unsetenv("TARNPATH");
    ::setenv("USER", saved_user_.c_str(), 1);
  }
  void write_config(const std::string& text) { write_whole(home_ / "_config" / "tarnrc.json", text); }
  static mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  // scratch_ must be declared before home_: members are initialized in declaration order, and
  // home_ is built from scratch_'s path.
  testing::ScratchDir scratch_{"tarn-cfg"};
  stdfs::path home_ = scratch_.path() / "home";
  std::string saved_user_;
};

// Lookup falls back to "@default/" only for a scope with no entry. @a/ keeps its own registry and
// takes its empty user from USER. A registry gains a trailing "/".
TEST_F(ConfigHome, RegistryForScopeFallsBackOnlyForAScopeWithoutEntry) {
  ::setenv("USER", "envuser", 1);
  write_config(R"({
    "@default/": {"registry": "http://default", "token": "dt", "user": "du"},
    "@a/": {"registry": "http://a/", "token": "", "user": ""},
    "@empty/": {"registry": "", "token": "t", "user": "x"}
  })");
  struct Case {
    const char* scope;
    const char* registry;
    const char* token;
    const char* user;
  } cases[] = {
      {"@default/", "http://default/", "dt", "du"},
      {"@a/", "http://a/", "", "envuser"},
      {"@other/", "http://default/", "dt", "du"},
  };
  for (const Case& c : cases) {
    auto endpoint = registry_for_scope(c.scope);
    ASSERT_TRUE(endpoint) << c.scope << ": " << endpoint.error().message;
    EXPECT_EQ(endpoint->registry, c.registry) << c.scope;
    EXPECT_EQ(endpoint->token, c.token) << c.scope;
    EXPECT_EQ(endpoint->user, c.user) << c.scope;
  }
  // @empty/ has an entry, so an empty registry is an error and does not fall back to the default.
  auto empty = registry_for_scope("@empty/");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "no registry configured, use 'tarn pkg config registry=<url> --scope @empty/' to set one");
}

TEST_F(ConfigHome, RegistryForScopeWithoutDefaultFailsAndCreatesTheFile) {
  ::unsetenv("USER");
  // With no config file the lookup fails, yet it creates the file holding "{}".
  auto endpoint = registry_for_scope("@a/");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message,
            "no registry configured, use 'tarn pkg config registry=<url> --scope @a/' to set one");
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json"), "{}");

  // An array with only the registry is valid; with USER unset the user stays empty.
  write_config(R"({"@a/": ["http://only"]})");
  endpoint = registry_for_scope("@a/");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->user, "");
}

TEST_F(ConfigHome, TokenFileIsPrivateAndATooOpenOneIsTightened) {
  // The first write creates the folder with mode 0700 and the file with mode 0600.
  ASSERT_TRUE(set_registry_field("token", "secret", "@default/"));
  EXPECT_EQ(mode_of(home_ / "_config"), 0700u);
  EXPECT_EQ(mode_of(home_ / "_config" / "tarnrc.json"), 0600u);

  ::chmod((home_ / "_config").c_str(), 0755);
  ::chmod((home_ / "_config" / "tarnrc.json").c_str(), 0644);
  // After the modes are loosened, the next write tightens both again. The file keeps the earlier
  // token and lists all three fields.
  ASSERT_TRUE(set_registry_field("user", "bob", "@default/"));
  EXPECT_EQ(mode_of(home_ / "_config"), 0700u);
  EXPECT_EQ(mode_of(home_ / "_config" / "tarnrc.json"), 0600u);
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json"),
            "{\n  \"@default/\": {\n    \"registry\": \"\",\n    \"token\": \"secret\",\n    \"user\": \"bob\"\n  }\n}");
}

TEST_F(ConfigHome, MalformedFileIsLeftAloneAndUnknownFieldWritesNothing) {
  write_config("{} x");
  auto status = set_registry_field("token", "t", "@default/");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "trailing characters at line 1 column 4");
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json"), "{} x");

  write_config("{}");
  // Unlike the config command, an unknown field here returns success and writes nothing.
  EXPECT_TRUE(set_registry_field("email", "x", "@default/"));
  EXPECT_EQ(read_whole(home_ / "_config" / "tarnrc.json"), "{}");

  auto bad_scope = set_registry_field("token", "t", "@Bad/");
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(bad_scope.error().message, "only allows lower cases(a-z) and hyphen(-) as the scope name");
}

}  // namespace
}  // namespace tarn::pkg

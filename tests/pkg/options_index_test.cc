/*
 * Tests the fixed table of runtime options and the default profile built from it. They also check
 * the walk through a package index that gathers dependencies, and the loading and writing of the
 * project's tarn_index.json. Loading treats any malformed file as an empty index, and writing over
 * a malformed file first moves it to a numbered backup.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/index.h"
#include "pkg/json.h"
#include "pkg/options.h"
#include "pkg_harness.h"

namespace tarn::pkg {
namespace {

using testing::read_whole;
using testing::write_whole;
namespace stdfs = std::filesystem;

// The table order is fixed; a one-letter short form becomes "-x", and a longer one becomes
// "--name".
TEST(RuntimeOptionTable, RowsAndFlags) {
  const char* expected[][3] = {{"port", "p", "-p"},         {"remote", "r", "-r"},     {"users", "u", "-u"},
                               {"log_level", "l", "-l"},    {"log_dir", "d", "-d"},    {"interval", "i", "-i"},
                               {"kwargs", "k", "-k"},       {"memory", "m", "-m"},     {"lazy", "L", "-L"},
                               {"brisel", "P", "-P"},       {"headless", "headless", "--headless"}};
  ASSERT_EQ(runtime_option_table.size(), std::size(expected));
  for (std::size_t k = 0; k < runtime_option_table.size(); ++k) {
    EXPECT_EQ(runtime_option_table[k].long_name, expected[k][0]);
    EXPECT_EQ(runtime_option_table[k].short_form, expected[k][1]);
    EXPECT_EQ(option_flag(runtime_option_table[k]), expected[k][2]);
  }
}

TEST(DefaultProfile, PrettyFormAndIndependence) {
  auto text = to_pretty_json(default_profile_json());
  ASSERT_TRUE(text);
  // Keys come out sorted alphabetically, not in table order, because the profile is a
  // nlohmann::json object.
  EXPECT_EQ(*text,
            "{\n  \"brisel\": false,\n  \"headless\": false,\n  \"interval\": 0,\n  \"kwargs\": \"\",\n"
            "  \"lazy\": false,\n  \"log_dir\": \"\",\n  \"log_level\": \"info\",\n  \"memory\": 0,\n"
            "  \"port\": 0,\n  \"remote\": false,\n  \"users\": []\n}");
  nlohmann::json profile = default_profile_json();
  EXPECT_TRUE(profile["port"].is_number_unsigned());
  profile["port"] = 5000;
  // Each call builds a new profile, so changing one copy leaves the next call at port 0.
  EXPECT_EQ(default_profile_json()["port"], 0u);
  EXPECT_EQ(default_profile_json().size(), runtime_option_table.size());
}

nlohmann::json depends_on(std::initializer_list<const char*> names) {
  nlohmann::json document = nlohmann::json::object();
  document["dependencies"] = nlohmann::json::object();
  for (const char* name : names) document["dependencies"][name] = "1.0.0";
  return document;
}

// The a↔b cycle ends; "gone" is not in the index and is skipped. The start itself only shows up
// when it is reached again, as a is through b. Dependencies held as an array, a document that is
// not an object and an unknown start all give nothing.
TEST(CollectIndexDependencies, CyclesMissingEntriesAndOddDocuments) {
  PackageIndex index{{"a", depends_on({"b", "gone"})},
                     {"b", depends_on({"a"})},
                     {"c", depends_on({"d"})},
                     {"d", nlohmann::json{{"dependencies", nlohmann::json::array({"e"})}}},
                     {"e", "not an object"}};
  struct Case {
    const char* start;
    std::vector<std::string> reached;
  } cases[] = {{"a", {"a", "b"}}, {"c", {"d"}}, {"d", {}}, {"e", {}}, {"nope", {}}};
  for (const Case& c : cases) {
    PackageIndex result;
    collect_index_dependencies(index, c.start, result);
    std::vector<std::string> keys;
    for (const auto& [key, document] : result) keys.push_back(key);
    EXPECT_EQ(keys, c.reached) << c.start;
  }
}

class IndexFolder : public ::testing::Test {
 protected:
  // The index file is a relative path, so each test runs inside its own scratch folder.
  void SetUp() override {
    old_ = stdfs::current_path();
    stdfs::current_path(scratch_.path());
  }
  void TearDown() override { stdfs::current_path(old_); }
  testing::ScratchDir scratch_{"tarn-index"};
  stdfs::path old_;
};

TEST_F(IndexFolder, MalformedOrMissingIndexLoadsEmpty) {
  EXPECT_TRUE(load_project_index().empty());
  // Cases that load as empty are an array, null, garbage, trailing text after the object, and a
  // byte that is not valid UTF-8; trailing whitespace alone is fine.
  for (const char* text : {"[]", "null", "not json", "{} x", "\xff"}) {
    write_whole("tarn_index.json", text);
    EXPECT_TRUE(load_project_index().empty()) << text;
  }
  write_whole("tarn_index.json", "{}  \n");
  EXPECT_TRUE(load_project_index().empty());
  // When a key appears twice, the later value is kept.
  write_whole("tarn_index.json", R"({"a": 1, "a": {"name": "a"}})");
  EXPECT_EQ(load_project_index().at("a"), (nlohmann::json{{"name", "a"}}));
}

TEST_F(IndexFolder, WritingOverAMalformedIndexKeepsABackup) {
  write_whole("tarn_index.json", "{broken");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_project_index({}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_whole("tarn_index.json"), "{}");
  EXPECT_EQ(read_whole("tarn_index.json.bak"), "{broken");
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("tarn_index.json.bak"), std::string::npos) << log;

  // A second bad file does not overwrite the first backup.
  write_whole("tarn_index.json", "[1]");
  ::testing::internal::CaptureStderr();
  // The second malformed file goes to .bak.1, leaving the first backup alone; keys inside each
  // document are written in sorted order.
  ASSERT_TRUE(write_project_index({{"x", nlohmann::json{{"b", 1}, {"a", 2}}}}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_whole("tarn_index.json.bak"), "{broken");
  EXPECT_EQ(read_whole("tarn_index.json.bak.1"), "[1]");
  EXPECT_EQ(read_whole("tarn_index.json"), "{\n  \"x\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");

  // A valid index is replaced without a backup.
  ::testing::internal::CaptureStderr();
  // A valid index is replaced silently, with no warning and no new backup.
  ASSERT_TRUE(write_project_index({}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(stdfs::exists("tarn_index.json.bak.2"));
}

}  // namespace
}  // namespace tarn::pkg

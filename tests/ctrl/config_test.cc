/*
 * Tests the interactive config command, which asks for every key of a profile or process file on
 * standard input and shows prompts and a preview on standard error. It writes the JSON only after
 * a confirmation. Each test feeds one scripted answer string through the CtrlConfig helpers, which
 * run the command in a forked child from the scratch project. It then checks the exit code, the
 * prompt text and the file left on disk. Local files sit under the project's ctrl folder, and
 * global mode uses the tool home.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctrl_harness.h"

namespace tarn::ctrl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

class CtrlConfig : public CtrlTest {
 protected:
  // Answers are newline-separated, one per prompt in the order asked, with the confirmation last.
  // An empty line keeps the default shown in parentheses.
  RunResult configure(std::optional<std::string> profile, std::optional<std::string> process, bool global,
                      const std::string& answers) {
    return run_ctrl(CtrlArgs{Config{std::move(profile), std::move(process)}, global}, answers);
  }
  // Builds project/ctrl/<kind>/<name>.<kind>.json; for example, kind "profile" and name "dev" give
  // ctrl/profile/dev.profile.json.
  stdfs::path local(const std::string& kind, const std::string& name) {
    return project_ / "ctrl" / kind / (name + "." + kind + ".json");
  }
};

TEST_F(CtrlConfig, NewProfileWithEmptyAnswersWritesTheTemplate) {
  // Four empty lines: one each for binary, envPath and hostAlias, then an empty confirmation,
  // which counts as yes.
  const RunResult result = configure("dev", {}, false, "\n\n\n\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_whole(local("profile", "dev")),
            "{\n  \"binary\": \"ormel\",\n  \"envPath\": \"\",\n  \"hostAlias\": \"\"\n}");
  // The prompts are expected to run together on standard error, each as "key (default): ".
  EXPECT_THAT(result.err, HasSubstr("binary (ormel): envPath (): hostAlias (): "));
  EXPECT_THAT(result.err, HasSubstr("\n    }\nIs this OK? (YES/no) "));
  EXPECT_THAT(result.err, HasSubstr("About to write to ctrl/profile/dev.profile.json"));
}

TEST_F(CtrlConfig, NewLocalProcessAsksEveryKeyInOrderAndStoresAnswersAsText) {
  // Keys are asked in sorted order. The answers are: a whitespace-separated args line, empty
  // brisel and dbPath, main.orm for file, seven empties for headless through memory, then port,
  // remote, an empty users, and the confirmation.
  const RunResult result =
      configure({}, "web", false,
                // args, brisel, dbPath, file, headless .. memory (7), port, remote, users, confirmation
                "a b  \t c\n\n\nmain.orm\n" + std::string(7, '\n') + "5000\ntrue\n\nyes\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.err,
              HasSubstr("args ([]): brisel (false): dbPath (): file (): headless (false): interval (0): "
                        "kwargs (): lazy (false): log_dir (): log_level (info): memory (0): port (0): "
                        "remote (false): users ([]): "));
  const json written = json::parse(read_whole(local("process", "web")));
  // Runs of spaces and tabs split args into an array, while port and remote keep the typed answer
  // as a string.
  EXPECT_EQ(written["args"], json({"a", "b", "c"}));
  EXPECT_EQ(written["file"], "main.orm");
  EXPECT_EQ(written["port"], json("5000"));
  EXPECT_EQ(written["remote"], json("true"));
  // Keys left unanswered keep the template's typed default. Local mode neither asks for nor writes
  // package and version.
  EXPECT_EQ(written["lazy"], json(false));
  EXPECT_FALSE(written.contains("package"));
  EXPECT_FALSE(written.contains("version"));
}

TEST_F(CtrlConfig, EmptyRequiredKeyStopsWithoutWriting) {
  // Each case answers up to a required key and leaves it empty. The command must exit with 1, show
  // the message without the "ctrl error" prefix, and never reach the next prompt.
  const struct {
    const char* name;
    bool global;
    std::string answers;
    std::string key;
    std::string last_prompt;  // asked before the stop
    std::string not_asked;
  } cases[] = {
      {"local file", false, "\n\n\n\n", "file", "file (): ", "headless ("},
      {"global package, after file", true, "\n\n\nmain.orm\n" + std::string(8, '\n'), "package", "package (): ",
       "port ("},
      {"global version", true, "\n\n\nmain.orm\n" + std::string(7, '\n') + "mypkg\n" + std::string(4, '\n'),
       "version", "version (): ", "Is this OK?"},
  };
  for (const auto& c : cases) {
    const RunResult result = configure({}, "web", c.global, c.answers);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr("ctrl error"))) << c.name;
    EXPECT_THAT(result.err, HasSubstr(c.key + " cannot be empty string")) << c.name;
    EXPECT_THAT(result.err, HasSubstr(c.last_prompt)) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr(c.not_asked))) << c.name;
    // The target folder is expected to exist even though the stop leaves no file in it.
    const stdfs::path folder = c.global ? home_ / "_process" : project_ / "ctrl" / "process";
    EXPECT_TRUE(stdfs::is_directory(folder)) << c.name;
    EXPECT_FALSE(stdfs::exists(folder / "web.process.json")) << c.name;
  }
}

TEST_F(CtrlConfig, ExistingFileKeepsExtraKeysAndShowsItsValues) {
  // The extra key "note" is asked after the template keys, with its compact JSON as the default.
  // The answer replaces it with a string, and the file is rewritten with sorted keys and two-space
  // indentation.
  write_whole(local("profile", "dev"), R"({"binary": "rt", "note": ["x", 1], "hostAlias": "h"})");
  const RunResult result = configure("dev", {}, false, "\nenv.sh\n\nchanged\n\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("binary (rt): envPath (): hostAlias (h): note ([\"x\",1]): "));
  EXPECT_EQ(read_whole(local("profile", "dev")),
            "{\n  \"binary\": \"rt\",\n  \"envPath\": \"env.sh\",\n  \"hostAlias\": \"h\",\n  \"note\": \"changed\"\n}");
}

TEST_F(CtrlConfig, ExistingNonObjectIsReplacedByTheTemplate) {
  // A top-level array is not merged; the template's object takes its place, here with binary
  // answered "rt".
  write_whole(local("profile", "dev"), "[1, 2]");
  const RunResult result = configure("dev", {}, false, "rt\n\n\n\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(json::parse(read_whole(local("profile", "dev"))),
            json({{"binary", "rt"}, {"envPath", ""}, {"hostAlias", ""}}));
}

TEST_F(CtrlConfig, ExistingLocalProcessWithPackageMustKeepItNonEmpty) {
  // Because package is present in the file, even local mode asks for it, and an empty value stops
  // the command. The file stays byte for byte as it was.
  write_whole(local("process", "web"), R"({"file": "main.orm", "package": "", "version": "1.0.0"})");
  const RunResult result = configure({}, "web", false, std::string(20, '\n'));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("package cannot be empty string"));
  EXPECT_EQ(read_whole(local("process", "web")), R"({"file": "main.orm", "package": "", "version": "1.0.0"})");
}

TEST_F(CtrlConfig, UnreadableFileFailsBeforeAnyQuestion) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"invalid JSON", "{\"binary\": ", "ctrl error: "},
      {"not UTF-8", "{\"binary\": \"orm\xFF\"}", "ctrl error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_whole(local("profile", "dev"), c.text);
    // A parse failure must come before the first prompt and leave the file untouched.
    const RunResult result = configure("dev", {}, false, "\n\n\n\n");
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_THAT(result.err, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr("binary ("))) << c.name;
    EXPECT_EQ(read_whole(local("profile", "dev")), c.text) << c.name;
  }
}

TEST_F(CtrlConfig, ConfirmationAnswers) {
  const struct {
    std::string answer;
    bool writes;
  } cases[] = {{"", true}, {"YES", true}, {"Yes", true}, {"  yes ", true}, {"y", false}, {"no", false},
               {"yess", false}};
  for (const auto& c : cases) {
    // Clearing the folder makes every case start from the template, so existence alone shows
    // whether the write happened.
    stdfs::remove_all(project_ / "ctrl");
    const RunResult result = configure("dev", {}, false, "\n\n\n" + c.answer + "\n");
    EXPECT_EQ(result.exit_code, 0) << c.answer;
    EXPECT_EQ(stdfs::exists(local("profile", "dev")), c.writes) << c.answer;
  }
}

TEST_F(CtrlConfig, DecliningLeavesAnExistingFileUnchanged) {
  write_whole(local("profile", "dev"), R"({"binary": "rt"})");
  // The binary is changed, then "no" is answered, so nothing is written.
  const RunResult result = configure("dev", {}, false, "other\n\n\nno\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_whole(local("profile", "dev")), R"({"binary": "rt"})");
}

TEST_F(CtrlConfig, ProfileWinsOverProcessAndNeitherIsLogged) {
  // With both names given, only the profile is configured and no process folder is created. With
  // neither, the command stops.
  RunResult result = configure("dev", "web", false, "\n\n\n\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(stdfs::exists(local("profile", "dev")));
  EXPECT_FALSE(stdfs::exists(project_ / "ctrl" / "process"));

  result = configure({}, {}, false, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("requires --profile or --process name"));
}

TEST_F(CtrlConfig, GlobalModeWritesIntoTheToolHomeAndNeedsNoProject) {
  // root_ holds no tarn.json, yet global mode still writes under home_/_profile.
  const RunResult result = run_ctrl_in(root_, CtrlArgs{Config{"dev", {}}, true}, "\n\n\n\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(stdfs::exists(home_ / "_profile" / "dev.profile.json"));
}

}  // namespace
}  // namespace tarn::ctrl::testing

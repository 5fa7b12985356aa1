// The controller through the real executable: command line, start-up and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctrl_harness.h"

namespace tarn::ctrl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a project with one process, "web", that names main.orm with lazy set, and three
// profiles: one naming the binary, one loading env.sh, and one loading bad-env.sh, which returns 4
// after its export.
class CtrlBinary : public CtrlTest {
 protected:
  void SetUp() override {
    CtrlTest::SetUp();
    write_whole(project_ / "ctrl" / "process" / "web.process.json", R"({"file": "main.orm", "lazy": true})");
    write_whole(project_ / "env.sh", "export CTRL_ENV_VAR=loaded\n");
    write_whole(project_ / "bad-env.sh", "export CTRL_ENV_VAR=loaded\nreturn 4\n");
    write_whole(project_ / "ctrl" / "profile" / "plain.profile.json", R"({"binary": "ormel"})");
    write_whole(project_ / "ctrl" / "profile" / "env.profile.json", R"({"envPath": "env.sh"})");
    write_whole(project_ / "ctrl" / "profile" / "bad.profile.json", R"({"envPath": "bad-env.sh"})");
  }
  // The expected outputs list each runtime argument in angle brackets, one per line, and end with
  // this one: the absolute path of src/main.orm.
  std::string entry() const { return "<" + (project_ / "src" / "main.orm").string() + ">\n"; }
};

// Each case runs `start` with its flags and extra environment and checks the exit status. In the
// "label, kargs and debug" case, $HOME and $(id) come back literally, so the values reach the
// runtime without shell expansion. An out of "-" means nothing may be printed at all, because the
// failing environment script stops the start before the runtime runs.
TEST_F(CtrlBinary, Start) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out;  // empty: only the exit status is checked
  } cases[] = {
      {"plain", {"--profile", "plain", "--process", "web"}, {}, 0, "<-L>\n"},
      {"status passed through", {"--profile", "plain", "--process", "web"}, {{"STANDIN_STATUS", "3"}}, 3, "<-L>\n"},
      {"signal gives 1", {"--profile", "plain", "--process", "web"}, {{"STANDIN_KILL_SHELL", "1"}}, 1, ""},
      {"label, kargs and debug",
       {"--profile", "plain", "--process", "web", "--label", "it's $HOME", "--kargs", "a=1; b=$(id)", "--debug"},
       {},
       0,
       "<-L>\n<--kwargs>\n<a=1; b=$(id)>\n<--kwargs>\n<ctrl-label=it's $HOME>\n<--log-level>\n<debug>\n"},
      {"environment script loaded", {"--profile", "env", "--process", "web"}, {}, 0, "<-L>\n"},
      {"failing environment script stops the start", {"--profile", "bad", "--process", "web"}, {}, 4, "-"},
  };
  for (const auto& c : cases) {
    // env_ outlives each case, so both variables are dropped first; otherwise a status or kill set
    // by one case would carry into the cases after it.
    env_.erase("STANDIN_STATUS");
    env_.erase("STANDIN_KILL_SHELL");
    for (const auto& [name, value] : c.env) env_[name] = value;
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_tarn(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
    if (c.out == "-") {
      EXPECT_EQ(result.out, "") << c.name;
    } else if (!c.out.empty()) {
      // Only the environment-script case expects one more line, after the entry path, showing that
      // the exported CTRL_ENV_VAR reached the runtime.
      const std::string env_line = std::string(c.name) == "environment script loaded" ? "env=loaded\n" : "";
      EXPECT_EQ(result.out, c.out + entry() + env_line) << c.name;
    }
  }
}

// The runtime is expected to print its "SigIgn:" line, a hex mask of ignored signals where bit n-1
// stands for signal n: SIGPIPE is 13, so its bit is 1 << 12.
TEST_F(CtrlBinary, TheRuntimeGetsSigpipeAndSigxfszBackAtTheirDefault) {
  // The program ignores both for itself; the runtime must not inherit that.
  env_["STANDIN_SHOW_SIGPIPE"] = "1";
  const RunResult result = run_tarn({"start", "--profile", "plain", "--process", "web"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto at = result.out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << result.out;
  // Adding 7 skips the seven characters of "SigIgn:"; stoull in base 16 skips the blanks after it
  // and stops at the end of the hex digits.
  const unsigned long long ignored = std::stoull(result.out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u);
}

// A missing profile gives 1 with a ctrl error naming the file, and "Profile" with a capital gives
// the usage status 2. With root_ passed to run_tarn, local mode is refused with its own message
// and no "ctrl error" prefix, while -g lists profiles there with status 0.
TEST_F(CtrlBinary, ErrorsAndUsage) {
  RunResult result = run_tarn({"start", "--profile", "none", "--process", "web"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: No such file - ctrl/profile/none.profile.json"));

  result = run_tarn({"list", "Profile"});
  EXPECT_EQ(result.exit_code, 2);

  result = run_tarn({"list", "profile"}, "", root_);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("'tarn ctrl' in local mode must be executed from the project root"));
  EXPECT_THAT(result.err, Not(HasSubstr("ctrl error")));

  result = run_tarn({"-g", "list", "profile"}, "", root_);
  EXPECT_EQ(result.exit_code, 0);
}

// The tool home is needed in global mode, and by `start` in local mode too (its profile
// fallback); without one the command stops with one line. So does an answer that is not UTF-8.
TEST_F(CtrlBinary, StopsWithoutAToolHomeOrOnUnreadableInput) {
  // The first answer is empty and the second holds a byte that is not UTF-8: the command must stop
  // with 1 and write no profile.
  RunResult result = run_tarn({"config", "--profile", "new"}, "\n\xFF\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, ::testing::EndsWith("Failed to read input: stream did not contain valid UTF-8\n"));
  EXPECT_FALSE(stdfs::exists(project_ / "ctrl" / "profile" / "new.profile.json"));

  // The remaining checks run tarn as a user id the password database does not know, with only
  // NO_COLOR set, so each of the three commands has no home directory to find.
  if (!tarn::testing::can_run_without_home()) GTEST_SKIP() << "needs root and a user id without a home";
  const std::vector<std::vector<std::string>> commands = {
      {"-g", "list", "profile"}, {"-g", "config", "--process", "web"}, {"start", "--profile", "plain", "--process", "web"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> argv = {TARN_BIN, "ctrl"};
    argv.insert(argv.end(), command.begin(), command.end());
    result = tarn::testing::run_process(argv, tarn::testing::launch_without_home(project_, {{"NO_COLOR", "1"}}));
    // launch_without_home ends with 127 when that user cannot reach the program, which says
    // nothing about tarn, so the test is skipped rather than failed.
    if (result.exit_code == 127) GTEST_SKIP() << "tarn is out of reach of the user without a home";
    EXPECT_EQ(result.exit_code, 1) << command[1];
    EXPECT_EQ(result.err, "Failed to determine home directory\n") << command[1];
    EXPECT_EQ(result.out, "") << command[1];
  }
}

// Four empty answers are enough to make new.profile.json. The listing is then sorted by path, and
// starting web with the new profile prints only the process's -L and the entry, with no
// environment line.
TEST_F(CtrlBinary, ConfigThenListThenStart) {
  RunResult result = run_tarn({"config", "--profile", "new"}, "\n\n\n\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  result = run_tarn({"list", "profile"});
  EXPECT_EQ(result.out,
            "ctrl/profile/bad.profile.json\nctrl/profile/env.profile.json\nctrl/profile/new.profile.json\n"
            "ctrl/profile/plain.profile.json\n");
  result = run_tarn({"start", "--profile", "new", "--process", "web"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "<-L>\n" + entry());
}

}  // namespace
}  // namespace tarn::ctrl::testing

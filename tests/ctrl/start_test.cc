/*
 * Tests the start command, which reads a profile and a process file, may source the profile's
 * environment script in a shell, and then runs the runtime with options taken from the process
 * file, passing its exit status on. The fixture's ormel script on PATH prints each argument in
 * angle brackets, so standard output shows exactly what the runtime received. Variables in env_
 * set its exit status, make it kill its parent shell, or make it print its ignored-signal mask.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctrl_harness.h"

namespace tarn::ctrl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CtrlStart : public CtrlTest {
 protected:
  // Every test starts from a profile naming ormel with no script, and a process with src/main.orm
  // on port 5000.
  void SetUp() override {
    CtrlTest::SetUp();
    write_whole(project_ / "ctrl" / "profile" / "dev.profile.json", R"({"binary": "ormel", "envPath": ""})");
    write_whole(project_ / "ctrl" / "process" / "web.process.json", R"({"file": "src/main.orm", "port": 5000})");
  }

  RunResult start(Start fields, bool global = false) { return run_ctrl(CtrlArgs{std::move(fields), global}); }
  RunResult start_web() { return start(Start{"dev", "web", {}, false, {}}); }

  void set_profile(const std::string& text) {
    write_whole(project_ / "ctrl" / "profile" / "dev.profile.json", text);
  }
  // The runtime gets the entry file as an absolute path under the project, here wrapped as the
  // ormel script prints it.
  std::string entry() const { return "<" + (project_ / "src" / "main.orm").string() + ">\n"; }
};

TEST_F(CtrlStart, RunsTheRuntimeWithTheProcessOptionsAndPassesItsStatusOn) {
  // Statuses 0, 3 and 255 must come back unchanged as the exit code. The port goes first as -p
  // 5000, and the logged command line single-quotes the path.
  for (const int status : {0, 3, 255}) {
    env_["STANDIN_STATUS"] = std::to_string(status);
    const RunResult result = start_web();
    EXPECT_EQ(result.exit_code, status);
    EXPECT_EQ(result.out, "<-p>\n<5000>\n" + entry());
    EXPECT_THAT(result.err, HasSubstr("starting ormel -p 5000 '" + (project_ / "src" / "main.orm").string() + "'"));
  }
}

TEST_F(CtrlStart, EveryArgumentReachesTheRuntimeWhole) {
  // Quotes, $(...), spaces, semicolons and backticks must each arrive inside one argument. The
  // marker files would exist if a shell ran any embedded command. The expected order is -u with
  // all users, -d, the kwargs field, the label as ctrl-label, --log-level debug for true, then the
  // file.
  write_whole(project_ / "ctrl" / "process" / "web.process.json",
              R"j({"file": "main.orm", "users": ["o'brien", "$(touch pwned)", "a b"], "log_dir": "x;touch pwned2"})j");
  const RunResult result = start(Start{"dev", "web", "l'a $HOME;touch pwned3", true, "k=`touch pwned4`"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "<-u>\n<o'brien>\n<$(touch pwned)>\n<a b>\n<-d>\n<x;touch pwned2>\n<--kwargs>\n<k=`touch pwned4`>\n"
            "<--kwargs>\n<ctrl-label=l'a $HOME;touch pwned3>\n<--log-level>\n<debug>\n" +
                entry());
  for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(stdfs::exists(project_ / name));
}

// Values that would not reach the runtime as written: a NUL byte, which would cut the shell
// text short, and bytes that are not UTF-8.
TEST_F(CtrlStart, AFileThatCannotReachTheRuntimeAsWrittenIsRefusedBeforeAnythingStarts) {
  struct Case {
    const char* file;  // "profile" or "process"
    const char* text;
    const char* what;  // the value's key; empty for a file that is not UTF-8
  };
  const Case cases[] = {
      {"process", R"({"file": "main.orm", "log_dir": "logs\u0000; touch pwned"})", "log_dir"},
      {"process", R"({"file": "main.orm", "users": ["a", "b\u0000c"]})", "users"},
      {"process", R"({"file": "main\u0000.orm"})", "file"},
      {"profile", R"({"binary": "ormel\u0000 --x"})", "binary"},
      {"profile", R"({"envPath": "env.sh\u0000"})", "envPath"},
      {"process", "{\"file\": \"main.orm\", \"log_dir\": \"l\xE9gs\"}", ""},
      {"profile", "{\"binary\": \"orm\xFF" "el\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both files are reset before each case so that only the case's file holds the bad value.
    set_profile(R"({"binary": "ormel", "envPath": ""})");
    write_whole(project_ / "ctrl" / "process" / "web.process.json", R"({"file": "src/main.orm"})");
    const std::string name = c.file == std::string("profile") ? "dev" : "web";
    const std::string relative = std::string("ctrl/") + c.file + "/" + name + "." + c.file + ".json";
    write_whole(project_ / relative, c.text);
    const RunResult result = start_web();
    EXPECT_EQ(result.exit_code, 1);
    // An empty key means the whole file fails UTF-8 decoding; otherwise the message names the key
    // and the file's relative path.
    const std::string error = *c.what == '\0' ? "ctrl error: stream did not contain valid UTF-8\n"
                                              : "ctrl error: the value of '" + std::string(c.what) + "' in " +
                                                    relative + " holds a NUL byte\n";
    EXPECT_THAT(result.err, HasSubstr(error));
    EXPECT_THAT(result.err, Not(HasSubstr("starting")));
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(stdfs::exists(project_ / "pwned"));
  }
}

TEST_F(CtrlStart, ASignalEndingTheShellGivesOne) {
  // The runtime SIGKILLs its parent shell, and start is expected to report 1 for a shell ended by
  // a signal.
  env_["STANDIN_KILL_SHELL"] = "1";
  EXPECT_EQ(start_web().exit_code, 1);
}

TEST_F(CtrlStart, TheChildStartsWithSigpipeAtItsDefault) {
  env_["STANDIN_SHOW_SIGPIPE"] = "1";
  const RunResult result = start_web();
  ASSERT_EQ(result.exit_code, 0);
  // SigIgn in /proc is a hex mask with bit n-1 for signal n. On Linux SIGPIPE is 13, so bit 12
  // (0x1000) must be clear even though the harness ignores SIGPIPE in the controller.
  const auto at = result.out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << result.out;
  // Skips the seven characters of "SigIgn:"; stoull skips the tab that follows.
  const unsigned long long ignored = std::stoull(result.out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(CtrlStart, EnvironmentScript) {
  const struct {
    const char* name;
    std::string env_path;   // as written in the profile
    std::string script;     // written to the project's env.sh
    int exit_code;
    bool runtime_started;
  } cases[] = {
      {"sets a variable", "env.sh", "CTRL_ENV_VAR='from env'\nexport CTRL_ENV_VAR\n", 0, true},
      {"with a folder", "./env.sh", "export CTRL_ENV_VAR=dot\n", 0, true},
      {"failing last command", "env.sh", "export CTRL_ENV_VAR=x\nfalse\n", 1, false},
      {"exits", "env.sh", "exit 7\n", 7, false},
      {"missing script", "absent.sh", "", 2, false},
  };
  // A script that fails or exits stops the runtime from starting. Its status passes on: 1 for a
  // false last command, 7 for exit 7, and 2 for a missing script.
  for (const auto& c : cases) {
    write_whole(project_ / "env.sh", c.script);
    set_profile(R"({"envPath": ")" + c.env_path + R"("})");
    const RunResult result = start_web();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out.find("<-p>") != std::string::npos, c.runtime_started) << c.name;
  }
  // A variable the script exports must reach the runtime's environment.
  write_whole(project_ / "env.sh", "CTRL_ENV_VAR='from env'\nexport CTRL_ENV_VAR\n");
  set_profile(R"({"envPath": "env.sh"})");
  EXPECT_THAT(start_web().out, HasSubstr("env=from env\n"));
}

TEST_F(CtrlStart, EmptyBinaryFailsBeforeAnythingStarts) {
  // The check runs before anything is started, so nothing is logged as starting and nothing is
  // printed.
  set_profile(R"({"binary": ""})");
  const RunResult result = start_web();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: missing binary configuration"));
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, Not(HasSubstr("starting")));
}

TEST_F(CtrlStart, ProfileLookup) {
  // The home process differs (port 1) from the local one, so the output shows which process file
  // was used.
  write_whole(home_ / "_profile" / "glob.profile.json", R"({"binary": "ormel"})");
  write_whole(home_ / "_process" / "web.process.json", R"({"package": "pkg", "version": "1.0.0", "port": 1})");

  // Local mode falls back to the tool home's profile of the same name.
  RunResult result = start(Start{"glob", "web", {}, false, {}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "<-p>\n<5000>\n" + entry());

  // Global mode never looks into the project.
  stdfs::create_directories(home_ / "pkg" / "1.0.0");
  result = start(Start{"dev", "web", {}, false, {}}, true);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: No such file - " + (home_ / "_profile" / "dev.profile.json").string()));

  // In local mode the missing profile is named by its local path.
  result = start(Start{"none", "web", {}, false, {}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: No such file - ctrl/profile/none.profile.json"));

  result = start(Start{"dev", "none", {}, false, {}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: No such file - ctrl/process/none.process.json"));
}

TEST_F(CtrlStart, GlobalModeRunsInThePackageFolder) {
  // In global mode the process file's package and version pick the folder home/pkg/1.0.0. The env
  // script is looked up there, and the entry file is expected under its src folder.
  write_whole(home_ / "_profile" / "dev.profile.json", R"({"envPath": "env.sh"})");
  write_whole(home_ / "_process" / "web.process.json",
              R"({"package": "pkg", "version": "1.0.0", "file": "main.orm"})");

  RunResult result = run_ctrl_in(root_, CtrlArgs{Start{"dev", "web", {}, false, {}}, true});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: No such folder - " + (home_ / "pkg" / "1.0.0").string()));

  write_whole(home_ / "pkg" / "1.0.0" / "env.sh", "export CTRL_ENV_VAR=pkg\n");
  result = run_ctrl_in(root_, CtrlArgs{Start{"dev", "web", {}, false, {}}, true});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "<" + (home_ / "pkg" / "1.0.0" / "src" / "main.orm").string() + ">\nenv=pkg\n");
}

TEST_F(CtrlStart, OutsideAProjectRootLocalModeStartsNothing) {
  // From root_, which has no tarn.json, local mode must fail before running anything.
  const RunResult result = run_ctrl_in(root_, CtrlArgs{Start{"dev", "web", {}, false, {}}, false});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("'tarn ctrl' in local mode must be executed from the project root"));
}

}  // namespace
}  // namespace tarn::ctrl::testing

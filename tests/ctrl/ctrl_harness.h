// A scratch project, tool home and stand-in runtime for the controller's tests, and ways to
// run a ctrl command as a separate process with chosen input, folder and environment.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "ctrl/ctrl.h"
#include "support/log.h"

namespace tarn::ctrl::testing {

namespace stdfs = std::filesystem;

using tarn::testing::read_whole;
using tarn::testing::RunResult;
using tarn::testing::write_whole;

class CtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = root_ / "my project";  // a space, as project folders may have
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    stdfs::create_directories(project_);
    stdfs::create_directories(home_);
    stdfs::create_directories(bin_);
    write_whole(project_ / "tarn.json", "{}\n");
    // The stand-in runtime: prints its arguments one per line, then what the environment
    // script set, and ends with the chosen status; it can also kill the shell that ran it.
    write_whole(bin_ / "ormel",
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                "[ -n \"$CTRL_ENV_VAR\" ] && printf 'env=%s\\n' \"$CTRL_ENV_VAR\"\n"
                "[ -n \"$STANDIN_SHOW_SIGPIPE\" ] && grep '^SigIgn' /proc/$$/status\n"
                "[ -n \"$STANDIN_KILL_SHELL\" ] && kill -KILL $PPID && sleep 5\n"
                "exit ${STANDIN_STATUS:-0}\n");
    stdfs::permissions(bin_ / "ormel", stdfs::perms::owner_all);
    env_["TARNPATH"] = home_.string();
    env_["PATH"] = bin_.string() + ":" + std::getenv("PATH");
  }

  // Runs `body` in a forked child with the fixture's environment, `cwd` as its folder,
  // `input` on standard input and SIGPIPE ignored as the program's start-up leaves it. The
  // child exits with the status the command returns, or shows the error as the front end does
  // ("ctrl error: ...", nothing when it was already logged, the message alone for a stop) and
  // exits with 1.
  RunResult run_in_child(const std::function<Expected<int>()>& body, const std::string& input,
                         const stdfs::path& cwd) {
    return tarn::testing::run_forked(
        [&] {
          ::signal(SIGPIPE, SIG_IGN);
          log::init_logger();
          const Expected<int> status = body();
          if (status.ok()) return *status;
          const Error& error = status.error();
          if (error.report == ErrorReport::Log) std::fprintf(stderr, "ctrl error: %s\n", error.message.c_str());
          if (error.report == ErrorReport::Stop) std::fprintf(stderr, "%s\n", error.message.c_str());
          return 1;
        },
        {cwd, env_, false, {}}, input);
  }

  RunResult run_ctrl(CtrlArgs args, const std::string& input = "") { return run_ctrl_in(project_, args, input); }
  RunResult run_ctrl_in(const stdfs::path& cwd, CtrlArgs args, const std::string& input = "") {
    return run_in_child([&] { return run_ctrl_command(args); }, input, cwd);
  }

  // Runs the real executable with `args` after "ctrl".
  RunResult run_tarn(const std::vector<std::string>& args, const std::string& input = "",
                     const stdfs::path& cwd = {}) {
    std::vector<std::string> argv = {TARN_BIN, "ctrl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarn::testing::run_process(argv, cwd.empty() ? project_ : cwd, env_, input);
  }

  tarn::testing::ScratchDir scratch_{"tarn-ctrl"};
  stdfs::path root_ = scratch_.path();
  stdfs::path project_, home_, bin_;
  std::map<std::string, std::string> env_;
};

}  // namespace tarn::ctrl::testing

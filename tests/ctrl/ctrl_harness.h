// A scratch project, tool home and stand-in runtime for the controller's tests, and ways to
// run a ctrl command as a separate process with chosen input, folder and environment.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctrl/ctrl.h"
#include "support/log.h"

namespace tarn::ctrl::testing {

namespace stdfs = std::filesystem;

struct RunResult {
  int exit_code = -1;  // -1 when the process was ended by a signal
  std::string out;
  std::string err;
};

inline std::string read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_whole(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarn-ctrl-XXXXXX";
    root_ = ::mkdtemp(pattern);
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

  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // Runs `body` in a forked child with the fixture's environment, `cwd` as its folder,
  // `input` on standard input and SIGPIPE ignored as the program's start-up leaves it. The
  // child exits with 0 on success, or prints "ctrl error: ..." and exits with 1.
  RunResult run_in_child(const std::function<Status()>& body, const std::string& input, const stdfs::path& cwd) {
    const stdfs::path in = root_ / "stdin", out = root_ / "stdout", err = root_ / "stderr";
    write_whole(in, input);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      ::signal(SIGPIPE, SIG_IGN);
      if (::chdir(cwd.c_str()) != 0) ::_exit(120);
      ::dup2(::open(in.c_str(), O_RDONLY), 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      log::init_logger();
      const Status status = body();
      std::fflush(nullptr);
      if (!status.ok()) {
        std::fprintf(stderr, "ctrl error: %s\n", status.error().message.c_str());
        std::fflush(nullptr);
        ::_exit(1);
      }
      ::_exit(0);
    }
    return wait_for(child, out, err);
  }

  RunResult run_ctrl(CtrlArgs args, const std::string& input = "") { return run_ctrl_in(project_, args, input); }
  RunResult run_ctrl_in(const stdfs::path& cwd, CtrlArgs args, const std::string& input = "") {
    return run_in_child([&] { return run_ctrl_command(args); }, input, cwd);
  }

  // Runs the real executable with `args` after "ctrl".
  RunResult run_tarn(const std::vector<std::string>& args, const std::string& input = "",
                     const stdfs::path& cwd = {}) {
    const stdfs::path in = root_ / "stdin", out = root_ / "stdout", err = root_ / "stderr";
    write_whole(in, input);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      if (::chdir((cwd.empty() ? project_ : cwd).c_str()) != 0) ::_exit(120);
      ::dup2(::open(in.c_str(), O_RDONLY), 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      std::vector<char*> argv = {const_cast<char*>(TARN_BIN), const_cast<char*>("ctrl")};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(TARN_BIN, argv.data());
      ::_exit(127);
    }
    return wait_for(child, out, err);
  }

  stdfs::path root_, project_, home_, bin_;
  std::map<std::string, std::string> env_;

 private:
  static RunResult wait_for(pid_t child, const stdfs::path& out, const stdfs::path& err) {
    int status = 0;
    ::waitpid(child, &status, 0);
    RunResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_whole(out);
    result.err = read_whole(err);
    return result;
  }
};

}  // namespace tarn::ctrl::testing

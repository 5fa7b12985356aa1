// A scratch package folder and tool home, and a way to run the real tarn binary in them.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarn::pkg::testing {

namespace stdfs = std::filesystem;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;  // log records with their timestamps removed: "INFO  message"
};

inline std::string read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_whole(const stdfs::path& path, const std::string& text) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// "[2025-03-01T09:05:07.042Z INFO ] text" becomes "INFO  text".
inline std::string strip_timestamps(const std::string& text) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\w+ ?)\] )");
  return std::regex_replace(text, stamp, "$1 ");
}

inline std::string drain(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return data;
}

// Runs a program with arguments in `cwd`, extra environment variables and `input` on
// standard input; collects its output.
inline RunResult run_program(const std::vector<std::string>& argv, const stdfs::path& cwd,
                             const std::map<std::string, std::string>& env, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([fd = in[1], &input] {
    ::write(fd, input.data(), input.size());
    ::close(fd);
  });
  std::string err_text;
  std::thread err_reader([&] { err_text = drain(err[0]); });
  RunResult result;
  result.out = drain(out[0]);
  writer.join();
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = strip_timestamps(err_text);
  return result;
}

class PkgBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarn-pkg-XXXXXX";
    root_ = ::mkdtemp(pattern);
    project_ = root_ / "my-lib";
    home_ = root_ / "home";
    stdfs::create_directories(project_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  RunResult tarn(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {TARN_BIN, "pkg"});
    return run_program(args, project_, {{"TARNPATH", home_.string()}}, input);
  }

  stdfs::path root_, project_, home_;
};

}  // namespace tarn::pkg::testing

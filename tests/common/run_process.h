// Running a program (usually the built tarn executable) in a child process for a test: its
// folder, environment and standard input chosen, its output and exit status collected. Also
// the file and scratch-folder helpers such tests need around a run.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn::testing {

struct RunResult {
  int exit_code = -1;  // -1 when the process was ended by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// What a program wrote to its terminal (output and error together), and how it ended.
struct TerminalRun {
  int exit_code = -1;
  std::string screen;
};

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` as the whole file, making the folders above it first.
inline void write_whole(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// "[2025-03-01T09:05:07.042Z INFO ] text" becomes "INFO  text".
inline std::string strip_timestamps(const std::string& text) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\w+ ?)\] )");
  return std::regex_replace(text, stamp, "$1 ");
}

// A fresh folder below the system's temporary folder, removed with everything in it when the
// object goes.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tarn-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("cannot make a scratch folder");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Env = std::map<std::string, std::string>;

// Where and how a child starts.
struct Launch {
  std::filesystem::path cwd;           // empty: this process's folder
  Env env;                             // set on top of this process's environment...
  bool only_env = false;               // ...or, when true, the whole environment
  std::function<void()> before_start;  // runs in the child last, after its descriptors are set
  // A child still running then is killed and the run fails: a hang (a deadlock, say) fails its
  // test in seconds rather than at the suite's timeout.
  std::chrono::seconds deadline{60};
};

// Gives the calling process, a child just forked, the signal handling a shell gives a program it
// starts: SIGHUP, SIGINT, SIGTERM, SIGQUIT and SIGPIPE at their default action and no signal
// blocked, whatever the test binary was started with (nohup ignores SIGHUP).
inline void take_default_signals() {
  for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace detail {

// "NAME=value" items for the child's environment, built before the fork.
inline std::vector<std::string> environment_items(const Launch& how) {
  Env merged;
  if (!how.only_env) {
    for (char** item = environ; *item != nullptr; ++item) {
      const std::string_view text(*item);
      const size_t equals = text.find('=');
      if (equals != std::string_view::npos) merged.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  for (const auto& [name, value] : how.env) merged[name] = value;
  std::vector<std::string> items;
  for (const auto& [name, value] : merged) items.push_back(name + "=" + value);
  return items;
}

// Pointers into `items` with the closing null that exec and `environ` want.
inline std::vector<char*> null_terminated(std::vector<std::string>& items) {
  std::vector<char*> pointers;
  for (std::string& item : items) pointers.push_back(item.data());
  pointers.push_back(nullptr);
  return pointers;
}

inline int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Forks; the child takes `input` on standard input, writes standard output and error to files,
// moves to the launch folder with the launch environment and ends with what `body` returns.
inline RunResult run_captured(const std::function<int()>& body, const Launch& how, const std::string& input) {
  ScratchDir capture("tarn-run");
  const std::filesystem::path in_path = capture.path() / "in", out_path = capture.path() / "out",
                              err_path = capture.path() / "err";
  write_whole(in_path, input);
  std::vector<std::string> env_items = environment_items(how);
  std::vector<char*> envp = null_terminated(env_items);
  std::fflush(nullptr);  // or the child would write what this process had buffered again
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd : {in, out, err}) {
      if (fd > 2) ::close(fd);
    }
    if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
    environ = envp.data();
    take_default_signals();
    if (how.before_start) how.before_start();
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int wait_status = 0;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + how.deadline;
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  RunResult result;
  result.exit_code = exit_code_of(wait_status);
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = read_whole(out_path);
  result.err = read_whole(err_path);
  if (killed) result.err += "\n[killed: still running after " + std::to_string(how.deadline.count()) + " s]\n";
  return result;
}

}  // namespace detail

// Runs `argv` (argv[0] is the program's path) to its end with `input` on standard input.
inline RunResult run_process(const std::vector<std::string>& argv, const Launch& how, const std::string& input = "") {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = detail::null_terminated(args);
  return detail::run_captured(
      [&] {
        ::execve(pointers[0], pointers.data(), environ);
        return 127;
      },
      how, input);
}

// The same with `env` set on top of this process's environment.
inline RunResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                             const Env& env = {}, const std::string& input = "") {
  return run_process(argv, Launch{cwd, env, false, {}}, input);
}

// Makes standard input of the calling process (a child, before its exec) a pipe whose writer
// never stops writing statements.
inline void take_endless_pipe() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(126);
  if (::fork() == 0) {
    // Ends with the reader: its write then fails, or SIGPIPE ends it.
    ::close(ends[0]);
    std::string chunk;
    while (chunk.size() < 65536) chunk += "x:1;\n";
    while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    ::_exit(0);
  }
  ::dup2(ends[0], 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

// The usual account of no one in particular: a user, and a group, other than the one running
// the tests.
inline constexpr uid_t kNobody = 65534;

// Makes this process, usually a forked child, act as user `uid` and group `gid` with exactly
// `groups` as its supplementary groups. With `keep_root`, root stays the saved user and group,
// so that `as_root` can take its rights back for a moment. Only root can do this: false for
// anyone else, or when a step fails.
inline bool become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}, bool keep_root = false) {
  return ::geteuid() == 0 && ::setgroups(groups.size(), groups.data()) == 0 &&
         ::setresgid(gid, gid, keep_root ? 0 : gid) == 0 && ::setresuid(uid, uid, keep_root ? 0 : uid) == 0;
}

// Takes this process, usually a forked child, into a user namespace of its own, which a user
// who is not root may make where the kernel allows it. Its user and group are themselves there
// (files keep their owner), or with `as_root` root, holding every capability over what it owns.
// Returns false where no namespace can be made.
inline bool enter_user_namespace(bool as_root = false) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  const auto map = [&](unsigned id) { return std::to_string(as_root ? 0 : id) + " " + std::to_string(id) + " 1\n"; };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", map(uid)) &&
         put("/proc/self/gid_map", map(gid));
}

// Runs `body` with root's rights in a process made another user by `become_user` with
// `keep_root`, and returns to that user.
inline void as_root(const std::function<void()>& body) {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::seteuid(0) != 0 || ::setegid(0) != 0) ::_exit(126);
  body();
  if (::setegid(group) != 0 || ::seteuid(user) != 0) ::_exit(126);
}

// A user id the password database does not know. A process running as it, with no HOME in its
// environment, has no home directory at all. Only root can take it on.
inline constexpr uid_t kUserWithoutHome = 54321;

inline bool can_run_without_home() { return ::geteuid() == 0 && ::getpwuid(kUserWithoutHome) == nullptr; }

// A launch in `cwd` as kUserWithoutHome with exactly `env` (give it no HOME) as environment.
// A program that this user cannot reach ends with 127.
inline Launch launch_without_home(const std::filesystem::path& cwd, const Env& env) {
  return Launch{cwd, env, true, [] {
                  if (!become_user(kUserWithoutHome, kUserWithoutHome)) ::_exit(126);
                }};
}

// Limits the calling process's address space to what it has now and `headroom` bytes more: for
// a forked child that is to run short of memory. Returns whether the limit is set.
inline bool limit_address_space(size_t headroom) {
  size_t pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages == 0) return false;
  const rlim_t bytes = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs `body` in a forked child set up as `run_process` sets up a program; the child's exit
// status is what `body` returns.
inline RunResult run_forked(const std::function<int()>& body, const Launch& how, const std::string& input = "") {
  return detail::run_captured(body, how, input);
}

// Runs `argv` on a new pseudo-terminal (its controlling terminal, standard input, output and
// error), answering each expected prompt with the given line as soon as it appears. Gives up
// on a program still running after 30 seconds.
inline TerminalRun run_on_terminal(const std::vector<std::string>& argv, const Launch& how,
                                   const std::vector<std::pair<std::string, std::string>>& answers = {}) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers = detail::null_terminated(args);
  std::vector<std::string> env_items = detail::environment_items(how);
  std::vector<char*> envp = detail::null_terminated(env_items);
  TerminalRun run;
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
    take_default_signals();
    if (how.before_start) how.before_start();
    ::execve(pointers[0], pointers.data(), envp.data());
    ::_exit(127);
  }
  size_t next = 0;
  size_t searched_from = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{master, POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has ended and closed the terminal
      run.screen.append(buffer, static_cast<size_t>(n));
    }
    if (next < answers.size()) {
      const size_t found = run.screen.find(answers[next].first, searched_from);
      if (found != std::string::npos) {
        searched_from = found + answers[next].first.size();
        const std::string line = answers[next].second + "\n";
        (void)!::write(master, line.data(), line.size());
        ++next;
      }
    }
  }
  ::close(master);
  int wait_status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(pid, &wait_status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  }
  run.exit_code = detail::exit_code_of(wait_status);
  return run;
}

}  // namespace tarn::testing

// `tarn fmt` on many workers where running in parallel could differ from running file by file:
// one file under two names, too few descriptors, too little memory, and an ending by a signal.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/fmt_command.h"
#include "cli/run_tarn.h"
#include "common/run_process.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// An ormel program of about `bytes` bytes, and its formatted form.
struct Program {
  std::string text, formatted;
};
Program program_of(size_t bytes) {
  const std::string piece = "f:function(a,b){c:a+b*2;return c};x:f(1,2)\n";
  const std::string formatted_piece = "f: function(a, b) {\n  c: a + b * 2;\n  return c\n};\nx: f(1, 2);\n";
  Program program;
  for (size_t n = bytes / piece.size() + 1; n > 0; --n) {
    program.text += piece;
    program.formatted += formatted_piece;
  }
  return program;
}

class FmtParallel : public ::testing::Test {
 protected:
  // Runs format_files in a child in the scratch tree on `workers` threads, with `limit` set
  // first in the child.
  RunResult format(unsigned workers, const std::function<void()>& limit = {}) {
    return run_forked(
        [&] {
          if (limit) limit();
          return cli::format_files(std::nullopt, workers);
        },
        Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
  }

  static Lines records(const RunResult& run) { return lines_of(strip_timestamps(run.err)); }
  std::string quoted(const std::string& name) const { return "\"" + (root_ / name).string() + "\""; }

  ScratchDir scratch_{"tarn-fmt-parallel"};
  fs::path root_ = scratch_.path();
};

// Links inside the tree name files inside it: each name is read after the write of the name
// before it, so each is formatted, as in a run file by file.
TEST_F(FmtParallel, EveryNameOfOneFileIsFormattedInTurn) {
  Lines expected;
  for (int k = 0; k < 10; ++k) expected.push_back("INFO  Formatted file: " + quoted("a" + std::to_string(k) + ".orm"));
  for (int k = 0; k < 10; ++k) expected.push_back("INFO  Formatted file: " + quoted("l" + std::to_string(k) + ".orm"));
  const Program program = program_of(2000);
  for (unsigned workers : {1u, 8u, 8u, 8u}) {
    for (int k = 0; k < 10; ++k) {
      const std::string name = "a" + std::to_string(k) + ".orm";
      write_whole(root_ / name, program.text);
      fs::remove(root_ / ("l" + std::to_string(k) + ".orm"));
      fs::create_symlink(name, root_ / ("l" + std::to_string(k) + ".orm"));
    }
    RunResult run = format(workers);
    EXPECT_EQ(run.exit_code, 0) << workers;
    EXPECT_EQ(records(run), expected) << workers;
    EXPECT_EQ(read_whole(root_ / "l0.orm"), program.formatted);
  }
}

// With a handful of descriptors, reads and writes on many workers run out of them; each is
// tried again alone and succeeds, as it does on one worker.
TEST_F(FmtParallel, ReadsAndWritesShortOfDescriptorsAreRetriedAlone) {
  const Program program = program_of(3000);
  Lines expected;
  for (int k = 0; k < 40; ++k) expected.push_back("INFO  Formatted file: " + quoted("f" + std::to_string(k) + ".orm"));
  const auto few_descriptors = [] {
    const rlimit limit{6, 6};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  for (unsigned workers : {1u, 8u}) {
    for (int k = 0; k < 40; ++k) write_whole(root_ / ("f" + std::to_string(k) + ".orm"), program.text);
    RunResult run = format(workers, few_descriptors);
    EXPECT_EQ(run.exit_code, 0) << workers;
    std::sort(expected.begin(), expected.end());  // the walk's order: f0, f1, f10, f11...
    EXPECT_EQ(records(run), expected) << workers;
    EXPECT_EQ(read_whole(root_ / "f7.orm"), program.formatted) << workers;
  }
}

// Under an address-space limit that a run file by file fits in, the run on many workers
// completes with the same records; a file too large to format even alone is left as it is with
// a warning, and the run goes on.
TEST_F(FmtParallel, UnderAMemoryLimitTheRunEndsAsOnOneWorker) {
  // Formatting 4 MB takes about 200 MB of address space: one such file fits, four do not.
  constexpr size_t kHeadroom = size_t{300} << 20;
  const Program large = program_of(size_t{4} << 20);
  const Program too_large = program_of(size_t{40} << 20);
  const Program small = program_of(1000);
  struct Case {
    const char* name;
    std::vector<const Program*> files;  // f0.orm, f1.orm...
    Lines records;
  } cases[] = {
      {"several large files",
       {&large, &large, &small, &large, &large},
       {"INFO  Formatted file: " + quoted("f0.orm"), "INFO  Formatted file: " + quoted("f1.orm"),
        "INFO  Formatted file: " + quoted("f2.orm"), "INFO  Formatted file: " + quoted("f3.orm"),
        "INFO  Formatted file: " + quoted("f4.orm")}},
      {"one file too large",
       {&small, &too_large, &small},
       {"INFO  Formatted file: " + quoted("f0.orm"),
        "WARN  Left file unformatted: " + quoted("f1.orm") + ": not enough memory to format it",
        "INFO  Formatted file: " + quoted("f2.orm")}},
  };
  const auto limited = [] {
    if (!limit_address_space(kHeadroom)) ::_exit(2);
  };
  for (const Case& c : cases) {
    for (unsigned workers : {1u, 8u}) {
      const std::string what = std::string(c.name) + " on " + std::to_string(workers);
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (size_t i = 0; i < c.files.size(); ++i) write_whole(root_ / ("f" + std::to_string(i) + ".orm"), c.files[i]->text);
      RunResult run = format(workers, limited);
      if (workers == 1 && records(run) != c.records) {
        GTEST_SKIP() << what << ": the limit does not suit this build:\n" << run.err;
      }
      EXPECT_EQ(run.exit_code, 0) << what;
      EXPECT_EQ(records(run), c.records) << what;
      for (size_t i = 0; i < c.files.size(); ++i) {
        const Program& file = *c.files[i];
        EXPECT_EQ(read_whole(root_ / ("f" + std::to_string(i) + ".orm")),
                  &file == &too_large ? file.text : file.formatted)
            << what << ": f" << i;
      }
    }
  }
}

// Starts `tarn fmt` on every core in the scratch tree, its records dropped; `in_child` runs in the
// child just before the executable starts.
pid_t start_fmt(const fs::path& root, const std::function<void()>& in_child = {}) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    // SIGQUIT would leave a core file in the tree.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (in_child) in_child();
    ::execl(TARN_BIN, TARN_BIN, "fmt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether `seen` came true within 20 seconds.
bool wait_until(const std::function<bool()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen()) return true;
  }
  return false;
}

bool temporary_file_in(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".tmp") return true;
  }
  return false;
}

// How many files below `root` hold `formatted`; each of the others must hold `text`, and there
// must be nothing else.
size_t count_formatted(const fs::path& root, const Program& program) {
  size_t formatted = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    EXPECT_EQ(entry.path().extension(), ".orm") << "left behind: " << entry.path();
    const std::string text = read_whole(entry.path());
    if (text == program.formatted) {
      ++formatted;
    } else {
      // Not EXPECT_EQ: its account of how two texts of megabytes differ would take gigabytes.
      EXPECT_TRUE(text == program.text) << entry.path() << " holds neither its old text nor its new text";
    }
  }
  return formatted;
}

// A signal that ends a run in the middle ends it with that signal, no temporary file is left,
// and every file holds either its old text or its whole formatted text. A signal the run was
// started ignoring (as nohup starts it) stays ignored, and the run completes.
TEST_F(FmtParallel, ASignalEndsTheRunWithoutTemporaryFiles) {
  const Program program = program_of(20000);
  constexpr size_t kFiles = 300;
  const struct Case {
    int signal;
    bool ignored_at_start = false;
  } cases[] = {{SIGINT}, {SIGTERM}, {SIGHUP}, {SIGQUIT}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + (c.ignored_at_start ? ", ignored at start" : ""));
    fs::remove_all(root_);
    for (size_t k = 0; k < kFiles; ++k) {
      write_whole(root_ / ("d" + std::to_string(k % 10)) / ("f" + std::to_string(k) + ".orm"), program.text);
    }
    const pid_t pid = start_fmt(root_, [&] {
      if (c.ignored_at_start) ::signal(c.signal, SIG_IGN);
    });
    ASSERT_GT(pid, 0);
    // The signal comes while files are in flight.
    const bool seen = wait_until([&] { return temporary_file_in(root_); });
    ::kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "no temporary file appeared";
    const size_t formatted = count_formatted(root_, program);
    if (c.ignored_at_start) {
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(formatted, kFiles);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
      EXPECT_LT(formatted, kFiles) << "the run ended before the signal";
    }
  }
}

// A user who may not add files to the folder has each file written in place, which a signal
// must not cut short: every file holds its old text or its whole new text, never a mix. The
// signal comes as the first file starts to change, while the files after it are being written;
// the run is repeated, as each one catches only the writes then in flight.
TEST_F(FmtParallel, ASignalDuringWritesInPlaceLeavesNoFileHalfWritten) {
  // Large enough that writing one takes a while; the formatted text is the longer, so a write cut
  // short leaves old text or zeros after the new.
  const Program program = program_of(size_t{4} << 20);
  constexpr int kFiles = 8;
  const bool root_runs = ::geteuid() == 0;
  // As root, the run drops to a user of its own (root writes in any folder); otherwise the
  // user's own folder, made read-only, is closed to it.
  const fs::path folder = root_ / "shut";
  const auto unprivileged = [&] {
    if (root_runs && !become_user(kNobody, kNobody)) ::_exit(126);
  };
  if (root_runs) {
    ::chmod(root_.c_str(), 0755);
    const RunResult reach = run_forked(
        [&] {
          unprivileged();
          return ::access(root_.c_str(), X_OK) == 0 && ::access(TARN_BIN, X_OK) == 0 ? 0 : 1;
        },
        {});
    if (reach.exit_code != 0) GTEST_SKIP() << "the scratch tree or the executable is closed to other users";
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + ", round " + std::to_string(round));
      ::chmod(folder.c_str(), 0755);
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::vector<fs::path> files;
      for (int k = 0; k < kFiles; ++k) {
        files.push_back(folder / (std::string(k < 10 ? "f0" : "f") + std::to_string(k) + ".orm"));
        write_whole(files.back(), program.text);
        if (root_runs) {
          ASSERT_EQ(::chown(files.back().c_str(), kNobody, kNobody), 0);
        }
      }
      if (root_runs) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
      struct stat before {};
      ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

      // The run keeps one core free, so that the signal comes as soon as the first file changes.
      const pid_t pid = start_fmt(folder, [&] {
        cpu_set_t cores;
        if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1) {
          for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
            if (CPU_ISSET(core, &cores)) {
              CPU_CLR(core, &cores);
              break;
            }
          }
          ::sched_setaffinity(0, sizeof cores, &cores);
        }
        unprivileged();
      });
      ASSERT_GT(pid, 0);
      const bool seen = wait_until([&] {
        struct stat now {};
        return ::stat(files[0].c_str(), &now) == 0 &&
               (now.st_size != before.st_size || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec);
      });
      ::kill(pid, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(seen) << "the first file was not written";
      ASSERT_TRUE(WIFSIGNALED(status)) << "ended with " << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      struct stat after {};
      ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
      // The writes in flight may all complete before the end: only a mix fails.
      (void)count_formatted(folder, program);
    }
  }
  ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace tarn::testing

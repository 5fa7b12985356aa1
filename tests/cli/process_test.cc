// Process start-up: closed standard descriptors, a reader that went away, stack overflow.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/vim_files.h"
#include "run_tarn.h"
#include "support/process.h"

namespace tarn::cli {
namespace {

using testing::read_whole;
using testing::ScratchDir;

// Forks, lets `prepare` set up descriptors in the child, execs tarn with `args`; returns the
// raw wait status.
template <typename Prepare>
int run_prepared(const std::vector<std::string>& args, const std::string& home, Prepare prepare) {
  std::vector<std::string> argv_text{TARN_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string home_entry = "HOME=" + home;
  char* envp[] = {home_entry.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    ::execve(TARN_BIN, argv.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ProcessEntry, RunsWithStandardDescriptorsClosed) {
  ScratchDir home;
  const int status = run_prepared({"vim"}, home.path().string(), [] {
    ::close(0);
    ::close(1);
    ::close(2);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing the program opened landed on 0-2: every file holds exactly its contents.
  for (const VimFile& file : vim_files()) {
    EXPECT_EQ(read_whole(home.path() / ".vim" / file.relative_path), file.contents) << file.relative_path;
  }
}

TEST(ProcessEntry, HelpIntoAClosedPipeIsNotKilledBySigpipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // no reader: every write fails with EPIPE
  const int status = run_prepared({"--help"}, "/nonexistent", [&] {
    ::signal(SIGPIPE, SIG_DFL);  // what a parent that ignores SIGPIPE must do for its children
    ::dup2(ends[1], 1);
  });
  ::close(ends[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Deep enough to overflow any stack; the volatile frame keeps the recursion from being folded.
int recurse_forever(int depth) {
  volatile char frame[1024];
  if (depth < 0) return 0;  // never true before the stack runs out
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return recurse_forever(depth + 1) + frame[0];
}

TEST(ProcessEntryDeathTest, StackOverflowIsReportedAndAborts) {
  EXPECT_EXIT(
      {
        install_stack_overflow_guard();
        recurse_forever(0);
      },
      ::testing::KilledBySignal(SIGABRT), "overflowed its stack");
}

TEST(ProcessEntryDeathTest, OtherFaultsKeepTheirDefaultAction) {
  EXPECT_EXIT(
      {
        install_stack_overflow_guard();
        *static_cast<volatile int*>(nullptr) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace tarn::cli

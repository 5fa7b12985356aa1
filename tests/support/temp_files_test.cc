// How a termination signal ends a process that holds it off: a change to a file is waited for
// in full, a record only so long, and nothing is changed after the signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "support/temp_files.h"

namespace tarn::temp_files {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

// Runs `body` in a forked child that ends on SIGTERM as `tarn fmt` does; `ready()` in the body
// tells this process to send SIGTERM. Returns the wait status and the time from the signal to
// the end; a child still running after 10 s is killed.
struct Ending {
  int status = 0;
  milliseconds took{};
};
Ending end_child_on_sigterm(const std::function<void(const std::function<void()>& ready)>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    tarn::testing::take_default_signals();
    remove_on_termination_signals();
    body([&] { (void)!::write(ends[1], "r", 1); });
    for (;;) ::pause();
  }
  ::close(ends[1]);
  char ready = 0;
  (void)!::read(ends[0], &ready, 1);
  ::close(ends[0]);
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  Ending ending;
  while (::waitpid(pid, &ending.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - signalled > std::chrono::seconds(10)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ending.status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  ending.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
  return ending;
}

TEST(TempFilesOnSignal, AChangeIsWaitedForWhollyAndARecordBriefly) {
  const tarn::testing::ScratchDir scratch("tarn-holds");
  const stdfs::path marker = scratch.path() / "marker";
  const stdfs::path temp = scratch.path() / ".f.tmp";
  const auto mark = [&] { tarn::testing::write_whole(marker, "done"); };
  const struct Case {
    const char* name;
    std::function<void(const std::function<void()>& ready)> body;
    bool marked;  // the marker was written before the end
    milliseconds least, most;
  } cases[] = {
      {"a change that takes 1.5 s ends whole",
       [&](auto ready) {
         const auto change = hold_off_termination_during_change();
         ready();
         std::this_thread::sleep_for(milliseconds(1500));
         mark();
       },
       true, milliseconds(1400), milliseconds(2500)},
      {"a record written at once ends the run at once",
       [&](auto ready) {
         const auto held = hold_off_termination();
         ready();
         std::this_thread::sleep_for(milliseconds(50));
         mark();
       },
       true, milliseconds(0), milliseconds(700)},
      {"a record that waits on a full pipe is given up after about a second",
       [&](auto ready) {
         int ends[2];
         if (::pipe(ends) != 0 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) ::_exit(126);
         while (::write(ends[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
         }
         ::fcntl(ends[1], F_SETFL, 0);
         const auto held = hold_off_termination();
         ready();
         (void)!::write(ends[1], "x", 1);
         mark();
       },
       false, milliseconds(900), milliseconds(2000)},
      {"a change that comes after the signal is not made, and lets the hold go",
       [&](auto ready) {
         const auto held = hold_off_termination();
         ready();
         std::this_thread::sleep_for(milliseconds(100));
         if (create(temp, 0600) >= 0) mark();
       },
       false, milliseconds(0), milliseconds(700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(marker);
    const Ending ending = end_child_on_sigterm(c.body);
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << "ended with " << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), SIGTERM);
    EXPECT_EQ(stdfs::exists(marker), c.marked);
    EXPECT_GE(ending.took, c.least);
    EXPECT_LE(ending.took, c.most);
    EXPECT_FALSE(stdfs::exists(temp));
  }
}

}  // namespace
}  // namespace tarn::temp_files

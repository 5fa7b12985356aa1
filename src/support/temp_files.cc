#include "support/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "support/file_descriptor.h"

namespace tarn::temp_files {
namespace {

// Who holds the process off its end, and the temporary files to remove at the end. Once a signal
// has set `ending`, no thread takes a hold any more: it waits for the end (park()) instead.
struct Registry {
  std::mutex mutex;  // guards everything here
  std::condition_variable released;
  bool ending = false;
  int changing = 0;  // threads within a ChangeHold
  int holding = 0;   // threads within a TerminationHold, and not parked
  std::set<std::string> names;
};

// Never destroyed: a signal may come while the process is exiting.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// How long the end waits for the TerminationHolds: up to this long after the signal, and at
// least kLeastRecordTime once the changes in flight are made (which a busy disk can slow), both
// many times what a record on a log that is read takes.
constexpr std::chrono::milliseconds kRecordGrace{1000};
constexpr std::chrono::milliseconds kLeastRecordTime{200};

// How many holds of each kind this thread has: only the outermost one counts.
thread_local int t_holds = 0;
thread_local int t_changes = 0;

// The process is ending: this thread lets go of its TerminationHold, if it has one, and waits
// for the end. It never returns.
[[noreturn]] void park(Registry& files, std::unique_lock<std::mutex>& lock) {
  if (t_holds > 0) {
    --files.holding;
    files.released.notify_all();
  }
  for (;;) files.released.wait(lock);
}

[[noreturn]] void end_on(int signal) {
  const auto signalled = std::chrono::steady_clock::now();
  Registry& files = registry();
  std::unique_lock<std::mutex> lock(files.mutex);
  files.ending = true;
  // A change in flight is made whole; a record gets its time unless the log is stuck.
  files.released.wait(lock, [&] { return files.changing == 0; });
  const auto deadline = std::max(signalled + kRecordGrace, std::chrono::steady_clock::now() + kLeastRecordTime);
  files.released.wait_until(lock, deadline, [&] { return files.holding == 0; });
  // Never let go: every thread that comes to a hold now parks, and `names` stays as it is.
  for (const std::string& name : files.names) ::unlink(name.c_str());
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the default action did not end the process
}

// The signals that end the process the way a user or a terminal asks it to: Ctrl-C, kill, a
// closed terminal, Ctrl-\. One that the process was started ignoring (as nohup and a shell's
// background jobs start it) stays ignored.
sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&signals, signal);
  }
  return signals;
}

// termination_signals(), taken once, before the thread that waits for them starts.
sigset_t g_signals;

void* wait_for_signal(void*) {
  int signal = 0;
  while (::sigwait(&g_signals, &signal) != 0) {
  }
  end_on(signal);
}

}  // namespace

TerminationHold::TerminationHold() : outermost_(t_holds == 0) {
  if (outermost_) {
    Registry& files = registry();
    std::unique_lock<std::mutex> lock(files.mutex);
    // Within a change, which the end waits for, the thread goes on to let go of it.
    if (files.ending && t_changes == 0) park(files, lock);
    ++files.holding;
  }
  ++t_holds;
}

TerminationHold::~TerminationHold() {
  --t_holds;
  if (!outermost_) return;
  Registry& files = registry();
  std::lock_guard<std::mutex> lock(files.mutex);
  --files.holding;
  if (files.ending) files.released.notify_all();
}

ChangeHold::ChangeHold() : outermost_(t_changes == 0) {
  if (outermost_) {
    Registry& files = registry();
    std::unique_lock<std::mutex> lock(files.mutex);
    if (files.ending) park(files, lock);
    ++files.changing;
  }
  ++t_changes;
}

ChangeHold::~ChangeHold() {
  --t_changes;
  if (!outermost_) return;
  Registry& files = registry();
  std::lock_guard<std::mutex> lock(files.mutex);
  --files.changing;
  if (files.ending) files.released.notify_all();
}

int create(const std::filesystem::path& temp, mode_t mode) {
  Registry& files = registry();
  const ChangeHold change;
  const int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    try {
      std::lock_guard<std::mutex> lock(files.mutex);
      files.names.insert(temp.native());
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      errno = ENOMEM;
      return -1;
    }
  }
  return fd;
}

int rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  Registry& files = registry();
  const ChangeHold change;
  const int error = ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (error == 0) {
    std::lock_guard<std::mutex> lock(files.mutex);
    files.names.erase(temp.native());
  }
  return error;
}

void remove(const std::filesystem::path& temp) {
  Registry& files = registry();
  const ChangeHold change;
  ::unlink(temp.c_str());
  std::lock_guard<std::mutex> lock(files.mutex);
  files.names.erase(temp.native());
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), pending_(other.pending_) {
  other.pending_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    pending_ = other.pending_;
    other.pending_ = false;
  }
  return *this;
}

int TempFile::create(const std::filesystem::path& temp, mode_t mode) {
  remove();
  path_ = temp;
  const int fd = temp_files::create(path_, mode);
  pending_ = fd >= 0;
  return fd;
}

int TempFile::rename_over(const std::filesystem::path& target) {
  const int error = temp_files::rename_over(path_, target);
  if (error == 0) pending_ = false;
  return error;
}

void TempFile::remove() {
  if (pending_) temp_files::remove(path_);
  pending_ = false;
}

void remove_on_termination_signals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_signals = termination_signals();
    if (::pthread_sigmask(SIG_BLOCK, &g_signals, nullptr) != 0) return;
    // A small stack: the thread only waits, and a limit on the address space counts stacks.
    pthread_attr_t attributes;
    pthread_t thread;
    const bool started = ::pthread_attr_init(&attributes) == 0 &&
                         ::pthread_attr_setstacksize(&attributes, 64 * 1024) == 0 &&
                         ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, wait_for_signal, nullptr) == 0;
    // Without the thread, the signals keep their usual action.
    if (!started) ::pthread_sigmask(SIG_UNBLOCK, &g_signals, nullptr);
  });
}

}  // namespace tarn::temp_files

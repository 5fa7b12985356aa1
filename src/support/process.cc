#include "support/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/fs.h"

namespace tarn {
namespace {

// Bounds of the guarded stack, set once by install_stack_overflow_guard.
uintptr_t g_stack_low = 0;
uintptr_t g_guard_reach = 0;

void on_fault(int signal, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  // A fault just below the lowest address the stack may grow to is an overflow.
  if (g_stack_low != 0 && address < g_stack_low + g_guard_reach && address + g_guard_reach >= g_stack_low) {
    (void)fs::write_all(STDERR_FILENO, "\nfatal: the main thread overflowed its stack; aborting\n");
    std::abort();
  }
  // Any other fault: restore the default action; returning re-runs the faulting instruction.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open returns fd itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void add_failed_write_signals(sigset_t& signals) {
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
}

void ignore_failed_write_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

void install_stack_overflow_guard() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      g_stack_low = reinterpret_cast<uintptr_t>(low);
      const long page = sysconf(_SC_PAGESIZE);
      g_guard_reach = static_cast<uintptr_t>(page > 0 ? page : 4096) * 16;
    }
    pthread_attr_destroy(&attributes);
  }

  // The handler cannot run on the overflowed stack itself. The alternate stack lives for
  // the whole process.
  constexpr size_t kAltStackSize = 64 * 1024;
  static char* alt_stack = static_cast<char*>(std::malloc(kAltStackSize));
  if (alt_stack == nullptr) return;
  stack_t stack{};
  stack.ss_sp = alt_stack;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) return;

  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace tarn

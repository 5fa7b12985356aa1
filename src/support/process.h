// Process start-up and the signal settings that child processes must not inherit.
#pragma once

namespace tarn {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that later reads
// see end of input and writes are discarded, and no file opened later lands on them. Call it
// before anything else opens a file. Aborts when /dev/null cannot be opened.
void open_missing_standard_descriptors();

// Ignores SIGPIPE: a write to a closed pipe then fails with EPIPE instead of ending the process.
void ignore_sigpipe();

// Installs a SIGSEGV/SIGBUS handler on an alternate stack that reports an overflow of the
// calling thread's stack on standard error and aborts. Other faults keep their default action.
// Call it on the main thread.
void install_stack_overflow_guard();

}  // namespace tarn

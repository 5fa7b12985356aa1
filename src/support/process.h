// Process start-up and the signal settings that child processes must not inherit.
#pragma once

#include <signal.h>

namespace tarn {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that later reads
// see end of input and writes are discarded, and no file opened later lands on them. Call it
// before anything else opens a file. Aborts when /dev/null cannot be opened.
void open_missing_standard_descriptors();

// Ignores SIGPIPE and SIGXFSZ: a write to a closed pipe then fails with EPIPE, and a write past
// the file size limit (ulimit -f) with EFBIG, instead of ending the process, so that the writer
// can put things right and report it.
void ignore_failed_write_signals();

// Adds the signals that ignore_failed_write_signals ignores to `signals`: a child started with
// them at their default action does not inherit that.
void add_failed_write_signals(sigset_t& signals);

// Installs a SIGSEGV/SIGBUS handler on an alternate stack that reports an overflow of the
// calling thread's stack on standard error and aborts. Other faults keep their default action.
// Call it on the main thread.
void install_stack_overflow_guard();

}  // namespace tarn

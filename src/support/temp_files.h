// The temporary files that file replacements have in flight, kept so that a run ended by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT leaves none of them behind.
//
//   temp_files::remove_on_termination_signals();   // once, before any other thread starts
//   temp_files::TempFile temp;
//   int fd = temp.create(path, 0600);
//   ... temp.rename_over(target); on any other way out the file is removed
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tarn::temp_files {

// Creates `temp` exclusively for writing and registers it. Returns the descriptor, or -1 with
// errno set; once the process is ending on a signal, it waits for the end instead.
int create(const std::filesystem::path& temp, mode_t mode);

// Renames the registered `temp` over `target` and forgets it. Returns 0 or the errno.
int rename_over(const std::filesystem::path& temp, const std::filesystem::path& target);

// Removes the registered `temp` and forgets it.
void remove(const std::filesystem::path& temp);

// One temporary file made through create(): removed when this goes out of scope, by whatever way
// out (an exception's too), unless it was renamed over its target first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile() { remove(); }

  // Creates `temp` as create() does and owns it from then on. Returns the descriptor, or -1
  // with errno set.
  int create(const std::filesystem::path& temp, mode_t mode);
  // Renames it over `target` as rename_over() does; once renamed it is no longer removed.
  // Returns 0 or the errno.
  int rename_over(const std::filesystem::path& target);
  // Removes it now, if it is still there.
  void remove();

 private:
  std::filesystem::path path_;
  bool pending_ = false;
};

// Keeps the process from ending on one of those signals while it lives, so that a file put in
// place gets its record. The signal waits for it only so long: about a second, a little longer
// where the changes in flight (see ChangeHold) were slow, since a record written to a log that no
// one reads would keep it for ever; the process then ends all the same. After the signal, a thread that
// holds it and comes to a ChangeHold, or that takes it anew, lets it go and waits for the end, so
// nothing is changed after the signal. A thread may hold it again while it holds it.
class [[nodiscard]] TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  bool outermost_;
};
inline TerminationHold hold_off_termination() { return {}; }

// Keeps the process from ending on one of those signals while a file changes (a rename, a write
// in place, a temporary file made or removed), so that the change is made whole or not at all:
// the signal waits for every one of these to end, however long it takes. Hold it around the
// system calls of the change only, never around a write to a pipe or a terminal. Once the
// process is ending, taking it waits for the end instead. A thread may hold it again while it
// holds it.
class [[nodiscard]] ChangeHold {
 public:
  ChangeHold();
  ~ChangeHold();
  ChangeHold(const ChangeHold&) = delete;
  ChangeHold& operator=(const ChangeHold&) = delete;

 private:
  bool outermost_;
};
inline ChangeHold hold_off_termination_during_change() { return {}; }

// From now on, SIGINT, SIGTERM, SIGHUP and SIGQUIT (each one the process was not started
// ignoring) end the process with the signal's own status once every registered file is removed
// (after the holds above, as they say), and no file is created or renamed by the calls above
// after the signal. Blocks them in the calling thread, so that every thread started after this
// leaves them to one thread that waits for them. Call it before any other thread starts.
void remove_on_termination_signals();

}  // namespace tarn::temp_files

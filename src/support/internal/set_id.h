// Which mode bits this process can keep or give a file: the kernel's rules for the set-ID bits
// on a write and on a chmod, for the replacement and the write in place alike.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace tarn::fs::internal {

// The mode bits (07777) of the regular file `file` describes once this process has, with
// `written`, written into it, and then set its mode bits to `wanted` with fchmod (a chmod it may
// not make changes nothing). The kernel's rules, for a process without the capability that
// lifts each: a write clears the set-user-ID bit (CAP_FSETID), and the set-group-ID bit where the
// group may execute the file or the writer is not in its group; only the owner may chmod a file
// (CAP_FOWNER); a chmod drops the set-group-ID bit where the process is not in the file's group
// (CAP_FSETID).
mode_t mode_bits_after(const struct stat& file, mode_t wanted, bool written);

}  // namespace tarn::fs::internal

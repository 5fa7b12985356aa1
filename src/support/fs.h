// Whole-file reads, whole-file writes (crash-safe or in place), folders with their parents,
// and the existence test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_files.h"

namespace tarn::fs {

// Writes all of `bytes` to `fd`, again after an interruption by a signal; returns 0, or the
// errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view bytes);

// Whether the path's metadata can be read, following symbolic links. Any failure (missing,
// a folder on the way that cannot be searched, a dangling link) reads as absent.
bool path_exists(const std::filesystem::path& path);

// Reads `fd` from its offset to its end, handing the bytes to `take` a piece at a time, and
// stops early, as at the end, once `take` returns false. A read interrupted by a signal is
// tried again. Returns 0, or the errno of the read that failed.
int read_pieces(int fd, const std::function<bool(std::string_view)>& take);

// Reads the file whole into `out`. Returns an empty error code on success.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Writes `bytes` as the whole of the file at `path`, which is created (0666 minus the umask)
// or truncated first. Not crash-safe: for files that every run writes afresh.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` by `bytes` so that readers see either the old or the new
// contents, never a mixture: the bytes go to a temporary file in the same folder, are
// flushed to disk, and the temporary file is renamed over `path`.
//
// `mode` is the widest set of permission bits the file may have afterwards. A new file
// gets 0666 minus the umask, limited to `mode`; an existing file keeps its own bits,
// limited to `mode` (so 0600 tightens a file that was readable by others, 0777 keeps whatever
// permission bits it had, and 07777 its set-ID and sticky bits too where the process may set
// them), and its owner and group where the process may set them. When `path` is a
// symbolic link, the file it points to is replaced.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode = 0777);

// What became of a replacement (prepare_replacement, then commit_replacement) that returned no
// error: the file holds the new text, or is left as it is, for the reason given. One value comes
// with an error instead, where the file holds its new text all the same: Unflushed.
enum class Rewrite : uint8_t {
  Done,
  Changed,               // it is no longer the file the read saw
  WouldLoseSetUserId,    // a write in place would clear a set-ID bit this process may not set
  WouldLoseSetGroupId,   //   again
  WouldLoseCapabilities, // a write in place would remove its file capabilities
  RoomUnknown,           // its file system cannot say whether the new text fits: it has holes,
                         //   and no space can be set aside
  NewBlocks,             // its file system is not known to write over a file's blocks where they
                         //   lie, or they are shared with a copy: no space set aside tells that the
                         //   new text fits, nor that the old one can be put back
  Unflushed,             // with the error of the flush: the file holds its whole new text, but the
                         //   flush after it failed, so it may not be on the disk yet
};

// Replaces a file that was read before, as write_file_atomic does, with `read` what fstat told
// of the descriptor it was read through, in two halves, so that the new text can be written and
// flushed ahead and put in place later. `prepare_replacement` writes the new file beside the old
// one, or finds that the file is to be written in place: nothing shows yet. `outcome` is
// Rewrite::Changed where the file is no longer as `read` says; then there is nothing to commit.
// `commit_replacement` puts the new file in place, or writes the file in place, with the same
// `bytes`; where it fails for want of room it may be called again. A rename it made is durable
// only once the folder is synced (sync_folder), so that many renames in one folder share one sync.
//
// The new file gets all that the old one has but its text: owner, group, mode bits (set-ID and
// sticky bits included), every extended attribute (POSIX ACLs among them) and the inode flags a
// user sets with chattr (no dump, no access time...). Where the process cannot give it all of
// these, or may not create a file in the folder, or the folder's file system takes no name as
// long as the temporary one, the text is written into the file itself (which keeps its inode and
// so its hard links too).
//
// A write in place is made only on file systems known to write over a file's blocks where they
// lie: ext2, ext3, ext4, tmpfs, and XFS where no block is shared with a copy. Anywhere else
// (btrfs, an overlay, a network file system...) the file is left as it is. It changes no byte
// until the file system has set the space for the whole new text aside; one that cannot do that
// gets the part past the old end first, and where that fails the file is cut back to its old
// size. A limit on file sizes is checked first. Any failure after that, the first byte written
// over included, puts the old text back. So a write that fails leaves the file's bytes as they
// were, with its mode, and its modification time put back where the process may set it, and
// `read` then tells the file's state after the attempt: a later try does not take the run's own
// attempt for a change by someone else. The one exception is a shorter text: it is cut to its
// length last, once it is flushed, and a failure to set its mode again or flush it after the
// cut leaves the whole new text (the old one would need the blocks the cut gave back); where the
// flush failed, `outcome` is Rewrite::Unflushed beside its error. It is not atomic: a process
// killed in the middle of it, or a power cut, leaves old and new text mixed.
//
// Just before the rename, or the write in place, `path` must still name that same file (a
// symbolic link in its last component is not followed) as the read saw it: the same size,
// modification and change times, mode, owner and group. Otherwise the file is left as it now
// is, nothing is left behind, and `outcome` is Rewrite::Changed. `path` is replaced itself,
// never the target of a link.
struct PendingReplacement {
  temp_files::TempFile file;  // the new file, removed when this goes unless it was put in place
  bool in_place = false;      // the file is to be written in place instead
};
std::error_code prepare_replacement(const std::filesystem::path& path, std::string_view bytes,
                                    const struct stat& read, PendingReplacement& pending, Rewrite& outcome);
std::error_code commit_replacement(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                                   PendingReplacement& pending, Rewrite& outcome);

// Flushes the folder's entries to disk, making renames in it durable. A failure goes unreported:
// the renames have happened all the same.
void sync_folder(const std::filesystem::path& folder);

// Whether `relative`, joined to a folder, names something inside that folder: it is not
// absolute, has no ".." component and holds no NUL byte. For names that come from outside
// (a manifest's dependencies, an import text) and become path components.
bool stays_inside(std::string_view relative);

// Creates `path` and its missing parents. Folders created here get 0777 minus the umask,
// limited to `mode`; with `tighten`, an existing `path` loses the bits outside `mode`.
// A folder (or a link to one) that exists already is accepted. Otherwise the error is that of
// the mkdir of the folder that could not be made: anything else standing in its place (a
// regular file, a dangling link) gives EEXIST, a file in the place of one of its parents
// ENOTDIR.
std::error_code create_directories(const std::filesystem::path& path, mode_t mode = 0777,
                                   bool tighten = false);

}  // namespace tarn::fs

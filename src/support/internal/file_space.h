// The calls through which a write in place sets disk space aside, writes and cuts the file back,
// for a test to stand in for a file system that cannot set space aside or that fails a write.
#pragma once

#include <sys/types.h>

namespace tarn::fs::internal {

// fallocate(2) unless a test sets another.
using AllocateCall = int (*)(int fd, int mode, off_t offset, off_t length);
extern AllocateCall allocate;

// pwrite(2) unless a test sets another: every write of the new text, and of the old one put back.
using WriteAtCall = ssize_t (*)(int fd, const void* bytes, size_t size, off_t offset);
extern WriteAtCall write_at;

// ftruncate(2) unless a test sets another: the cut to a shorter new text, and back to the old size.
using CutCall = int (*)(int fd, off_t length);
extern CutCall cut;

}  // namespace tarn::fs::internal

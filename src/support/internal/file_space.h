// The call through which a write in place sets disk space aside, for a test to stand in for a
// file system that cannot.
#pragma once

#include <sys/types.h>

namespace tarn::fs::internal {

// fallocate(2) unless a test sets another.
using AllocateCall = int (*)(int fd, int mode, off_t offset, off_t length);
extern AllocateCall allocate;

}  // namespace tarn::fs::internal

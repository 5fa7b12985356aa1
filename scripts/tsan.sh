#!/usr/bin/env bash
# Builds the tests of the work that runs on many threads with ThreadSanitizer (build-tsan/) and
# runs them: fmt on several workers, the ordered pipeline, and the server's
# workspace scan. The sanitizer fails a run at the first race it sees. Extra arguments go to the
# cmake build, e.g. -j4. scripts/test.sh runs it after the main suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j"$(nproc)" --target cli_tests support_tests server_tests "$@" >/dev/null
export TSAN_OPTIONS=halt_on_error=1
# The output-limit case formats one deep file on one thread and is too slow under the sanitizer
# to finish in its test's time, and so is the case of signals during writes in place, which
# formats megabytes in each of its rounds; the sanitizer's own address space does not fit under
# the limit of the memory case.
build-tsan/tests/cli/cli_tests --gtest_brief=1 \
  --gtest_filter='FmtCommand.*:FmtParallel.*:FmtWrite.*:-FmtCommand.FileWhoseLayoutPassesTheOutputLimitIsLeftAsItIs:FmtParallel.UnderAMemoryLimitTheRunEndsAsOnOneWorker:FmtParallel.ASignalDuringWritesInPlaceLeavesNoFileHalfWritten'
build-tsan/tests/support/support_tests --gtest_brief=1 --gtest_filter='OrderedPipeline.*'
build-tsan/tests/server/server_tests --gtest_brief=1 --gtest_filter='Backend.*:-Backend.AFileTooLargeForTheMemoryIsSkipped'

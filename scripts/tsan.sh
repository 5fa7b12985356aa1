#!/usr/bin/env bash
# Builds the test programs with ThreadSanitizer (build-tsan/) and runs the tests of the work
# that runs on many threads: the worker pool and the server's workspace scan. Extra arguments go
# to the cmake build, e.g. -j4. Too slow to build for every test run, so run it by hand after
# changing code that runs on the workers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan --target support_tests server_tests "$@"
export TSAN_OPTIONS=halt_on_error=1
build-tsan/tests/support/support_tests --gtest_filter='ParallelInOrder.*'
build-tsan/tests/server/server_tests --gtest_filter='Backend.*'

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, the `fmt` driver's tests once
# more under ThreadSanitizer, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
npm ci --prefix tests/pkg/registry --no-audit --no-fund --loglevel=error >/dev/null
npm ci --prefix tests/server/client --no-audit --no-fund --loglevel=error >/dev/null
ctest --test-dir build --output-on-failure -j"$(nproc)"
# fmt formats on several threads: its tests again in a build of their own with ThreadSanitizer,
# which fails a run at the first race it sees. The output-limit case formats one deep file on
# one thread and is too slow under the sanitizer to finish in its test's time.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j"$(nproc)" --target cli_tests >/dev/null
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/cli/cli_tests --gtest_filter='FmtCommand.*:-FmtCommand.FileWhoseLayoutPassesTheOutputLimitIsLeftAsItIs' --gtest_brief=1
bash scripts/fuzz.sh 20

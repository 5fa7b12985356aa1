#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, the tests of the work on many
# threads once more under ThreadSanitizer, then a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
npm ci --prefix tests/pkg/registry --no-audit --no-fund --loglevel=error >/dev/null
npm ci --prefix tests/server/client --no-audit --no-fund --loglevel=error >/dev/null
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The work that runs on many threads, once more under ThreadSanitizer.
bash scripts/tsan.sh
bash scripts/fuzz.sh 20

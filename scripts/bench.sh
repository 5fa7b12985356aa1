#!/usr/bin/env bash
# Builds the benchmarks optimised (build-bench/) and runs each on one core, except fmt_tree_bench,
# which measures `tarn fmt` on every core, and workspace_bench, which measures the server's scan of
# a workspace on every core; both then run the parallel runs' trees (8 x 30 MB, 4 x 100 MB, 20,000
# one-line files) on every core and on one, with peak memory. Extra arguments go to every
# benchmark, e.g. --benchmark_filter=Corpus --benchmark_repetitions=3. TARN_BIN=PATH has the
# benchmarks that run the executable run that build instead (e.g. an older commit's, to compare
# in one sitting). The generated trees go to the temporary folder and are removed afterwards.
# As root, memory_group_bench then runs `tarn fmt` and `initialize` on 8 x 30 MB inside
# memory-limited control groups (1.3x and 2.5x of one core's peak) and fmt in a group full of page
# cache, on every core and on one, with time, peak and status; it takes no arguments.
# What one of the syntax library's quick ways saves is measured with it turned off: configure
# build-bench with -DTARN_TWINS_OFF=<mask> (see src/syntax/internal/twins.h), run, and
# configure it back with -DTARN_TWINS_OFF= afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target lexer_bench parser_bench format_bench fmt_bench \
  fmt_tree_bench server_bench lookups_bench analyzer_bench document_memory_bench workspace_bench \
  memory_group_bench tarn
# One core: the last one, where the machine's other work is least likely to land first.
core=$(($(nproc) - 1))
for b in build-bench/bench/*_bench; do
  if [[ $b == */memory_group_bench ]]; then
    continue  # below
  elif [[ $b == */fmt_tree_bench || $b == */workspace_bench ]]; then
    echo "== $b (all cores)"
    "$b" "$@"
  else
    echo "== $b (core $core)"
    taskset -c "$core" "$b" "$@"
  fi
done
# A control group is made below this process's own, which takes root.
if [[ $(id -u) == 0 ]]; then
  echo "== build-bench/bench/memory_group_bench (in memory-limited control groups, every core and one)"
  build-bench/bench/memory_group_bench
else
  echo "== build-bench/bench/memory_group_bench skipped: making a control group takes root"
fi

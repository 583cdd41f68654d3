#!/usr/bin/env bash
# Builds one tree: scripts/build.sh [plain|sanitize|thread|release] [target...].
# Prints the tree's path. Without targets each tree builds what it is used
# for: plain everything, sanitize the test suite (tq_tests, with tqdctl and
# the helper programs), thread the threaded tests (tq_threaded_tests), release
# tqdctl and the benchmarks (tq_benchmarks). Every tree stops on any compiler
# warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
# The sanitizer trees are unoptimised and keep line tables only: enough for
# every report to name its lines, and much less to compile and link.
lean=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
case "$kind" in
  plain)    dir=$top/build;         flags=();                                          targets=(all) ;;
  sanitize) dir=$top/build-asan;    flags=(-DTQ_SANITIZE=ON "${lean[@]}");             targets=(tq_tests) ;;
  thread)   dir=$top/build-tsan;    flags=(-DTQ_TSAN=ON "${lean[@]}");                 targets=(tq_threaded_tests) ;;
  release)  dir=$top/build-release; flags=(-DCMAKE_BUILD_TYPE=Release);                targets=(tqdctl tq_benchmarks) ;;
  *) echo "usage: $0 [plain|sanitize|thread|release] [target...]" >&2; exit 2 ;;
esac
(($# > 1)) && targets=("${@:2}")
cmake -S "$top" -B "$dir" -DTQ_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${TQ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}" >&2
echo "$dir"

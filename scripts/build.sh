#!/usr/bin/env bash
# Builds one tree: scripts/build.sh [plain|sanitize|thread|release]. Prints the tree's
# path. Development trees stop on any compiler warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
case "$kind" in
  plain)    dir=$top/build;         flags=() ;;
  sanitize) dir=$top/build-asan;    flags=(-DTQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  thread)   dir=$top/build-tsan;    flags=(-DTQ_TSAN=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  release)  dir=$top/build-release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "usage: $0 [plain|sanitize|thread|release]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -DTQ_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${TQ_BUILD_JOBS:-$(nproc)}" >&2
echo "$dir"

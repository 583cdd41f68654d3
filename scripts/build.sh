#!/usr/bin/env bash
# Builds one tree: scripts/build.sh [plain|sanitize]. Prints the tree's path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
case "$kind" in
  plain)    dir=$top/build;      flags=() ;;
  sanitize) dir=$top/build-asan; flags=(-DTQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [plain|sanitize]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2
echo "$dir"

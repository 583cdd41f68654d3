#!/usr/bin/env bash
# Installs what is missing, builds the plain, the sanitizer and the release
# tree, creates the test users, and runs the whole test suite in the plain and
# the sanitizer tree (the release tree is only built); the threaded tests
# (label "threads") also run in the ThreadSanitizer tree. Fails when any build
# or test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
"$top/scripts/build.sh" release >/dev/null
"$top/scripts/testusers.sh"
status=0
for kind in plain sanitize; do
  dir=$("$top/scripts/build.sh" "$kind")
  echo "== tests ($kind)"
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)") || status=1
done
dir=$("$top/scripts/build.sh" thread)
echo "== tests (thread)"
(cd "$dir" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
   ctest --output-on-failure -j "$(nproc)" -L threads) || status=1
exit $status

#!/usr/bin/env bash
# Installs what is missing, creates the test users, builds the Release tree
# (tqdctl and every benchmark, warnings as errors), runs the whole test suite
# in the sanitizer tree (AddressSanitizer and UndefinedBehaviorSanitizer) and
# the threaded tests (label "threads") in the ThreadSanitizer tree. Each tree
# builds only what it is used for (scripts/build.sh). Fails when any build or
# test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# As many tests at once as there are cores: more would overlap their waits,
# but tests that pick a free loopback port race each other more often.
jobs=${TQ_TEST_JOBS:-$(nproc)}
step() { echo "== $1 ($(date -u +%H:%M:%S))"; }
"$top/scripts/testusers.sh"
status=0
step "build (release)"
"$top/scripts/build.sh" release >/dev/null
step "build (sanitize)"
dir=$("$top/scripts/build.sh" sanitize)
step "tests (sanitize)"
(cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
step "build (thread)"
dir=$("$top/scripts/build.sh" thread)
step "tests (thread)"
(cd "$dir" && ctest --output-on-failure -j "$jobs" -L threads) || status=1
step "done"
exit $status

#!/usr/bin/env bash
# Creates the test users and groups listed in tests/common/testusers.txt
# unless they exist, each with a home directory and /bin/sh, and adds each to
# its supplementary group. Runs once before the tests (scripts/test.sh and the
# setup step of ctest); concurrent runs wait for each other, since parallel
# useradd calls race on the user database. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
list=${1:-$top/tests/common/testusers.txt}
exec 9>>/tmp/tqt-testusers.lock
flock 9
while read -r user group _; do
  case "$user" in ''|'#'*) continue ;; esac
  case "$user" in tqt*) ;; *) echo "$0: $user: test users start with tqt" >&2; exit 2 ;; esac
  if [ -n "$group" ] && ! getent group "$group" >/dev/null; then
    groupadd "$group"
  fi
  if ! getent passwd "$user" >/dev/null; then
    useradd -m -s /bin/sh ${group:+-G "$group"} "$user"
  elif [ -n "$group" ] && ! id -nG "$user" | tr ' ' '\n' | grep -qx "$group"; then
    usermod -a -G "$group" "$user"
  fi
done <"$list"

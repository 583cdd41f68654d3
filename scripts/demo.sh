#!/usr/bin/env bash
# Builds tqdctl alone in the Release tree (installing what is missing; no test
# or benchmark is built) and runs it on the bundled
# example: the sample services are owned by the unprivileged user "tqdemo"
# (created when missing). tqdctl runs as root inside a private mount namespace
# where examples/ appears at /etc/thessel and a temporary directory over the
# pid directory, so the host's own /etc and /var/run stay untouched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=$("$top/scripts/build.sh" release tqdctl)
id tqdemo >/dev/null 2>&1 || useradd -m -s /usr/sbin/nologin tqdemo

piddir=$(mktemp -d /tmp/tqdctl-demo.XXXXXX)
trap 'rm -rf "$piddir"' EXIT
cp "$build/tqdctl" "$piddir/tqdctl"

"$top/scripts/nsrun.sh" "$top/examples" "$piddir" /bin/bash -c '
  tqdctl=$1
  run() { echo; echo "\$ tqdctl $*"; "$tqdctl" "$@" || echo "(exit status $?)"; }
  run -V
  run
  run list
  run env -a GREETING Owner Execute
  run start sample
  run status sample
  run stop sample
  run status sample
' demo "$piddir/tqdctl"

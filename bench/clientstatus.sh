#!/bin/sh
# Speaking to running servers: times `tqdctl status -a` over 50 `tqd` services,
# each answered by a Python stand-in server on its own loopback port (tqdctl
# runs one client-command child per service, which connects as the owner and
# asks "protocol" and "info"), beside a loop of 50 one-shot Python clients
# making the same exchange with the same stand-ins.
# Usage: bench/clientstatus.sh [path of tqdctl]   (default: $TQDCTL or build/tqdctl)
# Run as root after scripts/testusers.sh; the services belong to the test user
# tqtproc1; tqdctl runs in a private mount namespace (scripts/nsrun.sh).
# Prints "ratio: X" (tqdctl time / Python loop time) last.
set -eu

here=$(dirname "$(realpath "$0")")
src=$(realpath "$here/..")
bin=$(realpath "${1:-${TQDCTL:-build/tqdctl}}")
[ -x "$bin" ] || { echo "no tqdctl binary at $bin" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
owner=tqtproc1
id "$owner" >/dev/null 2>&1 || { echo "test user $owner is missing: run scripts/testusers.sh" >&2; exit 1; }
services=50
# The interpreter's own path, asked once: a `python3` on PATH may be a shim that costs more to
# start than the exchange being timed.
python=$(python3 -c 'import sys; print(sys.executable)')
[ -x "$python" ] || python=$(command -v python3)
uid=$(id -u "$owner")
gid=$(id -g "$owner")

work=$(mktemp -d /tmp/tqbench-client.XXXXXX)
chmod 755 "$work"
mkdir "$work/conf" "$work/run" "$work/bin" "$work/root" "$work/log"
chown "$owner" "$work/root" "$work/log"
cp "$src/tests/client/standin_server.py" "$src/tests/rpc/peer.py" "$work/bin/"
servers="$work/servers"
: > "$servers"
cleanup() {
    # Only the processes this script started, by their ids.
    while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$servers"
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT

free_ports() {
    "$python" -c '
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
ports=$(free_ports $services)

{
    echo "Environment { PATH = \"/usr/bin:/bin\" }"
    echo "Owner = $owner"
    i=1
    for port in $ports; do
        printf 'tqd svc%d {\n    Execute = "%s"\n    Environment {\n' $i "$work/bin/standin_server.py"
        printf '        PATH = "/usr/bin:/bin"\n        TQROOT = "%s"\n        TQPORT = "127.0.0.1:%d"\n' "$work/root" "$port"
        printf '        STANDIN_LOG = "%s"\n    }\n}\n' "$work/log/svc$i.log"
        i=$((i + 1))
    done
} > "$work/conf/tqdctl.conf"

# The stand-ins with pid files as tqdctl writes them (starting them through
# tqdctl would cost a second each). They run as the owner, who may not reach
# the interpreter root's PATH finds first: python3 by name, outside the timing.
i=1
for port in $ports; do
    setpriv --reuid="$uid" --regid="$gid" --init-groups env STANDIN_LOG="$work/log/svc$i.log" \
        python3 "$work/bin/standin_server.py" -p "127.0.0.1:$port" </dev/null >/dev/null 2>&1 &
    echo $! >> "$servers"
    printf '%d\n' $! > "$work/run/tqd.svc$i.pid"
    i=$((i + 1))
done
chmod 644 "$work"/run/*.pid
for port in $ports; do
    until "$python" -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()' "$port" 2>/dev/null; do
        sleep 0.1
    done
done

# One exchange as the Python client makes it: protocol, "user-info", every
# answer up to "release", then "release2".
cat > "$work/client.py" <<'PY'
import socket, sys
sys.path.insert(0, sys.argv[2])
from peer import Connection
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c = Connection(s)
c.send_message([("client", "100"), ("func", "protocol")])
c.send_message([("user", "tqtproc1"), ("prog", "bench"), ("func", "user-info")])
while True:
    m = c.read_message()
    if m is None or dict(m).get("func") == b"release":
        break
c.send_message([("func", "release2")])
s.close()
PY

cat > "$work/inner.sh" <<'INNER'
set -eu
bin=$1; work=$2; python=$3; shift 3
now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }
out=$("$bin" status -a 2>&1 || true); n=$(echo "$out" | grep -c "service is running\.$" || true)
[ "$n" -eq 50 ] || { echo "tqdctl status -a saw $n answering services:" >&2; echo "$out" | head -5 >&2; exit 1; }
runs=3
t0=$(now)
r=0; while [ $r -lt $runs ]; do "$bin" status -a >/dev/null 2>&1 || true; r=$((r + 1)); done
t1=$(now)
r=0; while [ $r -lt $runs ]; do
    for port in "$@"; do "$python" "$work/client.py" "$port" "$work/bin"; done
    r=$((r + 1))
done
t2=$(now)
echo "tqdctl $(ms $t0 $t1)"
echo "python $(ms $t1 $t2)"
INNER

# shellcheck disable=SC2086
"$here/../scripts/nsrun.sh" "$work/conf" "$work/run" /bin/sh "$work/inner.sh" "$bin" "$work" "$python" $ports > "$work/times"

get() { awk -v k="$1" '$1 == k { print $2 }' "$work/times"; }
t=$(get tqdctl); p=$(get python)
echo "status -a over $services answering tqd services, 3 runs: tqdctl ${t} ms, Python one-shot clients ${p} ms"
awk -v a="$t" -v b="$p" 'BEGIN { if (b < 1) b = 1; printf "ratio: %.2f\n", a / b }'

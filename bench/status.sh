#!/bin/sh
# Service processes: times `tqdctl status -a` over 200 running `other`
# services beside a shell loop of `start-stop-daemon --status --pidfile` over
# the same pid files, and a start and stop of one service by tqdctl beside
# start-stop-daemon doing the same (tqdctl's start waits one second by design
# to see whether the program survives, so that ratio is large).
# Usage: bench/status.sh [path of tqdctl]   (default: $TQDCTL or build/tqdctl)
# Run as root; the services belong to the user tqtbenchst (created when
# missing); everything runs in a private mount namespace (scripts/nsrun.sh).
# Prints both ratios (tqdctl time / start-stop-daemon time), the status one
# last as "ratio: X".
set -eu

here=$(dirname "$(realpath "$0")")
bin=$(realpath "${1:-${TQDCTL:-build/tqdctl}}")
[ -x "$bin" ] || { echo "no tqdctl binary at $bin" >&2; exit 1; }
command -v start-stop-daemon >/dev/null || { echo "start-stop-daemon is missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
id tqtbenchst >/dev/null 2>&1 || useradd -m -s /bin/sh tqtbenchst
services=200

work=$(mktemp -d /tmp/tqbench-status.XXXXXX)
chmod 755 "$work"
mkdir "$work/conf" "$work/run"
sleepers="$work/sleepers"
: > "$sleepers"
cleanup() {
    # Only the processes this script started, by their ids.
    while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$sleepers"
    for f in "$work"/run/*.pid; do
        [ -f "$f" ] || continue
        pid=$(cat "$f")
        [ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = tqtbenchst ] && kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

{
    echo "Environment { PATH = \"/usr/bin:/bin\" }"
    echo "Owner = tqtbenchst"
    i=1
    while [ $i -le $services ]; do
        printf 'other svc%d {\n    Execute = "/bin/sleep"\n    Args = "600"\n}\n' $i
        i=$((i + 1))
    done
    printf 'other one {\n    Execute = "/bin/sleep"\n    Args = "600"\n}\n'
} > "$work/conf/tqdctl.conf"

# The 200 running services: sleeps of tqtbenchst with pid files as tqdctl
# writes them (starting them through tqdctl would cost a second each).
uid=$(id -u tqtbenchst)
gid=$(id -g tqtbenchst)
i=1
while [ $i -le $services ]; do
    setpriv --reuid="$uid" --regid="$gid" --init-groups /bin/sleep 600 </dev/null >/dev/null 2>&1 &
    echo $! >> "$sleepers"
    printf '%d\n' $! > "$work/run/other.svc$i.pid"
    i=$((i + 1))
done
chmod 644 "$work"/run/*.pid

# Timed inside the namespace, where /var/run is $work/run.
cat > "$work/inner.sh" <<'INNER'
set -eu
bin=$1
now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

runs=10
# Every one of the 200 must read as running ("one" is stopped between runs).
n=$("$bin" status -a 2>&1 | grep -c "service is running\.$" || true)
[ "$n" -eq 200 ] || { echo "tqdctl status -a saw $n running services" >&2; exit 1; }
t0=$(now)
r=0; while [ $r -lt $runs ]; do "$bin" status -a >/dev/null 2>&1 || true; r=$((r + 1)); done
t1=$(now)
r=0; while [ $r -lt $runs ]; do
    for f in /var/run/other.svc*.pid; do start-stop-daemon --status --pidfile "$f" || exit 1; done
    r=$((r + 1))
done
t2=$(now)
echo "status_tqdctl $(ms $t0 $t1)"
echo "status_ssd $(ms $t1 $t2)"

runs=3
pf=/var/run/ssd.one.pid
t0=$(now)
r=0; while [ $r -lt $runs ]; do
    "$bin" start one >/dev/null 2>"$0.err" || { echo "tqdctl start failed:" >&2; cat "$0.err" >&2; exit 1; }
    "$bin" stop one >/dev/null 2>"$0.err" || { echo "tqdctl stop failed:" >&2; cat "$0.err" >&2; exit 1; }
    r=$((r + 1))
done
t1=$(now)
r=0; while [ $r -lt $runs ]; do
    start-stop-daemon --start --quiet --background --make-pidfile --pidfile "$pf" \
        --chuid tqtbenchst --chdir "$(getent passwd tqtbenchst | cut -d: -f6)" --exec /bin/sleep -- 600
    start-stop-daemon --stop --quiet --pidfile "$pf" --remove-pidfile
    r=$((r + 1))
done
t2=$(now)
echo "startstop_tqdctl $(ms $t0 $t1)"
echo "startstop_ssd $(ms $t1 $t2)"
INNER

"$here/../scripts/nsrun.sh" "$work/conf" "$work/run" /bin/sh ${BENCH_TRACE:+-x} "$work/inner.sh" "$bin" > "$work/times"

get() { awk -v k="$1" '$1 == k { print $2 }' "$work/times"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b < 1) b = 1; printf "%.2f\n", a / b }'; }
st=$(get status_tqdctl); ss=$(get status_ssd)
tt=$(get startstop_tqdctl); ts=$(get startstop_ssd)
echo "status -a over $services services, 10 runs: tqdctl ${st} ms, start-stop-daemon loop ${ss} ms"
echo "start and stop of one service, 3 runs: tqdctl ${tt} ms, start-stop-daemon ${ts} ms"
echo "start+stop ratio: $(ratio "$tt" "$ts")"
echo "ratio: $(ratio "$st" "$ss")"

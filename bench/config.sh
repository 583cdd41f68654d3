#!/bin/sh
# Reading the configuration: times `tqdctl -T` on 2,000 services spread over
# 50 included files beside `cat` of the same files, the floor of reading them.
# Usage: bench/config.sh [path of tqdctl]   (default: $TQDCTL or build/tqdctl)
# Run as root, the timed commands run as the user tqtbench (created when
# missing), since root may not name a configuration file. Prints "ratio: X"
# (tqdctl time / cat time) as its last line.
set -eu

bin=$(realpath "${1:-${TQDCTL:-build/tqdctl}}")
[ -x "$bin" ] || { echo "no tqdctl binary at $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/tqbench-config.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/conf.d"

cat > "$work/tqdctl.conf" <<CONF
# benchmark configuration
Environment { PATH = /bin:/usr/bin  TQSSLDIR = /etc/thessel/ssl }
Owner = nobody
include conf.d
CONF
# 50 files of 40 services each, the seven types in turn.
awk -v dir="$work/conf.d" 'BEGIN {
    split("tqd tqp tqbroker tqftp tqweb tqdtg other", types, " ")
    for (i = 1; i <= 2000; i++) {
        f = sprintf("%s/part%02d.conf", dir, int((i - 1) / 40))
        t = types[i % 7 + 1]
        printf "# service %d\n%s svc%d {\n", i, t, i > f
        printf "    Execute = /opt/thessel/bin/%s\n    Args = \"-r /srv/tq/svc%d -L log\"\n", t, i > f
        printf "    Umask = 027\n    Environment {\n        TQROOT = /srv/tq/svc%d\n", i > f
        printf "        TQPORT = ssl:host%d.example:%d\n        TQTARGET = central:1666\n", i, 1000 + i > f
        printf "    }\n    Enabled = true\n}\n" > f
    }
}'
files="$work/tqdctl.conf $(echo "$work"/conf.d/*.conf)"

run=""
if [ "$(id -u)" = 0 ]; then
    id tqtbench >/dev/null 2>&1 || useradd -M -s /bin/sh tqtbench
    # setpriv only changes ids and executes, so it adds little to either side.
    run="setpriv --reuid=tqtbench --regid=tqtbench --clear-groups"
fi

count=$($run "$bin" -c "$work/tqdctl.conf" -T | grep -c '^Name: ')
[ "$count" = 2000 ] || { echo "expected 2000 services, dumped $count" >&2; exit 1; }

hyperfine -N --warmup 3 --runs 30 --export-json "$work/times.json" -n "tqdctl -T" -n cat \
    "$run $bin -c $work/tqdctl.conf -T" \
    "$run cat $files" >&2

jq -r '.results[0].mean / .results[1].mean | "ratio: \(. * 100 | round / 100)"' "$work/times.json"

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

types="tqd tqp tqbroker tqftp tqweb tqdtg other"
cat > "$work/tqdctl.conf" <<CONF
# benchmark configuration
Environment { PATH = /bin:/usr/bin  TQSSLDIR = /etc/thessel/ssl }
Owner = nobody
include conf.d
CONF
i=0
for f in $(seq -w 0 49); do
    conf="$work/conf.d/part$f.conf"
    for s in $(seq 1 40); do
        i=$((i + 1))
        t=$(echo $types | cut -d' ' -f$((i % 7 + 1)))
        cat >> "$conf" <<CONF
# service $i
$t svc$i {
    Execute = /opt/thessel/bin/$t
    Args = "-r /srv/tq/svc$i -L log"
    Umask = 027
    Environment {
        TQROOT = /srv/tq/svc$i
        TQPORT = ssl:host$i.example:$((1000 + i))
        TQTARGET = central:1666
    }
    Enabled = true
}
CONF
    done
done

run=""
if [ "$(id -u)" = 0 ]; then
    id tqtbench >/dev/null 2>&1 || useradd -M -s /bin/sh tqtbench
    # setpriv only changes ids and executes, so it adds little to either side.
    run="setpriv --reuid=tqtbench --regid=tqtbench --clear-groups"
fi

count=$($run "$bin" -c "$work/tqdctl.conf" -T | grep -c '^Name: ')
[ "$count" = 2000 ] || { echo "expected 2000 services, dumped $count" >&2; exit 1; }

hyperfine -N --warmup 3 --runs 30 --export-json "$work/times.json" \
    "$run $bin -c $work/tqdctl.conf -T" \
    "$run cat $work/tqdctl.conf $work/conf.d/*.conf" >&2

jq -r '.results[0].mean / .results[1].mean | "ratio: \(. * 100 | round / 100)"' "$work/times.json"

#!/bin/sh
# Listing services: times `tqdctl -T` and `tqdctl list` on 2,000 services
# spread over 50 included files beside `cat` of the same files, the floor of
# reading them. `list` checks every service in full (owner, conflicts with
# every other service), so it shows what the checks cost over the parse.
# Usage: bench/list.sh [path of tqdctl]   (default: $TQDCTL or build/tqdctl)
# Run as root, the timed commands run as the user tqtbench (created when
# missing), since root may not name a configuration file; the services
# belong to the user that runs them, so that `list` shows them all. Uses
# hyperfine when present, else repeated runs timed by the shell. Prints the
# ratios to `cat`, `ratio: X` (list time / cat time) last.
set -eu

bin=$(realpath "${1:-${TQDCTL:-build/tqdctl}}")
[ -x "$bin" ] || { echo "no tqdctl binary at $bin" >&2; exit 1; }

run=""
owner=$(id -un)
if [ "$(id -u)" = 0 ]; then
    id tqtbench >/dev/null 2>&1 || useradd -M -s /bin/sh tqtbench
    # setpriv only changes ids and executes, so it adds little to either side.
    run="setpriv --reuid=tqtbench --regid=tqtbench --clear-groups"
    owner=tqtbench
fi

work=$(mktemp -d /tmp/tqbench-list.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/conf.d"

cat > "$work/tqdctl.conf" <<CONF
# benchmark configuration
Environment { PATH = /bin:/usr/bin }
Owner = $owner
include $work/conf.d
CONF
# 50 files of 40 services each. Only types whose check runs no program
# (directory probes would time process start-up, not the controller).
awk -v dir="$work/conf.d" 'BEGIN {
    split("other tqweb tqbroker tqftp", types, " ")
    for (i = 1; i <= 2000; i++) {
        f = sprintf("%s/part%02d.conf", dir, int((i - 1) / 40))
        t = types[i % 4 + 1]
        printf "# service %d\n%s svc%d {\n", i, t, i > f
        printf "    Execute = /opt/thessel/bin/%s\n    Args = \"-r /srv/tq/svc%d -L log\"\n", t, i > f
        printf "    Umask = 027\n    Environment {\n", i > f
        printf "        TQPORT = ssl:host%d.example:%d\n        TQWEBPORT = %d\n", i, 1000 + i, 20000 + i > f
        printf "        TQFTPPORT = %d\n        TQBROKEROPTIONS = \"-c b%d.conf\"\n", 30000 + i, i > f
        printf "    }\n}\n" > f
    }
}'
files="$work/tqdctl.conf $(echo "$work"/conf.d/*.conf)"
conf="$work/tqdctl.conf"

dumped=$($run "$bin" -c "$conf" -T | grep -c '^Name: ')
listed=$($run "$bin" -c "$conf" list 2>/dev/null | wc -l)
[ "$dumped" = 2000 ] || { echo "expected 2000 services, dumped $dumped" >&2; exit 1; }
[ "$listed" = 2000 ] || { echo "expected 2000 services, listed $listed" >&2; exit 1; }

# Mean seconds of one run of a command line, over $2 runs after 3 warm-ups.
mean_of() {
    i=0
    while [ $i -lt 3 ]; do sh -c "$1" >/dev/null 2>&1; i=$((i + 1)); done
    start=$(date +%s%N)
    i=0
    while [ $i -lt "$2" ]; do sh -c "$1" >/dev/null 2>&1; i=$((i + 1)); done
    end=$(date +%s%N)
    echo "$start $end $2" | awk '{ printf "%.6f\n", ($2 - $1) / 1e9 / $3 }'
}

dump_cmd="$run $bin -c $conf -T"
list_cmd="$run $bin -c $conf list"
cat_cmd="$run cat $files"
if command -v hyperfine >/dev/null 2>&1 && command -v jq >/dev/null 2>&1; then
    hyperfine -N --warmup 3 --runs 30 --export-json "$work/times.json" \
        -n "tqdctl -T" -n "tqdctl list" -n cat "$dump_cmd" "$list_cmd" "$cat_cmd" >&2
    dump=$(jq '.results[0].mean' "$work/times.json")
    list=$(jq '.results[1].mean' "$work/times.json")
    floor=$(jq '.results[2].mean' "$work/times.json")
else
    dump=$(mean_of "$dump_cmd" 30)
    list=$(mean_of "$list_cmd" 30)
    floor=$(mean_of "$cat_cmd" 30)
    echo "mean seconds: tqdctl -T $dump, tqdctl list $list, cat $floor" >&2
fi

awk -v d="$dump" -v l="$list" -v c="$floor" 'BEGIN {
    printf "ratio -T/cat: %.2f\n", d / c
    printf "ratio list/cat: %.2f\n", l / c
    printf "ratio: %.2f\n", l / c
}'

#!/bin/sh
# Listing services: times `tqdctl -T` and `tqdctl list` on 2,000 services
# spread over 50 included files beside `cat` of the same files, the floor of
# reading them; then the same on 20,000 services in 50 files, to show how the
# time grows with the number of services (linear growth gives about 10x).
# `list` checks every service in full (owner, conflicts with every other
# service), so it shows what the checks cost over the parse.
# Usage: bench/list.sh [path of tqdctl]   (default: $TQDCTL or build/tqdctl)
# Run as root, the timed commands run as the user $TQBENCH_USER (default
# tqtbench, created when missing), since root may not name a configuration
# file; the services belong to the user that runs them, so that `list` shows
# them all. Uses hyperfine when present, else repeated runs timed by the
# shell. Prints the ratios to `cat` and the growth from 2,000 to 20,000
# services, `ratio: X` (list time / cat time at 2,000 services) last.
set -eu

bin=$(realpath "${1:-${TQDCTL:-build/tqdctl}}")
[ -x "$bin" ] || { echo "no tqdctl binary at $bin" >&2; exit 1; }

run=""
owner=$(id -un)
if [ "$(id -u)" = 0 ]; then
    owner=${TQBENCH_USER:-tqtbench}
    id "$owner" >/dev/null 2>&1 || useradd -M -s /bin/sh "$owner"
    # setpriv only changes ids and executes, so it adds little to either side.
    run="setpriv --reuid=$owner --regid=$owner --clear-groups"
fi

work=$(mktemp -d /tmp/tqbench-list.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# make_config DIR COUNT: COUNT services in 50 files under DIR/conf.d. Only
# types whose check runs no program (directory probes would time process
# start-up, not the controller).
make_config() {
    mkdir -p "$1/conf.d"
    cat > "$1/tqdctl.conf" <<CONF
# benchmark configuration
Environment { PATH = /bin:/usr/bin }
Owner = $owner
include $1/conf.d
CONF
    awk -v dir="$1/conf.d" -v count="$2" 'BEGIN {
        split("other tqweb tqbroker tqftp", types, " ")
        per = count / 50
        for (i = 1; i <= count; i++) {
            f = sprintf("%s/part%02d.conf", dir, int((i - 1) / per))
            t = types[i % 4 + 1]
            printf "# service %d\n%s svc%d {\n", i, t, i > f
            printf "    Execute = /opt/thessel/bin/%s\n    Args = \"-r /srv/tq/svc%d -L log\"\n", t, i > f
            printf "    Umask = 027\n    Environment {\n", i > f
            printf "        TQPORT = ssl:host%d.example:%d\n        TQWEBPORT = %d\n", i, 1000 + i, 20000 + i > f
            printf "        TQFTPPORT = %d\n        TQBROKEROPTIONS = \"-c b%d.conf\"\n", 30000 + i, i > f
            printf "    }\n}\n" > f
        }
    }'
    chmod -R a+rX "$1"
    conf="$1/tqdctl.conf"
    dumped=$($run "$bin" -c "$conf" -T | grep -c '^Name: ')
    listed=$($run "$bin" -c "$conf" list 2>/dev/null | wc -l)
    [ "$dumped" = "$2" ] || { echo "expected $2 services, dumped $dumped" >&2; exit 1; }
    [ "$listed" = "$2" ] || { echo "expected $2 services, listed $listed" >&2; exit 1; }
}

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

# time_config DIR RUNS: "dump list cat" mean seconds.
time_config() {
    conf="$1/tqdctl.conf"
    files="$conf $(echo "$1"/conf.d/*.conf)"
    dump_cmd="$run $bin -c $conf -T"
    list_cmd="$run $bin -c $conf list"
    cat_cmd="$run cat $files"
    if command -v hyperfine >/dev/null 2>&1 && command -v jq >/dev/null 2>&1; then
        hyperfine -N --warmup 3 --runs "$2" --export-json "$work/times.json" \
            -n "tqdctl -T" -n "tqdctl list" -n cat "$dump_cmd" "$list_cmd" "$cat_cmd" >&2
        jq -r '[.results[].mean] | map(tostring) | join(" ")' "$work/times.json"
    else
        dump=$(mean_of "$dump_cmd" "$2")
        list=$(mean_of "$list_cmd" "$2")
        floor=$(mean_of "$cat_cmd" "$2")
        echo "mean seconds: tqdctl -T $dump, tqdctl list $list, cat $floor" >&2
        echo "$dump $list $floor"
    fi
}

make_config "$work/small" 2000
make_config "$work/large" 20000
small=$(time_config "$work/small" 30)
large=$(time_config "$work/large" 10)

echo "$small $large" | awk '{
    printf "2,000 services, seconds: -T %.4f, list %.4f, cat %.4f\n", $1, $2, $3
    printf "20,000 services, seconds: -T %.4f, list %.4f, cat %.4f\n", $4, $5, $6
    printf "growth 2,000 -> 20,000: -T %.2fx, list %.2fx, cat %.2fx\n", $4 / $1, $5 / $2, $6 / $3
    printf "ratio at 20,000 -T/cat: %.2f, list/cat: %.2f\n", $4 / $6, $5 / $6
    printf "ratio -T/cat: %.2f\n", $1 / $3
    printf "ratio list/cat: %.2f\n", $2 / $3
    printf "ratio: %.2f\n", $2 / $3
}'

#!/bin/sh
# Difference engine: diffs a 1M-line file against copies with 0.1%, 10% and 100% of its
# lines changed, with our engine (the difftool_prog test program, normal output) and with
# GNU diff, one after the other in the same run; output goes to /dev/null for both.
# Usage: bench/diff.sh [path of difftool_prog]   (default: build/tests/difftool_prog)
# Prints per case the wall time and peak memory of both and their ratios (ours / GNU); the
# last line is "ratio: X", the largest wall-time ratio of the three cases.
set -eu

bin=$(realpath "${1:-build/tests/difftool_prog}")
[ -x "$bin" ] || { echo "no difftool_prog at $bin" >&2; exit 1; }
command -v diff >/dev/null || { echo "GNU diff is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/tqbench-diff.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(7)
base = ["%08d %s %s\n" % (i, rng.choice(["alpha", "beta", "gamma", "delta"]), rng.getrandbits(48))
        for i in range(1000000)]
open(work + "/base", "w").writelines(base)
for name, share in (("p0.1", 0.001), ("p10", 0.10), ("p100", 1.0)):
    lines = list(base)
    for i in rng.sample(range(len(lines)), int(len(lines) * share)):
        lines[i] = "changed %d %s\n" % (i, rng.getrandbits(40))
    open(work + "/" + name, "w").writelines(lines)
PY

# Wall seconds and peak resident kilobytes of one command.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null || true
    tail -n 1 "$work/time"
}

worst=0
for case in p0.1 p10 p100; do
    set -- $(measure "$bin" "" "$work/base" "$work/$case")
    ours_t=$1 ours_m=$2
    set -- $(measure diff "$work/base" "$work/$case")
    gnu_t=$1 gnu_m=$2
    line=$(python3 -c "
t = max($ours_t, 0.01) / max($gnu_t, 0.01); m = $ours_m / $gnu_m
print('%.3f %.3f' % (t, m))")
    set -- $line
    echo "${case#p}% changed: ours ${ours_t}s ${ours_m}KB, GNU diff ${gnu_t}s ${gnu_m}KB, time ratio $1, memory ratio $2"
    worst=$(python3 -c "print(max($worst, $1))")
done
echo "ratio: $worst"

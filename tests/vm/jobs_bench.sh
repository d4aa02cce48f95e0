#!/bin/sh
# Runs the whole VM suite on the same few CPUs once for each --jobs given,
# one run after the other, and prints each run's wall time, CPU time and
# cores busy side by side, with its wall time over the first --jobs's.
# Not part of scripts/test.sh: each run on 2 cores takes a quarter hour.
#
#   tests/vm/jobs_bench.sh [CPUS [JOBS...]]     e.g. 13,14 2 4 4 2
#
# Give the --jobs in an order that is its own mirror (2 4 4 2): the machine
# is shared, and its load drifts.
set -eu
cd "$(dirname "$0")/../.."
cpus=${1:-13,14}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- 2 4 4 2
out=$(mktemp -d /tmp/jobs-bench-XXXXXX)
echo "logs in $out"
n=0
for jobs in "$@"; do
    n=$((n + 1))
    before=$(cut -d' ' -f1 /proc/loadavg)
    status=0
    /usr/bin/time -f '%e %U %S' -o "$out/time$n" taskset -c "$cpus" \
        python3 tests/vm/vmtest.py run --static build/static --i386-static build/i386-static \
        --jobs "$jobs" >"$out/run$n.log" 2>&1 || status=$?
    after=$(cut -d' ' -f1 /proc/loadavg)
    # The suite's own last line: passed, failed, passed only on a second run.
    cases=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$out/run$n.log" | tail -n 1)
    echo "$n $jobs $(tail -n 1 "$out/time$n") $status $before $after ${cases:-no totals}" | tee -a "$out/runs"
done
awk -v cpus="$cpus" '
    NR == 1 { first = $2 }
    { jobs[NR] = $2; wall[NR] = $3; cpu[NR] = $4 + $5; line[NR] = $0; n = NR
      if ($2 == first) { base += $3; bases++ } }
    END {
        base /= bases
        printf "on CPUs %s; ratio: wall time over the mean of --jobs %s (%.0f s)\n", cpus, first, base
        printf "%-4s %-5s %8s %8s %6s %6s %6s %s\n", "run", "jobs", "wall s", "cpu s", "busy", "ratio", "status", "load before/after, cases"
        for (i = 1; i <= n; i++) {
            split(line[i], f, " ")
            rest = ""
            for (k = 9; k <= length(f); k++) rest = rest " " f[k]
            printf "%-4d %-5d %8.0f %8.0f %6.2f %6.2f %6d %s/%s%s\n", i, jobs[i], wall[i], cpu[i],
                   cpu[i] / wall[i], wall[i] / base, f[6], f[7], f[8], rest
        }
    }' "$out/runs"

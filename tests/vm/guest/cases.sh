# shellcheck shell=sh
# How the guest runs each case. The init that includes this file calls
# run_case for each case of the boot, then finish. say comes from start.sh;
# ask from requests.sh in QEMU boots; calls_traced from calls.sh.
fresh_nodes() {
    chown root:floppy /dev/fd[01]*; chmod 0660 /dev/fd[01]*
}
report() {
    say "CASE $1 STDOUT $(base64 -w 0 /tmp/out)"
    say "CASE $1 STDERR $(base64 -w 0 /tmp/err)"
    say "CASE $1 STATUS $2"
}
# step NAME ID: runs the case's setup or cleanup; when it fails, the host is
# told its status and output, and the case fails.
step() {
    sh "/cases/$2.$1" </dev/null >/tmp/step.out 2>&1 3>&- ||
        say "CASE $2 $1 $? $(base64 -w 0 /tmp/step.out)"
}
# start_run ID: starts case ID's run in the background ($pid), in a session
# of its own, so that one signal reaches every process it starts. Each run
# has a time limit of its own (/cases/ID.limit, in seconds): a watch ($watch,
# in a session of its own too) kills the run once it has passed and leaves
# /tmp/timeout.ID for end_run.
start_run() {
    read -r limit <"/cases/$1.limit"
    # Emptied before the run starts, so that a watch for a marker cannot meet
    # it in the last case's output.
    : >/tmp/out
    read -r started _ </proc/uptime
    # A simple command, not calls_traced: $pid is then the session's leader
    # itself, which the record follows from its first call.
    setsid sh -c "$CALLS_TRACED" "$T" "$TOOL" "$EVENTS" sh "/cases/$1.run" \
        </dev/null >>/tmp/out 2>/tmp/err 3>&- &
    pid=$!
    # shellcheck disable=SC2016  # the watch's own arguments
    setsid sh -c 'sleep "$1"; : >"/tmp/timeout.$3"; kill -9 -- "-$2" "$2"; killall -9 floppyfmt' \
        watch "$limit" "$pid" "$1" </dev/null >/dev/null 2>&1 3>&- &
    watch=$!
}
# end_run ID: waits for case ID's run, ends its watch and reports it: its
# time, and a run the watch killed as a timeout.
end_run() {
    wait "$pid"
    status=$?
    kill -9 -- "-$watch" "$watch" 2>/dev/null
    wait "$watch" 2>/dev/null
    read -r ended _ </proc/uptime
    say "CASE $1 TIME $(awk "BEGIN { printf \"%.2f\", $ended - $started }")"
    [ ! -e "/tmp/timeout.$1" ] || say "CASE $1 TIMEOUT $limit"
    report "$1" $status
}
run_plain() {
    start_run "$1"
    end_run "$1"
}
# Starts case $1's run and waits until its standard output holds the case's
# marker, or the run has ended.
start_until_marker() {
    start_run "$1"
    while kill -0 $pid 2>/dev/null && ! grep -qF -f "/cases/$1.when" /tmp/out; do usleep 10000; done
}
# Asks for case $1's event once its output holds the marker; floppyfmt has
# $EVENT_END_LIMIT s to end after it (set by the host, from its limits).
run_event() {
    start_until_marker "$1"
    if kill -0 $pid 2>/dev/null; then
        ask "EVENT $1"
        # shellcheck disable=SC2154  # set by ask
        say "CASE $1 EVENT $answer"
        n=0
        while kill -0 $pid 2>/dev/null && [ $n -lt $((EVENT_END_LIMIT * 10)) ]; do usleep 100000; n=$((n + 1)); done
        if kill -0 $pid 2>/dev/null; then
            say "CASE $1 HUNG"
            kill -9 -- "-$pid" "$pid"; killall -9 floppyfmt
        fi
    fi
    end_run "$1"
}
# Once case $1's output holds the marker, stops floppyfmt and continues it
# six times over.
run_stops() {
    start_until_marker "$1"
    n=0
    for _ in 1 2 3 4 5 6; do
        killall -STOP floppyfmt 2>/dev/null && n=$((n + 1))
        usleep 150000
        killall -CONT floppyfmt 2>/dev/null
        usleep 50000
    done
    say "CASE $1 STOPS $n"
    end_run "$1"
}
# Before case $1's record starts: the format of each drive that holds a disk
# (read again after the run), and that drive's readahead off, so that the
# controller reads only what floppyfmt asked for. Each node is opened first,
# since the driver adds a disk of its own for a fixed format at its first
# open; an empty drive's node is never opened, which would change what the
# driver answers the run.
before_record() {
    # shellcheck disable=SC2046  # one word a node
    showformat $(cat "/cases/$1.nodes") >/tmp/format.before 2>&1
    read -r disks <"/cases/$1.disks"
    for n in $disks; do
        for q in /sys/block/fd"$n"*/queue/read_ahead_kb; do
            [ ! -f "$q" ] || echo 0 >"$q"
        done
    done
}
# mark TEXT: in Bochs, where its floppy log holds the controller's record,
# TEXT's bytes go one by one to a port that no device answers, which the log
# shows in their place among the controller's.
mark() {
    text=$1
    while [ -n "$text" ]; do
        rest=${text#?}
        printf '%s' "${text%"$rest"}" | dd of=/dev/port bs=1 seek=751 2>/dev/null
        text=$rest
    done
}
# run_case ID HOW DISKS TRACE: HOW is plain, event or stops; DISKS "ask" has
# the host put in the case's disks first, which the guest then reads as a
# user's first look at them would (see /cases/ID.settle); TRACE "trace" has
# the host keep the floppy controller's record of the run alone in QEMU,
# "mark" marks it in Bochs's log.
run_case() {
    say "CASE $1 STATUS fail"
    if [ "$3" = ask ]; then
        ask "MEDIUM $1"
        sh "/cases/$1.settle" </dev/null >/dev/null 2>&1 3>&-
    fi
    fresh_nodes; rm -rf /tmp/case; mkdir -m 1777 /tmp/case; cd /tmp/case || exit 1
    step setup "$1"
    before_record "$1"
    [ "$4" = trace ] && ask "TRACE $1"
    [ "$4" = mark ] && mark "S$1."
    calls_start
    "run_$2" "$1"
    calls_report "$1"
    [ "$4" = trace ] && ask "TRACE off"
    [ "$4" = mark ] && mark E
    # shellcheck disable=SC2046  # one word a node
    showformat $(cat "/cases/$1.nodes") >/tmp/format.after 2>&1
    say "CASE $1 FORMAT $({ cat /tmp/format.before; echo after; cat /tmp/format.after; } | base64 -w 0)"
    step cleanup "$1"
    cd / || exit 1
}
# The whole kernel log goes to the host, which looks in it for oopses and
# warnings that the console, quiet, does not show.
finish() {
    say "DMESG $(dmesg | base64 -w 0)"
    say END
    sync
    poweroff -f
}
say BOOT ready

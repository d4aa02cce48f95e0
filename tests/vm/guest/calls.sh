# shellcheck shell=sh
# The guest kernel's own record of what floppyfmt asks of it: every system
# call of the run's processes (raw_syscalls, which 32-bit calls on a 64-bit
# kernel fire too), each fork and exec among them, and the track and head of
# each track request as the floppy driver takes it (a kprobe on its ioctl
# entry). The record follows the run's shell and every process it starts,
# whatever its name (set_event_pid with event-fork); the host tells the
# tool's processes from the rest by their exec of a file named $TOOL, which
# the record names. A case's record holds its run alone. say comes from
# start.sh.
T=/sys/kernel/tracing
TRACK_REQUEST=0x400c0248  # FDFMTTRK, the same code for 32-bit callers
EVENTS="raw_syscalls floppyfmt/track sched/sched_process_fork sched/sched_process_exec"
TOOL='floppyfmt*'
calls_setup() {
    # A full system has it mounted already.
    [ -d $T/events ] || mount -t tracefs nodev $T 2>/tmp/calls.err ||
        { say "BOOT tracefs: $(cat /tmp/calls.err)"; return; }
    # The driver's ioctl body has a symbol of its own on amd64 kernels, where
    # both native and 32-bit requests pass through it; on i386 kernels it is
    # folded into fd_ioctl.
    # shellcheck disable=SC2016  # the kprobe's own fetch arguments
    fields='cmd=$arg3:x32 device=+u0($arg4):u32 head=+u4($arg4):u32 track=+u8($arg4):u32'
    for entry in fd_locked_ioctl fd_ioctl; do
        echo "p:floppyfmt/track $entry $fields" >>$T/kprobe_events 2>/dev/null && break
    done
    [ -d $T/events/floppyfmt/track ] || { say "BOOT no kprobe on the floppy driver's ioctl"; return; }
    if ! echo "cmd == $TRACK_REQUEST" >$T/events/floppyfmt/track/filter ||
        ! echo 1 >$T/options/event-fork; then
        say "BOOT the record's filter or its following of children was refused"
    fi
    # The record's times on the clock the tool's pauses sleep on: the
    # default clock counts the TSC, whose rate a loaded emulator's boot
    # calibrates a few per cent off, so that a pause of 20 ms could show
    # as 18.5.
    echo mono >$T/trace_clock || say "BOOT the record's clock could not be set to mono"
    # A real system's dpkg and find make tens of thousands of calls.
    echo 16384 >$T/buffer_size_kb
}
calls_start() {
    : >$T/trace
}
# calls_traced COMMAND...: runs COMMAND as a process that the record follows,
# with every process it starts; the events start once it is the one followed.
# CALLS_TRACED is its script, for a caller that must start it as a simple
# command: sh -c "$CALLS_TRACED" "$T" "$TOOL" "$EVENTS" COMMAND...
# shellcheck disable=SC2016  # expanded by the shell that is followed
CALLS_TRACED='echo $$ >"$0/set_event_pid" && : >"$0/trace" && echo "tool $1" >"$0/trace_marker" &&
    for e in $2; do echo 1 >"$0/events/$e/enable" || exit 125; done && shift 2 && exec "$@"'
calls_traced() {
    sh -c "$CALLS_TRACED" "$T" "$TOOL" "$EVENTS" "$@"
}
# calls_report ID: the record goes to the host, compressed.
calls_report() {
    for e in $EVENTS; do echo 0 >"$T/events/$e/enable"; done
    # Only now: an empty list follows every process.
    : >$T/set_event_pid
    # Through a pipe: tracefs gives its files no size (stat says 0), and
    # GNU gzip, reading one as a file, warns that it "changed while zipping".
    # The events are off by now, so the record no longer grows.
    # shellcheck disable=SC2002  # the pipe is the point
    say "CASE $1 CALLS $(cat "$T/trace" | gzip -c | base64 -w 0)"
}
calls_setup

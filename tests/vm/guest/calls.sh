# shellcheck shell=sh
# The guest kernel's own record of what floppyfmt asks of it: every system
# call of a process named floppyfmt (raw_syscalls, which 32-bit calls on a
# 64-bit kernel fire too), and the track and head of each track request as
# the floppy driver takes it (a kprobe on its ioctl entry). A case's record
# holds its run alone. say comes from start.sh.
T=/sys/kernel/tracing
TRACK_REQUEST=0x400c0248  # FDFMTTRK, the same code for 32-bit callers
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
    if ! echo "cmd == $TRACK_REQUEST && comm ~ \"floppyfmt*\"" >$T/events/floppyfmt/track/filter ||
        ! echo 'comm ~ "floppyfmt*"' >$T/events/raw_syscalls/filter; then
        say "BOOT the record's filters were refused"
    fi
    echo 4096 >$T/buffer_size_kb
}
calls_start() {
    : >$T/trace
    echo 1 >$T/events/raw_syscalls/enable
    echo 1 >$T/events/floppyfmt/track/enable
}
# calls_report ID: the record goes to the host, compressed.
calls_report() {
    echo 0 >$T/events/raw_syscalls/enable
    echo 0 >$T/events/floppyfmt/track/enable
    # From standard input: gzip would warn that a tracefs file changed size.
    say "CASE $1 CALLS $(gzip -c <"$T/trace" | base64 -w 0)"
}
calls_setup

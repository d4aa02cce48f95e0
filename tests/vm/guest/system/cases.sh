# shellcheck shell=sh
# How a real Debian system runs a boot's cases, from the oneshot unit
# rig-cases.service where systemd is PID 1, from an inittab line where
# sysvinit is. The script that includes this file calls run_case for
# each case, then finish; ask comes from requests.sh, calls_start,
# calls_traced and calls_report from calls.sh. Unlike the busybox guest,
# nothing here touches the nodes: their owners and modes are the system's
# own, and no node is opened to read its format around a run.
R=/dev/ttyS1
stty -F $R raw -echo 2>/dev/null
say() { echo "$*" >>$R; }
report() {
    say "CASE $1 STDOUT $(base64 -w 0 /tmp/out)"
    say "CASE $1 STDERR $(base64 -w 0 /tmp/err)"
    say "CASE $1 STATUS $2"
}
# step NAME ID: runs the case's setup or cleanup; when it fails, the host is
# told its status and output, and the case fails.
step() {
    sh "/rig/cases/$2.$1" </dev/null >/tmp/step.out 2>&1 3>&- ||
        say "CASE $2 $1 $? $(base64 -w 0 /tmp/step.out)"
}
# run_case ID: every case has the controller's record of its run and the
# kernel's record of what floppyfmt asked kept. The disks are those of
# power-on, and nothing reads them first: a case's run may be the first open
# of its node in this boot.
run_case() {
    say "CASE $1 STATUS fail"
    rm -rf /tmp/case; mkdir -m 1777 /tmp/case; cd /tmp/case || exit 1
    step setup "$1"
    ask "TRACE $1"
    calls_start
    calls_traced sh "/rig/cases/$1.run" </dev/null >/tmp/out 2>/tmp/err 3>&-
    status=$?
    calls_report "$1"
    report "$1" $status
    ask "TRACE off"
    step cleanup "$1"
    cd / || exit 1
}
# Every unit that failed fails the boot (sysvinit keeps no such record);
# the kernel's whole log goes to the host, which looks in it for oopses and
# warnings.
finish() {
    if [ -d /run/systemd/system ]; then
        systemctl list-units --state=failed --plain --no-legend 2>&1 | while read -r unit _; do
            [ -n "$unit" ] && say "BOOT a unit failed: $unit"
        done
    fi
    say "DMESG $(dmesg | base64 -w 0)"
    say END
    sync
    if [ -d /run/systemd/system ]; then
        systemctl --no-block poweroff
    else
        poweroff
    fi
}
say BOOT ready
# dpkg runs the package's maintainer scripts from files whose names begin
# with floppyfmt too (floppyfmt.postinst): the tool is the file named
# floppyfmt alone. TOOL comes from calls.sh, included before this runs.
calls_tool_alone() {
    # shellcheck disable=SC2034  # read by calls_traced
    TOOL=floppyfmt
}
# A user comes once the boot's own device events are over (udev's coldplug
# loads the floppy driver); the events of a node's first open are not waited
# for.
udevadm settle --timeout="$SETTLE_LIMIT" || say "BOOT udevadm settle failed"

# shellcheck shell=sh
# QEMU boots: the third serial port carries the guest's requests to the host,
# which carries them out on QEMU's monitor and answers "ok" or what failed.
stty -F /dev/ttyS2 raw -echo 2>/dev/null
exec 3<>/dev/ttyS2  # held open, so that no answer arrives while it is closed
# shellcheck disable=SC2034  # the answer is read by the cases
ask() { echo "$*" >&3; read -r answer <&3; }

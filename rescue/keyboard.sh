#!/bin/busybox sh
# shellcheck shell=sh
# keyboard [LAYOUT]: lists the layouts of the PC's own keyboard, or gives
# it LAYOUT (a serial terminal's keyboard is the terminal's own). Each line
# of the list is a layout's name, where its map starts in the maps (once
# unpacked), and what the list calls it.
list=/etc/rescue/keyboards
maps=/etc/rescue/keymaps.lzma
if [ $# -gt 1 ]; then
    echo "usage: keyboard [LAYOUT]" >&2
    exit 1
fi
if [ $# -eq 0 ]; then
    echo "The PC's keyboard layouts; keyboard LAYOUT gives it one:"
    {
        n=0
        while read -r name _ what; do
            printf '  %-4s%-18s' "$name" "$what"
            n=$((n + 1))
            [ $((n % 3)) -ne 0 ] || echo
        done
        [ $((n % 3)) -eq 0 ] || echo
    } <"$list" | sed 's/ *$//'
    exit 0
fi
while read -r name at what; do
    [ "$name" = "$1" ] || continue
    # loadkmap reads one map from its input, to the map's end.
    unlzma -c <"$maps" | tail -c "+$((at + 1))" | loadkmap || exit 1
    echo "The PC's keyboard has the $what layout now."
    exit 0
done <"$list"
echo "keyboard: no layout $1 (keyboard lists them)" >&2
exit 1

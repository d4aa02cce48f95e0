#!/bin/sh
# Every file and clock call the tool imports must be one the fake driver
# wraps, or a test could reach the real system (or wait on the real clock)
# unnoticed.
set -eu
tool=$1 fake=$2
file_calls='^(_*(l|f)?stat(at|x)?(64)?(_time64)?|_*open(at)?(64)?(_2)?|_*(e|euid|f)?access(at)?|_*p?read(v)?(64)?(_chk)?|_*close|_*ioctl(_time64)?|_*fcntl(64)?|_*dup[23]?|_*lseek(64)?|_*mmap(64)?|_*x?f?stat(at)?(64)?|_*clock_(gettime|nanosleep)(64|_time64)?|_*nanosleep(64)?)$'
imported=$(nm -D --undefined-only "$tool" | awk '{print $NF}' | sed 's/@.*//' | grep -E "$file_calls" | sort -u)
wrapped=$(nm -D --defined-only "$fake" | awk '{print $NF}' | sort -u)
[ -n "$imported" ] || { echo "no file calls found in $tool"; exit 1; }
missing=$(printf '%s\n' "$imported" | grep -vxF "$wrapped" || true)
echo "tool imports:" $imported
if [ -n "$missing" ]; then
    echo "not wrapped by the fake driver:" $missing
    exit 1
fi

#!/bin/sh
# Prints the size of each program as it would go to the unit's flash
# (stripped), next to its size as built.
#
#   tools/program-sizes.sh STRIP [LABEL=]PROGRAM...
#
# STRIP is the strip tool of the programs' target (mipsel-linux-gnu-strip for
# the cross build). A program is shown under its file name or under LABEL;
# one that does not exist is reported as missing.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 STRIP [LABEL=]PROGRAM..." >&2; exit 2; }
strip_tool=$1
shift
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT INT TERM
for arg in "$@"; do
    program=${arg#*=}
    label=${arg%%=*}
    [ "$label" != "$arg" ] || label=$(basename "$program")
    if [ ! -f "$program" ]; then
        printf '%-20s missing (%s)\n' "$label" "$program"
        continue
    fi
    "$strip_tool" -o "$tmp" "$program"
    printf '%-20s %9d bytes stripped (%d as built)\n' "$label" "$(wc -c < "$tmp")" "$(wc -c < "$program")"
done

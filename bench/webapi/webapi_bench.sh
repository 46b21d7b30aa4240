#!/bin/sh
# Whole-process cost of webapi for a forwarded GET with a small query, against
# an instantly answering user-interface process: each link variant of webapi
# next to a program that does only the one UDP round trip (the baseline), all
# in one run, taking turns. Prints the stripped size of each program on the
# host and, when the cross build exists, on mipsel, the instructions each
# executes (with valgrind), then the median wall and CPU time of each and
# their ratios to the baseline (target: at most 1.5).
#
#   bench/webapi/webapi_bench.sh RUNNER INSTANT_UI RUNS MIPSEL_DIR LABEL=PROGRAM... LABEL=ROUNDTRIP
#
# The programs are named by their paths in the host build; the same paths
# below MIPSEL_DIR (a cross build configured with cmake/mipsel-linux-gnu.cmake)
# give the mipsel sizes: what that build lacks is built there first, or shown
# as missing. The timing runs as root in tools/sandbox.sh (private loopback,
# and the language files that every webapi process loads); otherwise on the
# host's loopback.
set -eu
[ $# -ge 6 ] || { echo "usage: $0 RUNNER INSTANT_UI RUNS MIPSEL_DIR LABEL=PROGRAM... LABEL=ROUNDTRIP" >&2; exit 2; }
runner=$1; ui=$2; runs=$3; mipsel=$4
shift 4
here=$(cd "$(dirname "$0")/../.." && pwd -P)
target_ratio=1.5

# Sizes first, outside the sandbox (the cross build may have to build).
if [ -z "${TAMZU_SANDBOX:-}" ]; then
    echo "stripped sizes on the host ($(uname -m)):"
    sh "$here/tools/program-sizes.sh" strip "$@"
    if [ -f "$mipsel/CMakeCache.txt" ]; then
        mipsel=$(cd "$mipsel" && pwd -P)
        # The host build is two levels above the runner (bench/webapi).
        host_build=$(cd "$(dirname "$runner")/../.." && pwd -P)
        echo "stripped sizes on mipsel ($mipsel):"
        for p in "$@"; do
            rel=${p#*=}
            rel=${rel#"$host_build"/}
            # A target that build lacks (no -DTAMZU_BENCH=ON) stays missing.
            cmake --build "$mipsel" --target "$(basename "$rel")" >/dev/null 2>&1 || true
            sh "$here/tools/program-sizes.sh" mipsel-linux-gnu-strip "${p%%=*}=$mipsel/$rel"
        done
    else
        echo "stripped sizes on mipsel: no cross build in $mipsel"
    fi
    echo
fi

if [ -z "${TAMZU_SANDBOX:-}" ] && [ "$(id -u)" -eq 0 ]; then
    keep=$(dirname "$runner"):$(dirname "$ui")
    for p in "$@"; do keep=$keep:$(dirname "${p#*=}"); done
    exec env TAMZU_SANDBOX_KEEP="$keep" "$here/tools/sandbox.sh" -- \
        sh "$here/bench/webapi/webapi_bench.sh" "$runner" "$ui" "$runs" "$mipsel" "$@"
fi

if [ -n "${TAMZU_SANDBOX:-}" ]; then
    echo EN > /var/etc/language
    cat > /tamzu/httpd/http.xml <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<login><EN>Login</EN><DE>Anmelden</DE></login>
<logout><EN>Logout</EN><DE>Abmelden</DE></logout>
<save><EN>Save</EN><DE>Speichern</DE></save>
<cancel><EN>Cancel</EN><DE>Abbrechen</DE></cancel>
XML
fi

"$ui" &
ui_pid=$!
trap 'kill $ui_pid 2>/dev/null' EXIT INT TERM
sleep 0.2

export REQUEST_METHOD=GET REQUEST_URI='/api/status?a=1' QUERY_STRING='a=1'
# Every program must get its answer; a failure here means no UI is listening.
for p in "$@"; do
    "${p#*=}" | grep -q '"state":1' || { echo "${p%%=*} got no answer from the UI" >&2; exit 1; }
done

# Instructions executed per run, which the machine's load does not change.
if command -v valgrind >/dev/null 2>&1; then
    echo "instructions per run (callgrind), and as a multiple of the last:"
    for p in "$@"; do
        n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${p#*=}" 2>&1 >/dev/null |
            sed -n 's/.*Collected : *//p')
        echo "${p%%=*} ${n:-0}"
    done | awk '{ label[NR] = $1; n[NR] = $2 }
        END { for (i = 1; i <= NR; i++)
                  printf "%-20s %12d %10.2f\n", label[i], n[i], n[NR] ? n[i] / n[NR] : 0 }'
    echo
fi

"$runner" "$runs" "$target_ratio" "$@"

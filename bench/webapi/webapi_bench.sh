#!/bin/sh
# Whole-process cost of webapi for a forwarded GET with a small query,
# against an instantly answering user-interface process, next to the same
# number of runs of a program that does only the one UDP round trip.
# Prints both medians and their ratio (target: at most 1.5). The runs of the
# two alternate, so a change of machine load hits both alike.
#
#   bench/webapi/webapi_bench.sh WEBAPI ROUNDTRIP INSTANT_UI RUNNER [RUNS]
#
# As root it runs in tools/sandbox.sh (private loopback, and the language
# files that every webapi process loads); otherwise on the host's loopback.
set -eu
[ $# -ge 4 ] || { echo "usage: $0 WEBAPI ROUNDTRIP INSTANT_UI RUNNER [RUNS]" >&2; exit 2; }
webapi=$1; roundtrip=$2; ui=$3; runner=$4; runs=${5:-500}
here=$(cd "$(dirname "$0")/../.." && pwd -P)

if [ -z "${TAMZU_SANDBOX:-}" ] && [ "$(id -u)" -eq 0 ]; then
    keep=$(dirname "$webapi"):$(dirname "$roundtrip"):$(dirname "$ui"):$(dirname "$runner")
    exec env TAMZU_SANDBOX_KEEP="$keep" "$here/tools/sandbox.sh" -- sh "$here/bench/webapi/webapi_bench.sh" "$@"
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
# Both must get their answer; a failure here means no UI is listening.
"$webapi" | grep -q '"state":1' || { echo "webapi got no answer from the UI" >&2; exit 1; }
"$roundtrip" | grep -q '"state":1' || { echo "round trip got no answer" >&2; exit 1; }

"$runner" "$runs" "$webapi" "$roundtrip"

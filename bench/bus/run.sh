#!/bin/sh
# Runs the bus benchmark against a real tamzu_main inside the sandbox.
#   bench/bus/run.sh BUILD_DIR [round_trips]
# (BUILD_DIR configured with -DTAMZU_BENCH=ON and built; needs root.)
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [round_trips]}" && pwd -P)
n=${2:-20000}
here=$(cd "$(dirname "$0")/../.." && pwd -P)
if [ -z "${TAMZU_SANDBOX:-}" ]; then
    exec env TAMZU_SANDBOX_KEEP="$build" "$here/tools/sandbox.sh" -- "$here/bench/bus/run.sh" "$build" "$n"
fi
"$build/control/tamzu_main" >/dev/null 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
# The daemon serves once its announcements have run out (about 1 s).
for i in $(seq 1 50); do
    if printf 'POST /dialogs/run MSG/1.0\r\n\r\n' | timeout 1 socat -t0.3 - UDP4:127.0.0.1:9810 2>/dev/null | grep -q 200; then
        break
    fi
    sleep 0.2
done
"$build/bench/bus/bench_bus" "$n"

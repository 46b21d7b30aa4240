#!/bin/sh
# The main job on a development machine: installs the packages, builds, and
# runs tamzu_main on the host stand-in of the media platform with the sample
# settings of tools/sample-root, inside the private sandbox (nothing touches
# the machine's own /tamzu or /var), and records a few seconds of the main
# stream into out/demo-main.h264. Stops after DEMO_SECONDS (default 10;
# 0 runs until Ctrl-C). Needs root.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
out=${TAMZU_BUILD_ROOT:-$top/build}
seconds=${DEMO_SECONDS:-10}

"$top/tools/install-deps.sh" >/dev/null
cmake -S "$top" -B "$out/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/host" -j "$(nproc)" --target tamzu_main >/dev/null

echo "demo: tamzu_main with the sample settings, in the sandbox; output follows"
exec "$top/tools/sandbox.sh" --lan --root "$top/tools/sample-root" -- \
    "$top/tools/demo-inner.sh" "$out/host" "$seconds" "$top/out"

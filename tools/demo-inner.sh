#!/bin/sh
# Inside the sandbox: runs the daemon, lets it work, then ends it with SIGTERM.
set -u
build=$1
seconds=$2
"$build/control/tamzu_main" &
pid=$!
if [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
    kill -TERM "$pid" 2>/dev/null
fi
wait "$pid"
status=$?
echo "demo: tamzu_main ended with status $status"

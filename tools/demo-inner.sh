#!/bin/sh
# Inside the sandbox: runs the daemon, records a few seconds of the main
# stream from the RTSP hand-off socket into out/, then ends the daemon with
# SIGTERM.
set -u
build=$1
seconds=$2
out=$3
mkdir -p "$out"
"$build/control/tamzu_main" &
pid=$!

record=5
i=0
while [ ! -S /var/run/main_video ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ -S /var/run/main_video ]; then
    timeout "$record" socat -u UNIX-CONNECT:/var/run/main_video - > "$out/demo-main.h264"
fi
if [ "$seconds" -gt "$record" ]; then
    sleep $((seconds - record))
elif [ "$seconds" -eq 0 ]; then
    wait "$pid"
fi
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
echo "demo: tamzu_main ended with status $status"
if [ -s "$out/demo-main.h264" ]; then
    info=$(ffprobe -v error -select_streams v:0 -count_frames \
        -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$out/demo-main.h264")
    echo "demo: ${record} s of the main H.264 stream are in $out/demo-main.h264 ($info: codec, width, height, pictures)"
    echo "demo: play it with: ffplay $out/demo-main.h264"
else
    echo "demo: no main stream was recorded"
fi

#!/bin/sh
# Inside the sandbox: runs the daemon, records a few seconds of the main
# stream from the RTSP hand-off socket into out/, lets the LAN peer host
# search for the unit and play broadcast audio into the recorded speaker
# output, then ends the daemon with SIGTERM.
set -u
build=$1
seconds=$2
out=$3
mkdir -p "$out"
tools=$(dirname "$0")
rm -f "$out/demo-speaker.pcm"
TAMZU_PLATFORM_SPEAKER="$out/demo-speaker.pcm" "$build/control/tamzu_main" &
pid=$!

record=5
i=0
while [ ! -S /var/run/main_video ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ -S /var/run/main_video ]; then
    timeout "$record" socat -u UNIX-CONNECT:/var/run/main_video - > "$out/demo-main.h264"
fi
ip netns exec lan "$tools/demo-lan.sh" search
ip netns exec lan "$tools/demo-lan.sh" audio 2
sleep 3  # the speaker plays what is queued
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
if [ -s "$out/demo-speaker.pcm" ]; then
    sox -q -t raw -r 8000 -e signed -b 16 -c 1 "$out/demo-speaker.pcm" "$out/demo-speaker.wav"
    echo "demo: the speaker played $(($(stat -c %s "$out/demo-speaker.pcm") / 320)) frames of 20 ms; hear them with: play $out/demo-speaker.wav"
else
    echo "demo: the speaker played nothing"
fi

#!/bin/sh
# Inside the sandbox: runs the daemon, plays a short WAV prompt through
# "/dialogs/prompt" (the speaker's output goes to out/demo-speaker.pcm),
# records a few seconds of the main stream from the RTSP hand-off socket into
# out/, lets the LAN peer host search for the unit and send broadcast audio
# to the speaker, then ends the daemon with SIGTERM.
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
# A 1.5 s rising chime, made now, played as a prompt.
prompt=/tmp/demo-prompt.wav
if sox -n -r 8000 -c 1 -b 16 "$prompt" synth 1.5 sine 523-1046 vol 0.5 fade 0.05 1.5 0.2 2>/dev/null; then
    printf 'POST /dialogs/prompt MSG/1.0\r\n\r\n<params><url>%s</url></params>' "$prompt" |
        socat -u - UDP-SENDTO:127.0.0.1:9810
fi
if [ -S /var/run/main_video ]; then
    timeout "$record" socat -u UNIX-CONNECT:/var/run/main_video - > "$out/demo-main.h264"
fi
ip netns exec lan "$tools/demo-lan.sh" search
ip netns exec lan "$tools/demo-lan.sh" audio 2
sleep 1  # the speaker plays what is queued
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
    bytes=$(wc -c < "$out/demo-speaker.pcm")
    echo "demo: the speaker played $bytes bytes of 8 kHz 16-bit mono PCM, kept in $out/demo-speaker.pcm"
    echo "demo: hear it with: aplay -f S16_LE -r 8000 -c 1 $out/demo-speaker.pcm"
    echo "demo:           or: play -t raw -e signed-integer -b 16 -r 8000 -c 1 $out/demo-speaker.pcm"
else
    echo "demo: the speaker played nothing"
fi

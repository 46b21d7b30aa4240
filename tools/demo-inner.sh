#!/bin/sh
# Inside the sandbox: runs the daemon, plays a short WAV prompt through
# "/dialogs/prompt" (the speaker's output goes to out/demo-speaker.pcm),
# records a few seconds of the main stream from the RTSP hand-off socket into
# out/, lets the LAN peer host search for the unit and send broadcast audio
# to the speaker, shows the camera a QR code and a person, prints what reached
# the user-interface process, then ends the daemon with SIGTERM.
set -u
build=$1
seconds=$2
out=$3
mkdir -p "$out"

# A stand-in user-interface process on the bus port 9801: answers every
# request with 200 and keeps what it got in /tmp/demo-ui.log.
python3 -u - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 9801))
while True:
    data, peer = s.recvfrom(32768)
    s.sendto(b"MSG/1.0 200 OK\r\n\r\n", peer)
    head, _, body = data.decode("utf-8", "replace").partition("\r\n\r\n")
    url = head.split(" ")[1] if " " in head else head
    with open("/tmp/demo-ui.log", "a") as log:
        log.write("%s\n%s\n" % (url, body))
PY
ui=$!

# What the camera sees: a QR code made with qrencode; whom the person
# detector sees: nobody yet.
qrencode -s 8 -m 4 -o /tmp/demo-qr.png "tamzu demo: hello from the camera"
ffmpeg -v error -y -i /tmp/demo-qr.png -pix_fmt gray /tmp/demo-view.pgm
: > /tmp/demo-persons.txt
export TAMZU_FRAME_PICTURE=/tmp/demo-view.pgm TAMZU_PLATFORM_PERSONS=/tmp/demo-persons.txt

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

# A person steps into the motion rectangle; detection starts on command.
printf 'POST /dialogs/move/start MSG/1.0\r\n\r\n' | socat -u - UDP-SENDTO:127.0.0.1:9810
echo "300 100 500 600 0.87" > /tmp/demo-persons.txt
i=0
while ! grep -q '^/ui/move/result' /tmp/demo-ui.log 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
waited=$(( (i + 9) / 10 ))

if [ "$seconds" -gt $((record + waited)) ]; then
    sleep $((seconds - record - waited))
elif [ "$seconds" -eq 0 ]; then
    wait "$pid"
fi
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
kill "$ui" 2>/dev/null
echo "demo: tamzu_main ended with status $status"
for url in /ui/qrcode/result /ui/move/result; do
    report=$(awk -v url="$url" '$0 == url && !on {on = 1; next} /^\/ui\// {if (on) exit} on' /tmp/demo-ui.log 2>/dev/null)
    if [ -n "$report" ]; then
        echo "demo: the user-interface process got $url:"
        echo "$report"
    else
        echo "demo: no $url reached the user-interface process"
    fi
done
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
